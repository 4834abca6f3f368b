// The thread pool and the conversion pool over it: worker counts, purge, waiting, re-sizing in
// place and taking the pool down.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/CrashHandler.h"
#include "preview/Commfc.h"
#include "preview/ThreadPool.h"
#include "PreviewTestSupport.h"

using namespace std::chrono_literals;

namespace {

// A gate that tasks wait at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    // The same, at most limit: a test whose gate would never open fails instead of hanging.
    void WaitAtMost(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [this] { return open_; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

thread_local bool t_initDone = false;

// Runs until the stack is gone.
__attribute__((noinline)) int Overflow(int depth)
{
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return depth < 0 ? 0 : Overflow(depth + 1) + pad[0];
}

}   // namespace

struct WorkerCountCase {
    int hardware;
    int atStart;        // request 2: start-up and after an import
    int duringImport;   // request h: one per hardware thread
};

void PrintTo(const WorkerCountCase& c, std::ostream* os) { *os << "h=" << c.hardware; }

class WorkerCountTest : public ::testing::TestWithParam<WorkerCountCase> {};

TEST_P(WorkerCountTest, FollowsTheRequestAndTheHardware)
{
    const WorkerCountCase c = GetParam();
    EXPECT_EQ(COMMFC_WorkerCount(2, c.hardware), c.atStart);
    EXPECT_EQ(COMMFC_WorkerCount(std::max(c.hardware, 1), c.hardware), c.duringImport);
}

INSTANTIATE_TEST_SUITE_P(Hardware, WorkerCountTest,
                         ::testing::Values(WorkerCountCase{1, 1, 1}, WorkerCountCase{2, 2, 2}, WorkerCountCase{4, 2, 4},
                                           WorkerCountCase{8, 2, 8}, WorkerCountCase{16, 2, 16}),
                         [](const auto& info) { return "h" + std::to_string(info.param.hardware); });

TEST(WorkerCount, NeverZeroWorkers)
{
    // A request of 0 or less takes two fewer than the hardware threads, but a pool
    // always has a worker, also when the runtime reports no hardware threads.
    EXPECT_EQ(COMMFC_WorkerCount(0, 8), 6);
    EXPECT_EQ(COMMFC_WorkerCount(-1, 16), 14);
    EXPECT_EQ(COMMFC_WorkerCount(0, 2), 1);
    EXPECT_EQ(COMMFC_WorkerCount(0, 1), 1);
    EXPECT_EQ(COMMFC_WorkerCount(2, 0), 1);
}

TEST(ThreadPool, StartingWorkersCountAsRunningAndEachKnowsItsIndex)
{
    Gate gate;
    std::mutex m;
    std::set<std::size_t> initIndices;
    std::atomic<int> tasksBeforeInit{0};
    {
        BS::thread_pool pool(3, [&] {
            gate.Wait();
            std::lock_guard lock(m);
            initIndices.insert(BS::this_thread::get_index().value_or(99));
            t_initDone = true;
        });
        EXPECT_EQ(pool.get_thread_count(), 3u);
        EXPECT_EQ(pool.get_tasks_running(), 3u);
        EXPECT_FALSE(pool.wait_for(20ms));
        for (int i = 0; i < 6; ++i)
            pool.detach_task([&] {
                if (!t_initDone)
                    ++tasksBeforeInit;
            });
        EXPECT_EQ(pool.get_tasks_queued(), 6u);
        gate.Open();
        pool.wait();
        EXPECT_EQ(pool.get_tasks_running(), 0u);
        EXPECT_EQ(pool.get_tasks_queued(), 0u);
    }
    EXPECT_EQ(initIndices, (std::set<std::size_t>{0, 1, 2}));
    EXPECT_EQ(tasksBeforeInit, 0);
    EXPECT_FALSE(BS::this_thread::get_index().has_value());
}

TEST(ThreadPool, PurgeDropsOnlyWhatHasNotStarted)
{
    BS::thread_pool pool(1);
    pool.wait();
    Gate gate;
    std::atomic<int> ran{0};
    pool.detach_task([&] {
        gate.Wait();
        ++ran;
    });
    ASSERT_TRUE(previewtest::WaitUntil([&] { return pool.get_tasks_running() == 1; }));
    for (int i = 0; i < 5; ++i)
        pool.detach_task([&] { ran += 100; });
    EXPECT_EQ(pool.get_tasks_queued(), 5u);
    EXPECT_EQ(pool.get_tasks_total(), 6u);
    pool.purge();
    EXPECT_EQ(pool.get_tasks_queued(), 0u);
    EXPECT_FALSE(pool.wait_for(30ms));   // the running task is not dropped
    gate.Open();
    EXPECT_TRUE(pool.wait_for(10s));
    EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, WaitingFromOwnWorkerIsRefusedAndAThrowingTaskLeavesTheWorker)
{
    BS::thread_pool pool(1);
    std::atomic<int> refused{0};
    std::atomic<int> after{0};
    pool.detach_task([&] {
        try {
            pool.wait();
        } catch (const BS::thread_pool::wait_deadlock&) {
            ++refused;
        }
        try {
            pool.wait_for(1ms);
        } catch (const BS::thread_pool::wait_deadlock&) {
            ++refused;
        }
    });
    pool.detach_task([] { throw std::runtime_error("task fault"); });
    pool.detach_task([&] { ++after; });
    pool.wait();
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(after, 1);
}

TEST(ThreadPool, DestructionWaitsForQueuedTasks)
{
    std::atomic<int> ran{0};
    {
        BS::thread_pool pool(2);
        for (int i = 0; i < 50; ++i)
            pool.detach_task([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
    }
    EXPECT_EQ(ran, 50);
}

// A document's parser that recurses too deep on a worker is reported as any fault: the worker
// gives the fault handler a stack of its own. The child process writes the crash files into a
// folder of its own and ends with the fault's signal.
TEST(ThreadPool, StackOverflowOnAWorkerWritesTheCrashFiles)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(WideToUtf8(GetTempFolder())) / "pool-overflow";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !InstallCrashHandlers())
            _exit(90);
        BS::thread_pool pool(1);
        pool.detach_task([] { Overflow(0); });
        pool.wait();
        _exit(0);   // reached only when the fault did not end the program
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the child did not end";
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    std::string dump, report;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".dmp.log") == 0)
            report = bytes;
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0)
            dump = bytes;
        else
            ADD_FAILURE() << "unexpected file " << name;
    }
    EXPECT_EQ(dump.rfind("VELMDUMP", 0), 0u);
    // The report is UTF-16LE; its code line names an access violation.
    std::string code;
    for (char c : std::string("Code: 0xc0000005"))
        code += std::string{c, '\0'};
    EXPECT_NE(report.find(code), std::string::npos);
}

