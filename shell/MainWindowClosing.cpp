// The main window's closing: the question, the job and the conversions stopped, the shutdown.
#include "shell/MainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QShortcut>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>

#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossierui/TreeCommands.h"
#include "foundation/Log.h"
#include "preview/Commfc.h"
#include "shell/AboutDialog.h"
#include "shell/MainWindowServices.h"
#include "shell/PreviewMonitor.h"
#include "shell/RecentProjectsMenu.h"
#include "shell/UpdateCheck.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

// Waits, with events flowing, until done() or the limit; true when done.
template <typename Done>
bool WaitWithEvents(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs the window's events, asleep between them, until wait() has returned on a thread of its
// own (it must end by itself: each is bounded).
void WaitOffThread(const std::function<void()>& wait)
{
    QEventLoop loop;
    std::thread waiter([&] {
        wait();
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    waiter.join();
}

// How long the take-down waits for the workers to quit their offices, and for a preview
// monitor to end: both only wait for tasks that end at once once conversions are abandoned.
constexpr auto kOfficesQuitLimit = std::chrono::seconds(10);
constexpr auto kMonitorEndLimit = std::chrono::seconds(10);

}   // namespace

// ---- Closing ----

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The window goes only through its own take-down, after the questions.
    event->ignore();
    RequestClose();
}

bool MainWindow::RequestClose()
{
    CheckWindowThread("MainWindow::RequestClose");
    if (closing_ || destroyed_)
        return false;
    // The job first: a save while it changes the model would write a half-changed dossier.
    if (_background_thread_active && !AskToStopJob())
        return false;
    if (jobAbandoned_) {
        // The job still changes the model: nothing is written, and the user is told so.
        // The window is on its way out: a second close while the box shows starts nothing.
        closing_ = true;
        if (_ProjectCreated && _ProjectSaved == 0)
            AppMessageBox(kNotSavedJobRunning, MB_ICONWARNING);
    } else if (_ProjectCreated && _ProjectSaved == 0) {
        const int answer = AppMessageBox(L"Проект был изменен.\nСохранить изменеия перед выходом?", MB_YESNOCANCEL);
        if (answer != IDYES && answer != IDNO)
            return false;
        if (answer == IDYES && !SaveCurrentProject(this))
            return false;
    }
    if (poolWait_) {
        // Asked while this thread waits for the pool: the wait ends for it, and the take-down
        // runs once, after the wait.
        TraceText("Closing during the wait for the previews\n");
        closing_ = true;
        closeAfterWait_ = true;
        DropQueuedConversions();
        return true;
    }
    Destroy();
    return true;
}

void MainWindow::BeginPoolWait()
{
    poolWait_ = true;
    EnableControlsNow(false);
}

bool MainWindow::EndPoolWait()
{
    poolWait_ = false;
    if (!closeAfterWait_) {
        // A job that runs meanwhile brings them back at its end.
        if (!_background_thread_active)
            EnableControlsNow(true);
        return false;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!destroyed_)
                Destroy();
        },
        Qt::QueuedConnection);
    return true;
}

void MainWindow::DropQueuedConversions()
{
    if (_poolInited && _pool)
        _pool->purge();
}

bool MainWindow::AskToStopJob()
{
    if (AppMessageBox(L"Операция не закончена. Прервать?", MB_YESNOCANCEL) != IDYES)
        return false;
    if (PreviewMonitorRunning()) {
        // The monitor holds nothing of the dossier: its queue goes now, the save question
        // follows at once, and the conversions still running are waited for in the take-down.
        TraceText("Closing: the previews still queued are dropped\n");
        DropQueuedConversions();
        return true;
    }
    _break_background_thread = true;
    if (!WaitForJobToStop()) {
        // The window goes all the same; the job keeps the model, so nothing may save it.
        TraceText("The operation did not stop in time; closing without it\n");
        jobAbandoned_ = true;
    }
    return true;
}

bool MainWindow::WaitForJobToStop()
{
    // The job may be waiting for this thread (a status text, a question): events flow while
    // it winds down, and closing is not started a second time meanwhile.
    closing_ = true;
    const bool stopped = WaitWithEvents([] { return !_background_thread_active; }, options_.jobStopLimit);
    closing_ = false;
    return stopped;
}

void MainWindow::StopConversionPool()
{
    if (!_MSWord_available)
        return;
    // Closing is decided: what the conversions still make is of no use. They end now, their
    // offices killed, and each worker quits its office as soon as it is free; events flow
    // meanwhile, since a finishing task may be waiting for this thread.
    COMMFC_AbandonConversions();
    bool officesQuit = false;
    bool monitorEnded = false;
    WaitOffThread([&] {
        officesQuit = COMMFC_WaitOfficesQuit(kOfficesQuitLimit);
        // A preview monitor left running when the window closed watches the pool until it is
        // idle, and ends then: the pool goes only after it.
        monitorEnded = WaitPreviewMonitorEnd(kMonitorEndLimit);
    });
    if (!officesQuit) {
        // A task other than a conversion still runs on a worker: the pool cannot be joined.
        TraceText("The conversion pool did not end: the pool stays\n");
        return;
    }
    if (!monitorEnded) {
        // Its offices are gone all the same.
        TraceText("The preview monitor did not end: the pool stays\n");
        return;
    }
    TraceText("After Pool DeInit");
    COMMFC_DeInit();
    TraceText("After Comm DeInit");
}

void MainWindow::TakeDown()
{
    destroyed_ = true;
    try {
        // The web-page and update-request threads end on their own, each within its bound.
        WaitWithEvents([] { return !WebPageBusy(); }, std::chrono::seconds(5));
        StopUpdateCheck();
        StopConversionPool();
        HideBar();
        if (!placementSaved_)
            SavePlacement();
    } catch (...) {
        TraceText("WM_DESTROY: EXCEPTION_EXECUTE_HANDLER! \n");
    }
    SetPreviewLoader({});
    AttachRecentlyMenu(nullptr, {});
    for (QShortcut* shortcut : shortcuts_)
        shortcut->setEnabled(false);
    // No call of a job or worker reaches the widgets from here on.
    MainWindowServices::Instance().Detach();
    CloseLogMutex();
}

void MainWindow::Destroy()
{
    // Closing is decided: the window goes now, its placement kept while it still shows; what
    // runs behind it is ended afterwards.
    try {
        SavePlacement();
        placementSaved_ = true;
    } catch (...) {
        TraceText("WM_DESTROY: EXCEPTION_EXECUTE_HANDLER! \n");
    }
    hide();
    TakeDown();
    // A job that would not stop may still hold the trees: the window then stays in memory,
    // hidden and cut off from the services, until the process ends.
    if (!(jobAbandoned_ && _background_thread_active))
        deleteLater();
    if (options_.quitWhenDestroyed)
        QCoreApplication::exit(0);
}
