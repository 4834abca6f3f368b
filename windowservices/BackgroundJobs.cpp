// The one background job thread with its busy and cancel flags.
#include "windowservices/BackgroundJobs.h"

#include <exception>
#include <thread>
#include <utility>

#include "foundation/CrashHandler.h"
#include "foundation/Log.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

std::atomic<bool> _background_thread_active{false};
std::atomic<bool> _break_background_thread{false};

namespace {

// An exception is logged and dropped: nothing that leaves a job ends the program.
void Guarded(const std::function<void()>& fn)
{
    try {
        if (fn)
            fn();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
}

// The controls come back and the busy flag goes in one step on the window thread,
// where the starters run: a command handled between the two would disable the
// controls, fail to claim the busy flag and leave them disabled with no job running.
void GiveControlsBack()
{
    bool cleared = false;
    try {
        RunOnWindowThread([&cleared] {
            // The job's last texts are shown before anyone learns it has ended.
            Guarded(ShowLatestStatusTexts);
            Guarded([] { EnableControls(true); });
            _background_thread_active = false;
            cleared = true;
        });
    } catch (...) {
    }
    if (!cleared)   // no window thread to run it: the flag goes in any case
        _background_thread_active = false;
}

// The same ending whatever ended the body; each step is guarded on its own so
// that the controls come back and the busy flag is cleared in any case.
void RunJob(const std::function<void()>& body, const std::function<void()>& onEnd)
{
    InstallCrashStackForThread();
    // A job writes many texts in a row: they go to the log together, a burst at a time.
    HoldLogTextsOnThisThread(true);
    Guarded(body);
    HoldLogTextsOnThisThread(false);
    Guarded(ProgressEnd);
    GiveControlsBack();
    Guarded(onEnd);
}

}   // namespace

bool StartBackgroundJob(const char* trace, std::function<void()> body, std::function<void()> onEnd)
{
    if (trace)
        TraceText(trace);

    bool expected = false;
    if (!_background_thread_active.compare_exchange_strong(expected, true)) {
        TraceText("_background_thread_active already true!\n");
        return false;
    }
    _break_background_thread = false;

    try {
        // The thread owns its copies of the body and the ending; the caller's may go at once.
        std::thread job([body = std::move(body), onEnd = std::move(onEnd)]() { RunJob(body, onEnd); });
        job.detach();
    } catch (const std::exception& e) {   // no thread, or no memory for its state
        _background_thread_active = false;
        TraceFormat("StartBackgroundJob: cannot start the thread: %s\n", e.what());
        AppMessageBox(L"Не удалось запустить фоновую операцию.", MB_ICONERROR);
        return false;
    }
    return true;
}