TEST(ConversionPool, CountsAreZeroWithoutAPoolAndTakeDownBeforeAnyPoolOnlyLogs)
{
    previewtest::LogMark log;
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 0);
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), 0);
    COMMFC::COMMFC_Pool_DeInit();
    EXPECT_EQ(log.Since(), "COMMFC_Pool_DeInit>>>>\n");
    EXPECT_FALSE(COMMFC_QueueTask([] {}));
}

TEST(ConversionPool, ResizesInPlaceWithoutWaitingForARunningConversion)
{
    previewtest::LogMark log;
    const int h = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    COMMFC::COMMFC_Pool_Init(2);
    EXPECT_EQ(n_threads, std::min(2, h));
    // A slot for every worker a pool may have, made once: slots never move under a worker.
    ASSERT_EQ(_pWordApps.size(), static_cast<std::size_t>(h));
    const auto* slots = _pWordApps.data();
    EXPECT_TRUE(_poolInited);
    BS::thread_pool* pool = _pool.get();

    // A long conversion runs while an import enlarges the pool: the re-size does not wait for it.
    Gate gate;
    ASSERT_TRUE(COMMFC_QueueTask([&] { gate.Wait(); }));
    ASSERT_TRUE(previewtest::WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1; }));
    COMMFC::COMMFC_Pool_Init(h);
    EXPECT_EQ(n_threads, h);
    EXPECT_EQ(_pool.get(), pool);
    EXPECT_EQ(_pool->get_thread_count(), static_cast<std::size_t>(h));
    // The new workers' starts end; the held conversion still runs.
    EXPECT_TRUE(previewtest::WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1; }));
    // Back to two, again while it runs; afterwards only workers 0 and 1 take tasks.
    COMMFC::COMMFC_Pool_Init(2);
    EXPECT_EQ(_pool->get_thread_count(), static_cast<std::size_t>(std::min(2, h)));
    gate.Open();
    _pool->wait();
    std::mutex m;
    std::set<std::size_t> used;
    for (int i = 0; i < 40; ++i)
        COMMFC_QueueTask([&] {
            std::this_thread::sleep_for(1ms);
            std::lock_guard lock(m);
            used.insert(BS::this_thread::get_index().value_or(99));
        });
    _pool->wait();
    for (std::size_t index : used)
        EXPECT_LT(index, static_cast<std::size_t>(std::min(2, h)));
    EXPECT_EQ(_pWordApps.data(), slots);
    COMMFC_DeInit();
    // Shutdown leaves no pool behind.
    EXPECT_EQ(_pool, nullptr);
    EXPECT_FALSE(_poolInited);
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), 0);

    const std::string text = log.Since();
    EXPECT_NE(text.find("COMMFC_Pool_Init>>>>\nn_threads=" + std::to_string(std::min(2, h)) +
                        "\nbefore new BS::thread_pool\n"),
              std::string::npos);
    EXPECT_EQ(log.Count("before new BS::thread_pool\n"), 1u);
    EXPECT_NE(text.find("after new thread_pool 0x"), std::string::npos);
    // No office is started for a pool: only a Word document starts one.
    EXPECT_EQ(log.Count("before _pWordApps[ind].CreateInstance\n"), 0u);
    EXPECT_NE(text.find("COMMFC_DeInit>>>>>\nCOMMFC_Pool_DeInit>>>>\n"), std::string::npos);
    EXPECT_NE(text.find("COMMFC_DeInit<<<<<\n"), std::string::npos);
}

