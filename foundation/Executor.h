#pragma once
// The threads that run the parallel work of exports, imports and digests, and how much of them
// each kind of work takes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// How many tasks of each kind run at once, and how many threads run them: the tuning of the
// parallel work in one place. Asked once; the system answers from a file.
namespace Parallel {
// Threads of the shared executor: one per processor and one for the writes that wait for the disk.
unsigned ExecutorThreads();
// Digests taken at once, each task with up to 8 files in the lanes of the vector unit.
unsigned DigestTasks();
// Base64 texts of an export's large bodies encoded at once.
unsigned EncodeTasks();
// Pieces of an import's large bodies decoded at once.
unsigned DecodeTasks();
// Small bodies of an import written ahead at once.
constexpr unsigned kPlacingTasks = 2;
}   // namespace Parallel

// A set of threads that run tasks in the order they are posted. A task never waits for another
// task of the executor: work that needs another's result leaves it to a task of its own that the
// other posts, or waits on a thread outside the executor (the job's), so that any number of
// threads, one included, runs every pipeline to its end. The owners post through a TaskGroup
// (foundation/TaskGroup.h), which counts their tasks and fails them when one throws; a task posted
// here directly that throws is logged and ended there. The threads start as tasks come, and sleep
// on a condition of their own while none waits.
class Executor {
public:
    // The process's executor, with Parallel::ExecutorThreads threads. The program starts its
    // children with posix_spawn; tests fork and run exports and imports in the child, which gets
    // an executor of its own (the parent's threads are not in it).
    static Executor& Shared();

    explicit Executor(unsigned threads);
    // Runs what was posted, then ends the threads.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues task; false when no thread runs or can be started for it (the caller does the work).
    bool Post(std::function<void()> task);

    // For tests, which run the parallel work on one thread, two and more, and look inside:
    // how many threads may run tasks from now on (at least 1; threads beyond it finish their task
    // and sleep); threads started and not ended; tasks posted so far; a wait, at most bound, until
    // no task is queued or running (false when some still are).
    void SetThreads(unsigned threads);
    unsigned Threads() const;
    std::size_t Started() const;
    std::uint64_t Posted() const;
    bool WaitIdle(std::chrono::milliseconds bound);
    // The name every thread of an executor carries.
    static constexpr const char* kThreadName = "velmora-tasks";

private:
    struct Worker {
        unsigned index = 0;
        bool asleep = false;
        std::condition_variable wake;
        std::thread thread;
    };
    void Run(Worker& self);
    bool WakeOneLocked();
    void ForgetThreadsInChild();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;
    std::size_t running_ = 0;
    int idleWaiters_ = 0;
    std::condition_variable idle_;
    // Owned; a forked child leaves its parent's behind, since their threads are not in it.
    std::vector<Worker*> workers_;
    unsigned limit_;
    bool stop_ = false;
};
