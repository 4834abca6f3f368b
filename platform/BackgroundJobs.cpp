#include "platform/BackgroundJobs.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Log.h"
#include "platform/WindowServices.h"

std::atomic<bool> _background_thread_active{false};
std::atomic<bool> _break_background_thread{false};

namespace {

// The same ending whatever ended the body; an exception is logged and dropped,
// it never takes the program down.
void RunJob(const std::function<void()>& body, const std::function<void()>& onEnd)
{
    try {
        if (body)
            body();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
    try {
        ProgressEnd();
        EnableControls(true);
    } catch (...) {
        TraceText("EXCETION! unknown exception while ending a job\n");
    }
    _background_thread_active = false;
    try {
        if (onEnd)
            onEnd();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
}

}  // namespace

bool StartBackgroundJob(const char* trace, std::function<void()> body, std::function<void()> onEnd)
{
    if (trace)
        TraceText(trace);

    bool expected = false;
    if (!_background_thread_active.compare_exchange_strong(expected, true)) {
        TraceText("_background_thread_active already true!");
        return false;
    }
    _break_background_thread = false;

    try {
        // The thread owns its copies of the body and the ending; the caller's may go at once.
        std::thread job([body = std::move(body), onEnd = std::move(onEnd)]() { RunJob(body, onEnd); });
        job.detach();
    } catch (const std::system_error& e) {
        _background_thread_active = false;
        TraceFormat("StartBackgroundJob: cannot start the thread: %s\n", e.what());
        AppMessageBox(L"Не удалось запустить фоновую операцию.", MB_ICONERROR);
        return false;
    }
    return true;
}
