// What the dossier dialogs share: balloon tooltips, the small buttons, the date fields.
#include "dossierui/DialogHelpers.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QIcon>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QToolButton>

#include "foundation/Format.h"
#include "foundation/Log.h"
#include "windowservices/WindowThread.h"

// Set by OpenDatePicker just before the popup is built and reset to empty once it closes. The
// popup's constructor reads the point and Pick reads the field. Because the field is a QPointer,
// it reads as null if the line edit is destroyed while the popup is open.
DatePickerTarget _DatePickerTarget;
std::function<void(QWidget*)> _OnDatePicked;

namespace {

// Empty until a test calls SetDialogHook. RunDialog copies it for each dialog it runs.
DialogHook g_dialogHook;

// Tooltips wrap at this width, like a balloon with a maximum tip width.
constexpr int kToolTipWidth = 100;

// A leaf of a wall calendar: red top with two rings, ruled days below.
QPixmap DrawCalendarImage()
{
    // Draws on a 24 x 24 grid. The half-pixel offsets of the page put its 1-pixel outline on pixel
    // centres, so antialiasing keeps it sharp.
    QPixmap pm(kDialogImageSize, kDialogImageSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF page(2.5, 4.5, 19, 17);
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(page, 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 40, 40));
    p.drawRect(QRectF(3, 5, 18, 4.5));
    p.setBrush(QColor(70, 70, 70));
    // Draws two rings at x = 7 and x = 16, each 2 wide and spanning y = 2..7. They cross the red
    // band (y = 5..9.5), so they look bound into the top.
    for (qreal x : {7.0, 16.0})
        p.drawRoundedRect(QRectF(x - 1, 2, 2, 5), 1, 1);
    p.setBrush(QColor(60, 90, 160));
    // Draws the day cells as 3 rows by 4 columns at 4-pixel steps. The columns start at x = 5, 9,
    // 13 and 17, so the last cell ends at 19.4, inside the page's right edge at 21.5.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
            p.drawRect(QRectF(5 + col * 4, 11.5 + row * 3.2, 2.4, 2));
    return pm;
}

// A red cross over a blank field: the date goes.
QPixmap DrawClearImage()
{
    QPixmap pm(kDialogImageSize, kDialogImageSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 120, 120), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(2.5, 7.5, 19, 9));
    // Uses a 3-pixel pen with round caps so the two strokes of the cross end softly past the
    // field's top and bottom edges.
    p.setPen(QPen(QColor(205, 30, 30), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7, 5), QPointF(17, 19));
    p.drawLine(QPointF(17, 5), QPointF(7, 19));
    return pm;
}

// The calendar popup: a frameless window holding only the month calendar.
class DatePickerPopup : public QDialog {
public:
    // Qt::Popup makes the window close on Escape or on a click outside it, without emitting
    // clicked. In that case Pick never runs and the field keeps its text.
    explicit DatePickerPopup(QWidget* owner) : QDialog(owner, Qt::Popup | Qt::FramelessWindowHint)
    {
        setObjectName(ControlName(134));
        calendar_ = new QCalendarWidget(this);
        calendar_->setObjectName(ControlName(101));
        calendar_->setGridVisible(true);
        calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        // The program speaks Russian whatever the session's locale.
        calendar_->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        const QSize size = calendar_->sizeHint();
        calendar_->setGeometry(QRect(QPoint(0, 0), size));
        setFixedSize(size);
        connect(calendar_, &QCalendarWidget::clicked, this, &DatePickerPopup::Pick);
        connect(calendar_, &QCalendarWidget::activated, this, &DatePickerPopup::Pick);
        move(_DatePickerTarget.point);
    }

private:
    void Pick(QDate date)
    {
        // A double click or Enter can emit both clicked and activated for the same day. The flag
        // lets only the first one write the field and call the callback.
        if (picked_ || !date.isValid())
            return;
        picked_ = true;
        TracePickedDate(static_cast<std::uint16_t>(date.year()), static_cast<std::uint16_t>(date.month()),
                        static_cast<std::uint16_t>(date.day()));
        // The field is null if the line edit was destroyed while the popup was open. The date is
        // then only traced, and the popup still closes.
        if (QLineEdit* field = _DatePickerTarget.field) {
            field->setText(QString::fromStdWString(DatePickerText(date.year(), date.month(), date.day())));
            // A copy: the callback may open another dialog that sets a new one.
            const std::function<void(QWidget*)> picked = _OnDatePicked;
            if (picked)
                picked(field->window());
        }
        accept();
    }

    QCalendarWidget* calendar_ = nullptr;
    bool picked_ = false;
};

}   // namespace

void CreateToolTip(QWidget* control, const wchar_t* text, const wchar_t* title)
{
    // A null or empty text leaves the control's existing tooltip untouched.
    if (!control || !text || !*text)
        return;
    // Rich text only for the layout: the texts themselves are escaped and shown as they are.
    QString body = QString::fromWCharArray(text).toHtmlEscaped();
    // Escaping comes first so that the <br> tags added here are not escaped themselves. Rich text
    // would otherwise fold newlines into spaces.
    body.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    QString head;
    if (title && *title)
        head = QStringLiteral("<b>\u2139 %1</b><br>").arg(QString::fromWCharArray(title).toHtmlEscaped());
    // The fixed-width table makes Qt wrap the rich text at kToolTipWidth pixels.
    control->setToolTip(
        QStringLiteral("<table width=\"%1\"><tr><td>%2%3</td></tr></table>").arg(kToolTipWidth).arg(head, body));
}

QIcon DialogImageIcon(int id)
{
    switch (id) {
    // Paints a new pixmap on every call.
    case IDB_CALENDAR: return QIcon(DrawCalendarImage());
    case IDB_CLEAR_DATE: return QIcon(DrawClearImage());
    default: return QIcon();
    }
}

