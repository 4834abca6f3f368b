#pragma once
// Tasks of one owner made to throw, and work run on a thread of its own with a bound, so that work
// that never ends fails its test rather than hanging the run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "foundation/TaskGroup.h"

namespace taskfault {

// From now until it goes, every task of the named owner throws std::bad_alloc before it starts.
class FailingTasks {
public:
    explicit FailingTasks(std::string owner) : owner_(std::move(owner))
    {
        TaskGroup::SetFaultForTests([this](const char* owner) {
            if (owner_ != owner)
                return;
            {
                std::lock_guard lock(mutex_);
                fired_ = true;
            }
            fire_.notify_all();
            throw std::bad_alloc();
        });
    }
    ~FailingTasks() { TaskGroup::SetFaultForTests({}); }
    FailingTasks(const FailingTasks&) = delete;
    FailingTasks& operator=(const FailingTasks&) = delete;

    // Until a task of the owner has thrown (true), or bound has passed.
    bool WaitFired(std::chrono::seconds bound)
    {
        std::unique_lock lock(mutex_);
        return fire_.wait_for(lock, bound, [this] { return fired_; });
    }

private:
    const std::string owner_;
    std::mutex mutex_;
    std::condition_variable fire_;
    bool fired_ = false;
};

// Runs work on a thread of its own and returns once it has ended. Work still going after bound
// has hung: the test program ends at once with the failure, since nothing the work uses may go
// while it runs.
inline void RunBounded(const std::function<void()>& work, std::chrono::minutes bound)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread runner([&work, shared] {
        work();
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, bound, [&] { return shared->ended; })) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "FAILED: %s.%s: the work has not ended after %lld minutes: it hangs\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?",
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
}

}   // namespace taskfault
