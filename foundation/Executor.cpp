// One set of threads for the parallel work of exports, imports and digests.
#include "foundation/Executor.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "foundation/CrashHandler.h"
#include "foundation/Log.h"

namespace Parallel {

namespace {
unsigned Processors()
{
    static const unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
    return processors;
}
}   // namespace

unsigned ExecutorThreads() { return std::clamp(Processors() + 1, 2u, 12u); }
unsigned DigestTasks() { return std::clamp(Processors(), 1u, 4u); }
unsigned EncodeTasks() { return std::clamp(Processors() / 2, 1u, 3u); }
unsigned DecodeTasks() { return std::clamp(Processors(), 1u, 4u); }

}   // namespace Parallel

namespace {
Executor* g_shared = nullptr;
std::once_flag g_sharedOnce;
}   // namespace

Executor& Executor::Shared()
{
    std::call_once(g_sharedOnce, [] {
        // Never destroyed: jobs on detached threads may post until the process ends.
        g_shared = new Executor(Parallel::ExecutorThreads());
        ::pthread_atfork([] { g_shared->mutex_.lock(); }, [] { g_shared->mutex_.unlock(); },
                         [] {
                             g_shared->ForgetThreadsInChild();
                             g_shared->mutex_.unlock();
                         });
    });
    return *g_shared;
}

Executor::Executor(unsigned threads) : limit_(std::max(threads, 1u)) {}

Executor::~Executor()
{
    std::vector<Worker*> workers;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Every thread runs out the queue, those beyond the limit too.
        limit_ = static_cast<unsigned>(workers_.size()) + 1;
        for (Worker* worker : workers_) {
            worker->asleep = false;
            worker->wake.notify_one();
        }
        workers = workers_;
    }
    for (Worker* worker : workers) {
        worker->thread.join();
        delete worker;
    }
}

void Executor::ForgetThreadsInChild()
{
    // The child has none of these threads, nor the work its parent queued for them.
    workers_.clear();
    queue_.clear();
    running_ = 0;
}

bool Executor::WakeOneLocked()
{
    for (Worker* worker : workers_) {
        if (worker->asleep && worker->index < limit_) {
            worker->asleep = false;
            worker->wake.notify_one();
            return true;
        }
    }
    return false;
}

bool Executor::Post(std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    if (stop_)
        return false;
    try {
        queue_.push_back(std::move(task));
    } catch (const std::exception&) {
        return false;
    }
    ++posted_;
    if (WakeOneLocked())
        return true;
    // A thread's index is its place among those started: those below the limit run tasks.
    if (workers_.size() < limit_) {
        Worker* worker = nullptr;
        try {
            worker = new Worker;
            worker->index = static_cast<unsigned>(workers_.size());
            workers_.push_back(worker);
            worker->thread = std::thread([this, worker] { Run(*worker); });
            return true;
        } catch (const std::exception&) {
            if (!workers_.empty() && workers_.back() == worker)
                workers_.pop_back();
            delete worker;
        }
    }
    if (!workers_.empty())
        return true;   // busy threads come to it
    queue_.pop_back();
    --posted_;
    return false;
}

void Executor::SetThreads(unsigned threads)
{
    std::lock_guard lock(mutex_);
    limit_ = std::max(threads, 1u);
    // Threads now inside the limit take what waits; a new one starts with the next task posted.
    for (std::size_t i = 0; i < queue_.size() && WakeOneLocked(); ++i) {}
}

unsigned Executor::Threads() const
{
    std::lock_guard lock(mutex_);
    return limit_;
}

std::size_t Executor::Started() const
{
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::uint64_t Executor::Posted() const
{
    std::lock_guard lock(mutex_);
    return posted_;
}

bool Executor::WaitIdle(std::chrono::milliseconds bound)
{
    std::unique_lock lock(mutex_);
    ++idleWaiters_;
    const bool idle = idle_.wait_for(lock, bound, [this] { return queue_.empty() && running_ == 0; });
    --idleWaiters_;
    return idle;
}

void Executor::Run(Worker& self)
{
    InstallCrashStackForThread();
    ::pthread_setname_np(::pthread_self(), kThreadName);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty() && self.index < limit_) {
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            lock.unlock();
            try {
                task();
            } catch (...) {
                // Nothing above a task could handle it; the thread still serves.
                TraceText("ERROR! a task of the executor failed\n");
            }
            task = nullptr;
            lock.lock();
            if (--running_ == 0 && queue_.empty() && idleWaiters_ > 0)
                idle_.notify_all();
            continue;
        }
        if (stop_)
            return;
        self.asleep = true;
        self.wake.wait(lock, [&] { return !self.asleep; });
    }
}
