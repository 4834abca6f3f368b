// The window services carried out on the main window's widgets: the controls' state, the status
// bar, the progress bar and the title.
#include "shell/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QProgressBar>
#include <QTreeWidget>

#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "foundation/Log.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/RecentProjectsMenu.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowThread.h"

// ---- Control state ----

void MainWindow::EnableControlsNow(bool enable)
{
    CheckWindowThread("EnableControls");
    for (QWidget* control : {static_cast<QWidget*>(showLines_), static_cast<QWidget*>(colored_),
                             static_cast<QWidget*>(showPreview_), static_cast<QWidget*>(filter_)})
        control->setEnabled(enable);
    rightTree_->widget()->setEnabled(enable);
    leftTree_->widget()->setEnabled(enable);

    const QList<QAction*> fileItems = fileMenu_->actions();
    QAction* recent = fileItems.size() > kRecentlyMenuPosition ? fileItems[kRecentlyMenuPosition] : nullptr;
    auto setMenu = [this](int id, bool on) {
        if (QAction* a = MenuAction(id))
            a->setEnabled(on);
    };
    auto setTool = [this](int id, bool on) {
        if (QAction* a = ToolbarAction(id))
            a->setEnabled(on);
    };
    if (!enable) {
        if (recent)
            recent->setEnabled(false);
        for (const MainCommandSpec& command : MainCommandTable()) {
            if (command.disabledWhileBusy) {
                setMenu(command.id, false);
                setTool(command.id, false);
            }
        }
        return;
    }
    if (recent)
        recent->setEnabled(!_recently_paths.empty());
    bool openSubmission = false;
    if (_ProjectCreated) {
        if (_curSubSequenceInt >= 0 && _curSubSequenceInt < static_cast<int>(_Submissions.size()))
            openSubmission = _Submissions[static_cast<std::size_t>(_curSubSequenceInt)].Closed == 0;
        else
            TraceText("_curSubSequenceInt wrong!\n");
    }
    for (const MainCommandSpec& command : MainCommandTable()) {
        if (!command.disabledWhileBusy)
            continue;
        bool on = !command.enabledWithProject || _ProjectCreated;
        if (command.id == IDM_CLOSE_SUBMISSION)
            on = on && openSubmission;
        setMenu(command.id, on);
        setTool(command.id, on);
    }
}

void MainWindow::SetStatusTextNow(int part, const std::wstring& text)
{
    CheckWindowThread("SetStatusText");
    status_->SetPartText(part, QString::fromStdWString(text));
    // Shown at once: the window thread may be busy with the operation the text names.
    if (status_->isVisible())
        status_->repaint(status_->PartRect(part));
}

void MainWindow::SetProgressRangeNow(int max)
{
    CheckWindowThread("SetProgressRange");
    status_->Progress()->setRange(0, std::max(0, max));
}

void MainWindow::SetProgressPosNow(int pos)
{
    CheckWindowThread("SetProgressPos");
    QProgressBar* bar = status_->Progress();
    // The bar paints itself at once for every step it shows (a load on this thread lets no other
    // paint through). Some 25 a second are enough to watch it move; a step between them is
    // painted with the next, or when the window next paints, and the last step at once.
    constexpr qint64 kPaintIntervalMs = 40;
    if (pos != bar->maximum() && progressPainted_.isValid() && progressPainted_.elapsed() < kPaintIntervalMs) {
        bar->setUpdatesEnabled(false);
        bar->setValue(pos);
        bar->setUpdatesEnabled(true);
        return;
    }
    bar->setValue(pos);
    progressPainted_.start();
}

void MainWindow::ShowProgressNow(bool visible)
{
    CheckWindowThread("ShowProgress");
    status_->Progress()->setVisible(visible);
}

bool MainWindow::IsProgressVisibleNow() const
{
    CheckWindowThread("IsProgressVisible");
    return !status_->Progress()->isHidden();
}

void MainWindow::SetWindowTitleNow(const std::wstring& title)
{
    CheckWindowThread("SetWindowTitle");
    setWindowTitle(QString::fromStdWString(title));
}