// %02d is a minimum width, so the year 2024 prints in full: DatePickerText(2024, 3, 5) gives
// "05.03.2024".
std::wstring DatePickerText(int year, int month, int day) { return StrFormatW(L"%02d.%02d.%02d", day, month, year); }

void OpenDatePicker(QLineEdit* field)
{
    if (!field || !CanCreateDialog())
        return;
    if (!_OnDatePicked) {
        TraceText("DatePicker: no callback\n");
        return;
    }
    _DatePickerTarget.field = field;
    // Maps the field's bottom-left corner to screen coordinates, so the popup opens directly below
    // the field.
    _DatePickerTarget.point = field->mapToGlobal(QPoint(0, field->height()));
    DatePickerPopup popup(field->window());
    RunDialog(popup);
    // Forgets the field and point so that no later popup sees a stale target.
    _DatePickerTarget = {};
}

int RunDialog(QDialog& dialog)
{
    if (DialogHook hook = g_dialogHook) {
        QDialog* target = &dialog;
        // A zero-length single shot fires only once exec() is spinning its event loop. With the
        // dialog as context object, the timer is dropped if the dialog is gone before it fires.
        QTimer::singleShot(0, target, [target, hook] { hook(target); });
    }
    return dialog.exec();
}

void SetDialogHook(DialogHook hook) { g_dialogHook = std::move(hook); }

bool CanCreateDialog()
{
    // Without an application instance, or under a non-widget one, the cast yields null.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr && IsWindowThread();
}

std::wstring CutToField(const QString& text, std::size_t capacity)
{
    if (capacity == 0)
        return std::wstring();
    // The room leaves one unit for the terminator. Example: capacity 5 gives room 4. If a 6-unit
    // text has a surrogate pair at units 3–4, position 4 is not a boundary and the cut falls back
    // to 3.
    const qsizetype room = static_cast<qsizetype>(capacity - 1);
    if (text.size() <= room)
        return text.toStdWString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(room);
    const qsizetype cut = finder.isAtBoundary() ? room : finder.toPreviousBoundary();
    // toPreviousBoundary returns -1 when there is no earlier boundary, so a negative cut becomes
    // an empty result.
    return text.left(cut < 0 ? 0 : cut).toStdWString();
}

QWidget* MakeDateRow(QWidget* dialog, QLineEdit* field, int pickId, int clearId, const char* trace,
                     std::function<void()> afterClear)
{
    auto* row = new QWidget(dialog);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The field moves into the row, so it is owned and destroyed with the row inside the dialog.
    field->setParent(row);
    auto makeButton = [&](int id, int image, const wchar_t* tip) {
        auto* button = new QToolButton(row);
        button->setObjectName(ControlName(id));
        button->setIcon(DialogImageIcon(image));
        button->setIconSize(QSize(kDialogImageSize, kDialogImageSize));
        CreateToolTip(button, tip);
        return button;
    };
    QToolButton* pick = makeButton(pickId, IDB_CALENDAR, L"Выбрать дату");
    QToolButton* clear = makeButton(clearId, IDB_CLEAR_DATE, L"Очистить дату");
    // The dialog is the context object, so the connection ends with the dialog. The trace pointer
    // is stored as given, so it must outlive the dialog.
    QObject::connect(pick, &QToolButton::clicked, dialog, [field, trace] {
        TraceText(trace);
        OpenDatePicker(field);
    });
    QObject::connect(clear, &QToolButton::clicked, dialog, [field, afterClear = std::move(afterClear)] {
        field->clear();
        if (afterClear)
            afterClear();
    });
    layout->addWidget(field, 1);
    layout->addWidget(pick);
    layout->addWidget(clear);
    return row;
}

int RunNewDialog(const char* name, const std::function<int()>& createAndRun)
{
    if (!CanCreateDialog()) {
        TraceText((std::string(name) + ": the dialog cannot be created\n").c_str());
        return QDialog::Rejected;
    }
    try {
        // Only std::exception is caught. Any other exception thrown while building or running the
        // dialog propagates to the caller.
        return createAndRun();
    } catch (const std::exception& e) {
        TraceText((std::string(name) + ": " + e.what() + "\n").c_str());
        return QDialog::Rejected;
    }
}

void LayOutDialogWithButtons(QDialog* dialog, QGridLayout* grid, std::function<void()> onOk, const wchar_t* okTip,
                             const wchar_t* cancelTip)
{
    auto* ok = new QPushButton(QString::fromWCharArray(L"ОК"), dialog);
    ok->setObjectName(ControlName(1));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QString::fromWCharArray(L"Отмена"), dialog);
    cancel->setObjectName(ControlName(2));
    if (okTip)
        CreateToolTip(ok, okTip);
    if (cancelTip)
        CreateToolTip(cancel, cancelTip);
    // OK is not tied to accept, so onOk must close the dialog itself. Cancel rejects directly.
    QObject::connect(ok, &QPushButton::clicked, dialog, [onOk = std::move(onOk)] { onOk(); });
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    // Column 1 holds the controls, so they take the extra width. The stretch below the grid keeps
    // the buttons at the bottom when the dialog grows.
    grid->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(grid);
    layout->addStretch(1);
    layout->addLayout(buttons);
}

void TakeSelection(const QComboBox* box, std::int32_t& field)
{
    // When nothing is selected, currentIndex is -1, and the stored value stays as it was.
    if (box->currentIndex() >= 0)
        field = box->currentIndex();
}

void TakeEnabledSelection(const QComboBox* box, std::int32_t& field)
{
    if (box->isEnabled())
        TakeSelection(box, field);
}
