// The main window's status bar.
#include "shell/MainStatusBar.h"

#include <algorithm>

#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <qdrawutil.h>

#include "shell/MainWindow.h"
#include "windowservices/PostedCommands.h"

MainStatusBar::MainStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setObjectName(QString::number(IDC_STATUSBAR));
    setSizeGripEnabled(true);
    // The height follows the font, with 12 pixels left for the panel insets and the text's
    // margins.
    setFixedHeight(fontMetrics().height() + 12);

    // Children placed by the main window's layout, not by the bar's own.
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QString::number(IDC_PROGRESS));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->hide();

    breakButton_ = new QPushButton(QStringLiteral("Прервать"), this);
    breakButton_->setObjectName(QString::number(IDC_BREAK));
    breakButton_->setFocusPolicy(Qt::NoFocus);
    breakButton_->hide();
    QObject::connect(breakButton_, &QPushButton::clicked, this, [this] {
        // Posted, never handled here: the window gets it as it gets the workers' commands.
        PostCommandTo(window(), IDC_BREAK);
    });
}

void MainStatusBar::SetPartText(int part, const QString& text)
{
    // An out-of-range part is ignored, and an unchanged text does not cause a repaint.
    if (part < 0 || part >= kStatusPartCount || texts_[static_cast<std::size_t>(part)] == text)
        return;
    texts_[static_cast<std::size_t>(part)] = text;
    // Only that part's rectangle is repainted, so the other parts keep their drawing.
    update(PartRect(part));
}

QString MainStatusBar::PartText(int part) const
{
    return part >= 0 && part < kStatusPartCount ? texts_[static_cast<std::size_t>(part)] : QString();
}

QRect MainStatusBar::PartRect(int part) const
{
    if (part < 0 || part >= kStatusPartCount)
        return {};
    // Each part runs from the previous edge to its own edge. For example, part 2 spans 170 to 230,
    // and part 5 spans 450 to width().
    const int left = part == 0 ? 0 : kStatusPartEdges[static_cast<std::size_t>(part - 1)];
    const int right = part < kStatusPartCount - 1 ? kStatusPartEdges[static_cast<std::size_t>(part)] : width();
    // If the bar is narrower than 450, the last part's width is clamped to zero instead of going
    // negative.
    return QRect(left, 0, std::max(0, right - left), height());
}

void MainStatusBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    for (int i = 0; i < kStatusPartCount; ++i) {
        // The panel is inset 2 pixels at the top, 2 at the right and 1 at the bottom. A part that
        // this leaves with no width is skipped.
        const QRect part = PartRect(i).adjusted(0, 2, -2, -1);
        if (part.width() <= 0)
            continue;
        qDrawShadePanel(&p, part, palette(), true, 1);
        // The tab is removed only from this copy, so texts_ and PartText keep it.
        QString text = texts_[static_cast<std::size_t>(i)];
        int align = Qt::AlignVCenter | Qt::AlignLeft;
        if (text.startsWith(QLatin1Char('\t'))) {
            text.remove(0, 1);
            align = Qt::AlignCenter;
        }
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(part.adjusted(4, 0, -3, 0), align | Qt::TextSingleLine, text);
    }
}
