// The main window's own area: its ground, the layout of the panes and the two splitters.
#include "shell/MainWindowSplitters.h"

#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRubberBand>
#include <QTreeWidget>
#include <QWidget>

#include <algorithm>

#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "foundation/Log.h"
#include "previewui/PreviewPane.h"
#include "shell/MainStatusBar.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowStyles.h"

namespace {

class MainClientArea : public QWidget {
public:
    explicit MainClientArea(MainWindow* window) : QWidget(window), window_(window)
    {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(192, 192, 192));
        setPalette(pal);
        setAutoFillBackground(true);
        setMouseTracking(true);
        // The window's accelerators act while this area has the focus.
        setFocusPolicy(Qt::ClickFocus);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        window_->Relayout();
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            window_->OnLeftButtonDown(event->position().toPoint().x());
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        window_->OnMouseMove(event->position().toPoint().x(), event->buttons());
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            window_->OnLeftButtonUp();
        QWidget::mouseReleaseEvent(event);
    }

private:
    MainWindow* window_;
};

}   // namespace

QWidget* CreateMainClientArea(MainWindow* window) { return new MainClientArea(window); }

// ---- Layout and splitters ----

void MainWindow::Relayout()
{
    if (!client_ || !leftPane_ || !rightPane_)
        return;
    const int w = client_->width();
    const int h = client_->height();
    KeepSplittersInReach(w);
    const int statusWidth = status_->width();
    status_->BreakButton()->setGeometry(statusWidth - 115, 2, 100, statusHeight_ - 4);
    leftPane_->setGeometry(0, 0, leftWidth_, h);
    int rightWidth = w - leftWidth_ - 4;
    if (_ShowPreview) {
        rightWidth -= 4 + previewWidth_;
        _previewX = w - previewWidth_;
        if (_hPreviewWnd)
            _hPreviewWnd->setGeometry(_previewX, 0, previewWidth_, h);
        else
            CreatePreviewWindow(client_, 0, previewWidth_, h);
    }
    rightPane_->setGeometry(leftWidth_ + 4, 0, std::max(0, rightWidth), h);
    status_->Progress()->setGeometry(650, 2, std::max(0, statusWidth - 771), statusHeight_ - 4);
    PlaceToolbarControls();
    client_->update();
}

void MainWindow::KeepSplittersInReach(int w)
{
    // The drag limits hold for the current width too: after a drag in a wide window, a
    // narrower one would otherwise lay the panes over each other, with the dossier pane 0 px
    // wide and both splitters under a pane where no mouse reaches them. The submissions pane
    // gives way first, then the preview pane.
    if (!_ShowPreview) {
        leftWidth_ = std::clamp(leftWidth_, kMinLeftWidth, kMaxLeftWidthWithoutPreview);
        return;
    }
    // An area too narrow for the limits (one not laid out yet) leaves the widths as they are.
    if (w < kMinLeftWidth + kMinDossierSpan + kMinPreviewWidth)
        return;
    leftWidth_ = std::max(leftWidth_, kMinLeftWidth);
    previewWidth_ = std::max(previewWidth_, kMinPreviewWidth);
    if (w - previewWidth_ - leftWidth_ < kMinDossierSpan)
        leftWidth_ = std::max(kMinLeftWidth, w - previewWidth_ - kMinDossierSpan);
    if (w - previewWidth_ - leftWidth_ < kMinDossierSpan)
        previewWidth_ = std::max(kMinPreviewWidth, w - leftWidth_ - kMinDossierSpan);
}

void MainWindow::SetDossierTreeLines(bool on)
{
    if (!rightTree_)
        return;
    QTreeWidget* tree = rightTree_->widget();
    tree->setProperty(kLinesProperty, on);
    tree->viewport()->repaint();
}

void MainWindow::OnLeftButtonDown(int x)
{
    if (Near(x, leftWidth_)) {
        dragLeft_ = 1;
        client_->setCursor(Qt::SplitHCursor);
        return;
    }
    dragLeft_ = 0;
    if (_ShowPreview && Near(x, _previewX)) {
        dragPreview_ = 1;
        client_->setCursor(Qt::SplitHCursor);
    } else {
        dragPreview_ = 0;
    }
}

void MainWindow::OnMouseMove(int x, Qt::MouseButtons buttons)
{
    if (x < kMinLeftWidth || (x > kMaxLeftWidthWithoutPreview && !_ShowPreview))
        return;
    if (buttons == Qt::LeftButton) {
        if (dragLeft_) {
            if (_ShowPreview && _previewX - x < kMinDossierSpan)
                return;
            leftWidth_ = x;
            DrawBar(x);
        } else if (dragPreview_) {
            if (client_->width() - x < kMinPreviewWidth || x - leftWidth_ < kMinDossierSpan)
                return;
            _previewX = x;
            previewWidth_ = client_->width() - x;
            DrawBar(x);
        }
    }
    if (Near(x, leftWidth_) || (_ShowPreview && Near(x, _previewX)))
        client_->setCursor(Qt::SplitHCursor);
    else
        client_->unsetCursor();
}

void MainWindow::OnLeftButtonUp()
{
    if (dragLeft_ || dragPreview_) {
        HideBar();
        dragLeft_ = 0;
        dragPreview_ = 0;
    }
    // Every release on the window's own area lays the window out again.
    QMetaObject::invokeMethod(
        this, [this] { Relayout(); }, Qt::QueuedConnection);
}

void MainWindow::DrawBar(int x)
{
    bar_->setGeometry(x - 8, 0, 16, client_->height());
    bar_->show();
    bar_->raise();
}

void MainWindow::HideBar() { bar_->hide(); }

QRect MainWindow::SplitterBar() const { return bar_ && !bar_->isHidden() ? bar_->geometry() : QRect(); }
