#pragma once
// The tasks of one owner on the executor, posted, counted until they end and failed in one place.
#include <condition_variable>
#include <functional>
#include <mutex>

class Executor;

// An owner's tasks (a digest pool, a decoding pool, a lane, an output). The count is guarded by
// the owner's mutex: a task is handed a lock on it, not held at its start, and ends holding it, so
// that a task's end is one step with the last state it saw (which the owner's choice to start
// another one relies on). A task that throws is logged with what it was doing and fails the
// group for good: FailedLocked tells the error (ENOMEM when memory ran out, else EIO), and wake
// runs under the owner's lock, then and again when the last task has ended, so that every waiter
// of the owner returns with the failure.
class TaskGroup {
public:
    using Task = std::function<void(std::unique_lock<std::mutex>& lock)>;

    // owner: named in the log. wake: called under mutex, never while a task runs on the caller.
    TaskGroup(Executor& executor, std::mutex& mutex, const char* owner, std::function<void()> wake);
    // The owner joins its tasks first (JoinLocked).
    ~TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Under the owner's lock: posts a task, doing naming its work for the log; false, and nothing
    // counted, when the executor has no thread for it.
    bool PostLocked(const char* doing, Task task);
    // Under the owner's lock: runs a task on the calling thread where no thread can be had,
    // counted and failed as a posted one; lock is held again when it returns.
    void RunHereLocked(std::unique_lock<std::mutex>& lock, const char* doing, const Task& task);
    // Under the owner's lock: tasks posted and not ended.
    unsigned RunningLocked() const { return running_; }
    // Under the owner's lock: 0, or the error that failed the group.
    int FailedLocked() const { return failed_; }
    // Under the owner's lock: whether a waiter gives up: the group failed and its tasks have ended,
    // so that nothing a task was doing is still going on.
    bool GivenUpLocked() const { return failed_ != 0 && running_ == 0; }
    // Under the owner's lock: waits until no task runs.
    void JoinLocked(std::unique_lock<std::mutex>& lock);

    // Tests make a task throw: fault runs before each task of every group, with the owner's name.
    static void SetFaultForTests(std::function<void(const char* owner)> fault);

private:
    // Runs task and ends it, with lock on the owner's mutex (not held at the start).
    void Run(std::unique_lock<std::mutex>& lock, const char* doing, const Task& task) noexcept;

    Executor& executor_;
    std::mutex& mutex_;
    const char* const owner_;
    const std::function<void()> wake_;
    std::condition_variable ended_;   // the owner joining waits for the last task
    unsigned running_ = 0;
    int failed_ = 0;
    bool joining_ = false;
};
