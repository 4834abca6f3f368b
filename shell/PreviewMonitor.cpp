// What happens to the first-page conversions an import queued.
#include "shell/PreviewMonitor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dossier/ProjectState.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "preview/Commfc.h"
#include "shell/MainWindow.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/PostedCommands.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

constexpr auto kMonitorPeriod = std::chrono::milliseconds(250);
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// The main window's "Прервать", on the window thread; null without a window.
QPushButton* BreakButtonNow()
{
    if (!_hMainWnd || _hMainWnd->IsDestroyed())
        return nullptr;
    return _hMainWnd->BreakButton();
}

void ShowBreakButton(bool show)
{
    if (QPushButton* button = BreakButtonNow()) {
        button->setVisible(show);
        button->setEnabled(show);
    }
}

// From the monitor's thread the button is disabled without waiting for the window thread,
// which may itself be waiting for a job to stop while the window closes.
void DisableBreakButton()
{
    if (IsWindowThread()) {
        if (QPushButton* button = BreakButtonNow())
            button->setEnabled(false);
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [] {
                if (QPushButton* button = BreakButtonNow())
                    button->setEnabled(false);
            },
            Qt::QueuedConnection);
}

// While the window thread waits for the pool, the notifications posted to the main window
// (a finished conversion re-checking the selection, "Прервать") wait too: they are handled
// after the wait, as they would be had the thread not looked at its queue meanwhile.
class HeldCommands : public QObject {
public:
    explicit HeldCommands(QObject* target) : target_(target)
    {
        if (target_)
            target_->installEventFilter(this);
    }
    ~HeldCommands() override
    {
        if (!target_)
            return;
        target_->removeEventFilter(this);
        for (int id : held_)
            PostCommandTo(target_, id);
    }
    HeldCommands(const HeldCommands&) = delete;
    HeldCommands& operator=(const HeldCommands&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != target_ || event->type() != PostedCommandEvent::EventType())
            return false;
        held_.push_back(static_cast<PostedCommandEvent*>(event)->id());
        return true;
    }

private:
    QPointer<QObject> target_;
    std::vector<int> held_;
};

std::atomic<bool> g_monitorRunning{false};
std::mutex g_monitorMutex;
std::condition_variable g_monitorEnded;

void SetMonitorRunning(bool running)
{
    {
        std::lock_guard lock(g_monitorMutex);
        g_monitorRunning = running;
    }
    if (!running)
        g_monitorEnded.notify_all();
}

bool MainWindowGoing() { return !_hMainWnd || _hMainWnd->IsDestroyed(); }

// The pool with two workers again, when the pool is ours to re-size.
void PoolBackToTwoWorkers()
{
    // A window taken down has taken its pool down with it.
    if (!(_MSWord_available && _ShowPreview) || MainWindowGoing())
        return;
    // In place: the pool is idle here, and the workers beyond two quit their offices before it returns.
    TraceText("before Pool init\n");
    COMMFC::COMMFC_Pool_Init(kNormalPoolWorkers);
    TraceText("After Pool Init\n");
}

bool PoolIdleWithin(std::chrono::milliseconds slice)
{
    // _pool is replaced only on the window thread, and never while a wait is under way.
    BS::thread_pool* pool = _pool.get();
    return !pool || pool->wait_for(slice);
}

// The short branch of the import's end: the window thread waits for the few conversions.
void WaitHereAndRestorePool()
{
    const bool closing = !WaitForQueue();
    TraceText("After wait\n");
    ProgressEnd();
    ShowBreakButton(false);
    if (closing) {
        TraceText("The window closes: the pool goes with it\n");
        return;
    }
    PoolBackToTwoWorkers();
}

}   // namespace

bool PreviewMonitorRunning() { return g_monitorRunning; }

bool WaitPreviewMonitorEnd(std::chrono::milliseconds limit)
{
    std::unique_lock lock(g_monitorMutex);
    return g_monitorEnded.wait_for(lock, limit, [] { return !g_monitorRunning; });
}

