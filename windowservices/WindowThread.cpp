// Running a function on the window thread and waiting for it.
#include "windowservices/WindowThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <exception>

#include "foundation/Log.h"

namespace {
std::atomic<WindowThreadViolationHandler> g_violationHandler{nullptr};
}

bool IsWindowThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RunOnWindowThread(const std::function<void()>& fn)
{
    if (IsWindowThread()) {
        fn();
        return;
    }
    // What this thread's texts said so far is in the log before the window acts on its behalf.
    FlushLog();
    // An exception must not unwind through the window's event loop: it goes back
    // to the caller, which is where a plain call would have thrown it.
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&]() {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

void CheckWindowThread(const char* where)
{
    if (IsWindowThread())
        return;
    TraceFormat("ERROR! widget touched off the window thread: %s\n", where ? where : "");
    if (WindowThreadViolationHandler handler = g_violationHandler)
        handler(where);
}

WindowThreadViolationHandler SetWindowThreadViolationHandler(WindowThreadViolationHandler handler)
{
    return g_violationHandler.exchange(handler);
}
