// An owner's tasks on the executor: posted, counted and failed in one place.
#include "foundation/TaskGroup.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "foundation/Executor.h"
#include "foundation/Log.h"

namespace {
// The flag lets Run skip g_faultMutex entirely when no fault hook is set.
std::atomic<bool> g_hasFault{false};
std::mutex g_faultMutex;
std::function<void(const char*)> g_fault;
}   // namespace

void TaskGroup::SetFaultForTests(std::function<void(const char* owner)> fault)
{
    std::lock_guard lock(g_faultMutex);
    g_fault = std::move(fault);
    g_hasFault = static_cast<bool>(g_fault);
}

TaskGroup::TaskGroup(Executor& executor, std::mutex& mutex, const char* owner, std::function<void()> wake)
    : executor_(executor), mutex_(mutex), owner_(owner), wake_(std::move(wake))
{
}

bool TaskGroup::PostLocked(const char* doing, Task task)
{
    // The count is raised before posting, under the owner's lock. A task that starts at once must
    // take that lock before it can lower the count, so it cannot end before this call returns. The
    // count is lowered again if the post fails.
    ++running_;
    const bool posted = executor_.Post([this, doing, task = std::move(task)] {
        // Deferred: a task is handed the lock unheld.
        std::unique_lock lock(mutex_, std::defer_lock);
        Run(lock, doing, task);
    });
    if (!posted)
        --running_;
    return posted;
}

void TaskGroup::RunHereLocked(std::unique_lock<std::mutex>& lock, const char* doing, const Task& task)
{
    ++running_;
    // Released before Run, so the task starts exactly as a posted one does, without the lock.
    lock.unlock();
    Run(lock, doing, task);
}

void TaskGroup::Run(std::unique_lock<std::mutex>& lock, const char* doing, const Task& task) noexcept
{
    int error = 0;
    std::string what;
    try {
        if (g_hasFault) {
            std::function<void(const char*)> fault;
            {
                std::lock_guard faultLock(g_faultMutex);
                // The hook is copied under its own mutex and called outside it, so
                // SetFaultForTests may replace it at the same time.
                fault = g_fault;
            }
            if (fault)
                fault(owner_);
        }
        task(lock);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        what = "out of memory";
    } catch (const std::exception& e) {
        error = EIO;
        try {
            what = e.what();
        } catch (...) {
        }
    } catch (...) {
        error = EIO;
    }
    if (error != 0)
        TraceFormat("ERROR! %s: a task failed while %s: %s\n", owner_, doing, what.c_str());
    // A task may return with or without the lock. Retaking it here keeps the count and failure
    // updates under the owner's mutex.
    if (!lock.owns_lock())
        lock.lock();
    // Only the first error is kept, and wake_ runs for it once.
    if (error != 0 && failed_ == 0) {
        failed_ = error;
        wake_();
    }
    if (--running_ == 0) {
        if (joining_)
            ended_.notify_all();
        if (failed_ != 0)
            wake_();
    }
}

void TaskGroup::JoinLocked(std::unique_lock<std::mutex>& lock)
{
    joining_ = true;
    // joining_ makes Run notify ended_ only while someone is waiting on it.
    ended_.wait(lock, [this] { return running_ == 0; });
    joining_ = false;
}