bool WaitForQueue()
{
    const int q0 = COMMFC_Pool_GetTasksQueued();
    const int r0 = COMMFC_Pool_GetTasksRunning();
    TraceFormat("QUEUE TASKS=%d Running=%d\n", q0, r0);
    DisableBreakButton();

    const bool windowThread = IsWindowThread() && QCoreApplication::instance();
    MainWindow* window = windowThread && !MainWindowGoing() ? _hMainWnd : nullptr;
    const auto closeDecided = [window] { return window && window->CloseDecided(); };
    bool closing = false;
    {
        std::unique_ptr<HeldCommands> held;
        if (window) {
            held = std::make_unique<HeldCommands>(window);
            window->BeginPoolWait();
        }
        // The wait is said once for each count of running tasks, not once a slice: a long
        // conversion must not fill the log while it is waited for.
        int said = -1;
        while (_poolInited) {
            if (windowThread) {
                // Slices of the same length, with the window painting and answering between them.
                const auto end = std::chrono::steady_clock::now() + kWaitSlice;
                bool idle = false;
                while (!(idle = PoolIdleWithin(std::chrono::milliseconds(10))) && !closeDecided() &&
                       std::chrono::steady_clock::now() < end)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                if (idle || closeDecided())
                    break;
            } else if (PoolIdleWithin(kWaitSlice)) {
                break;
            }
            const int r = COMMFC_Pool_GetTasksRunning();
            const std::wstring text = StrFormatW(L"Ending [%d / %d]", r, r0);
            ProgressFull(text.c_str());
            if (r != said)
                TraceFormat("Sorry, the task is not done yet.%d / %d\n", r, r0);
            said = r;
        }
        // The take-down, when the window closes, is posted before the held commands.
        if (window)
            closing = window->EndPoolWait();
    }
    return !closing;
}

void RenderingProgressThread(int total)
{
    SetMonitorRunning(true);
    // However the body ends, it no longer uses the pool.
    struct Ended {
        ~Ended() { SetMonitorRunning(false); }
    } ended;
    _break_background_thread = false;
    _background_thread_active = true;
    ProgressStart(total, L"Создание превью...");
    auto next = std::chrono::steady_clock::now();
    int q = 0;
    do {
        q = COMMFC_Pool_GetTasksQueued();
        ProgressStep(total - q, total);
        if (_break_background_thread) {
            if (_poolInited)
                if (BS::thread_pool* pool = _pool.get())
                    pool->purge();
            break;
        }
        next += kMonitorPeriod;
        std::this_thread::sleep_until(next);
    } while (q > 0);
    WaitForQueue();
    // The job's ending follows: busy flag cleared, progress cleared, controls back, 997 posted.
}

void OnImportHasFinished()
{
    TraceText("IDC_IMPORT_HAS_FINISHED");
    if (!_ShowPreview)
        return;
    TraceText("_ShowPreview\n");
    // The import may have put another document under the selected row: the pane shows the
    // page of the one the row shows now, or nothing while it is made.
    if (!MainWindowGoing())
        _hMainWnd->PreviewSelection();
    const int q = COMMFC_Pool_GetTasksQueued();
    const int r = COMMFC_Pool_GetTasksRunning();
    TraceFormat("QUEUE TASKS=%d Running=%d\n", q, r);
    if (q > kRenderingMonitorThreshold) {
        TraceText("Show Progress for rendering tasks\n");
        ShowBreakButton(true);
        EnableControls(false);
        const int total = q;
        SetMonitorRunning(true);
        if (StartBackgroundJob(
                nullptr, [total] { RenderingProgressThread(total); },
                [] { PostMainWindowCommand(IDC_RENDERING_HAS_FINISHED); }))
            return;
        SetMonitorRunning(false);
        // Another job holds the thread (its end brings the controls back): the conversions
        // are waited for here, so that the pool does not stay enlarged.
        TraceText("The preview monitor could not start\n");
    }
    WaitHereAndRestorePool();
}

void OnRenderingHasFinished()
{
    TraceFormat("QUEUE TASKS=%d Running=%d\n", COMMFC_Pool_GetTasksQueued(), COMMFC_Pool_GetTasksRunning());
    WaitHereAndRestorePool();
    // The monitor's job cleared the busy flag at its end; a job started since then keeps both
    // of its flags.
    if (!_background_thread_active) {
        _break_background_thread = false;
        // The pages that became ready while the monitor ran were not shown then.
        if (!MainWindowGoing())
            _hMainWnd->PreviewSelection();
    }
}

void OnBreakPressed()
{
    if (QPushButton* button = BreakButtonNow())
        button->setEnabled(false);
    if (_background_thread_active)
        _break_background_thread = true;
}
