// The executor that runs the parallel work: tasks that hand work on to tasks of their own run to
// the end on one thread or two, never more run at once than it has threads, a task that throws
// leaves its thread serving, and a forked child runs tasks on threads of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/Executor.h"

namespace {

// Waits, on the test's thread, until count reaches want.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void Add()
    {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    void WaitFor(int want)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= want; });
    }
};

// A pipeline as the export's and the import's are: a stage of several tasks hands each item to a
// stage that takes them one at a time, in order, and posts its task only when it has none running.
class Pipeline {
public:
    Pipeline(Executor& executor, int items) : executor_(executor), items_(items) {}
    void Start()
    {
        for (int i = 0; i < items_; ++i)
            ASSERT_TRUE(executor_.Post([this, i] { Produced(i); }));
    }
    std::vector<int> Consumed()
    {
        done_.WaitFor(items_);
        return consumed_;
    }

private:
    void Produced(int item)
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(item);
        if (!consuming_) {
            consuming_ = true;
            ASSERT_TRUE(executor_.Post([this] { Consume(); }));
        }
    }
    void Consume()
    {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            const int item = waiting_.front();
            waiting_.erase(waiting_.begin());
            lock.unlock();
            consumed_.push_back(item);   // only this task touches it
            done_.Add();
            lock.lock();
        }
        consuming_ = false;
    }

    Executor& executor_;
    const int items_;
    std::mutex mutex_;
    std::vector<int> waiting_;
    bool consuming_ = false;
    std::vector<int> consumed_;
    Counter done_;
};

TEST(Executor, PipelineOfTasksRunsToItsEndOnOneThreadOrTwo)
{
    for (const unsigned threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        Executor executor(threads);
        Pipeline pipeline(executor, 2000);
        pipeline.Start();
        const std::vector<int> consumed = pipeline.Consumed();
        ASSERT_EQ(consumed.size(), 2000u);
        std::vector<bool> seen(2000, false);
        for (const int item : consumed)
            seen[static_cast<std::size_t>(item)] = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2000) << "every item came through once";
        EXPECT_LE(executor.Started(), threads);
    }
}

// Tasks held at a gate that the test opens: how many ran at once.
TEST(Executor, NeverRunsMoreTasksAtOnceThanItsThreads)
{
    Executor executor(3);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool open = false;
    Counter done;
    const auto held = [&] {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --inside;
        lock.unlock();
        done.Add();
    };
    // Three threads, then fewer from now on: the tasks after run one at a time.
    const struct {
        unsigned threads;
        int tasks;
    } rounds[] = {{3, 8}, {1, 4}};
    int posted = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.threads);
        executor.SetThreads(round.threads);
        open = false;
        most = 0;
        for (int i = 0; i < round.tasks; ++i)
            ASSERT_TRUE(executor.Post(held));
        posted += round.tasks;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return inside == static_cast<int>(round.threads); });
            open = true;
            changed.notify_all();
        }
        done.WaitFor(posted);
        EXPECT_EQ(most, static_cast<int>(round.threads));
        EXPECT_EQ(executor.Threads(), round.threads);
    }
}

TEST(Executor, TaskThatThrowsLeavesItsThreadServing)
{
    Executor executor(1);
    Counter done;
    ASSERT_TRUE(executor.Post([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(executor.Post([&] { done.Add(); }));
    done.WaitFor(1);
    EXPECT_EQ(executor.Started(), 1u);
}

TEST(Executor, EndingRunsWhatWasPosted)
{
    std::atomic<int> ran{0};
    {
        Executor executor(2);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(executor.Post([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(Executor, ForkedChildRunsTasksOnThreadsOfItsOwn)
{
    Counter before;
    ASSERT_TRUE(Executor::Shared().Post([&] { before.Add(); }));
    before.WaitFor(1);
    ASSERT_GT(Executor::Shared().Started(), 0u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Counter done;
        const bool posted = Executor::Shared().Post([&] { done.Add(); });
        if (posted)
            done.WaitFor(1);
        ::_exit(posted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}   // namespace