TEST(ThreadPool, WorkersBeyondTheCountParkOnceAndComeBackWithTheirIndex)
{
    std::mutex m;
    std::multiset<std::size_t> parked;
    std::set<std::thread::id> parkThreads;
    BS::thread_pool pool(4, {}, [&] {
        std::lock_guard lock(m);
        parked.insert(BS::this_thread::get_index().value_or(99));
        parkThreads.insert(std::this_thread::get_id());
    });
    pool.wait();
    pool.set_thread_count(1);
    pool.wait_parked();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(parked, (std::multiset<std::size_t>{1, 2, 3}));
        EXPECT_EQ(parkThreads.size(), 3u);   // each on its own thread
    }
    std::set<std::size_t> used;
    for (int i = 0; i < 20; ++i)
        pool.detach_task([&] {
            std::lock_guard lock(m);
            used.insert(*BS::this_thread::get_index());
        });
    pool.wait();
    EXPECT_EQ(used, std::set<std::size_t>{0});
    // Grown again: the same workers serve, and no worker parks twice in one go.
    pool.set_thread_count(6);
    EXPECT_EQ(pool.get_thread_count(), 6u);
    Gate gate;
    std::latch all(6);
    for (int i = 0; i < 6; ++i)
        pool.detach_task([&] {
            {
                std::lock_guard lock(m);
                used.insert(*BS::this_thread::get_index());
            }
            all.count_down();
            gate.Wait();
        });
    all.wait();
    gate.Open();
    pool.wait();
    EXPECT_EQ(used, (std::set<std::size_t>{0, 1, 2, 3, 4, 5}));
    std::lock_guard lock(m);
    EXPECT_EQ(parked.size(), 3u);
}

// Taking every worker off: the free ones park at once, a busy one once its task is over; none
// runs a task afterwards until the pool is given a count again.
TEST(ThreadPool, ParkAllParksFreeWorkersAtOnceAndABusyOneAfterItsTask)
{
    std::mutex m;
    std::condition_variable changed;
    std::multiset<std::size_t> parked;
    BS::thread_pool pool(3, {}, [&] {
        {
            std::lock_guard lock(m);
            parked.insert(BS::this_thread::get_index().value_or(99));
        }
        changed.notify_all();
    });
    pool.wait();
    Gate gate;
    std::atomic<std::size_t> busy{99};
    pool.detach_task([&] {
        busy = *BS::this_thread::get_index();
        gate.WaitAtMost(60s);
    });
    ASSERT_TRUE(previewtest::WaitUntil([&] { return pool.get_tasks_running() == 1; }));
    pool.park_all();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return parked.size() == 2; }));
        EXPECT_EQ(parked.count(busy), 0u);
    }
    EXPECT_FALSE(pool.wait_parked_for(0ms));   // the busy one still runs its task
    gate.Open();
    EXPECT_TRUE(pool.wait_parked_for(60s));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(parked, (std::multiset<std::size_t>{0, 1, 2}));
    }
    // Nothing runs while all are parked; a count brings them back.
    std::atomic<int> ran{0};
    pool.detach_task([&] { ++ran; });
    EXPECT_FALSE(pool.wait_for(0ms));
    pool.set_thread_count(2);
    pool.wait();
    EXPECT_EQ(ran, 1);
}

TEST(ConversionPool, TakeDownDropsTheQueueAndWaitsForRunningTasks)
{
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(COMMFC_QueueTask([&] {
        gate.WaitAtMost(60s);
        ++ran;
    }));
    ASSERT_TRUE(previewtest::WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1; }));
    // The running task goes on once the queued ones have been dropped, and not before: they hold
    // the last references to what opens its gate.
    struct OpenWhenDropped {
        Gate& gate;
        ~OpenWhenDropped() { gate.Open(); }
    };
    auto dropped = std::make_shared<OpenWhenDropped>(gate);
    for (int i = 0; i < 3; ++i)
        COMMFC_QueueTask([&ran, dropped] { ran += 100; });
    dropped.reset();
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 3);
    COMMFC::COMMFC_Pool_DeInit();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 0);
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), 0);
}
