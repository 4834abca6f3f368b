// The lock file between processes: holders exclude each other; links, closed locks and another
// user's lock file are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/SystemLock.h"

namespace fs = std::filesystem;

// The system call the thread is blocked in (from /proc), -1 when it runs or is gone.
static long BlockedIn(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(in >> call))
        return -1;
    return call;
}

TEST(SystemLock, HoldersOfOneLockFileExcludeEachOther)
{
    const fs::path file = fs::temp_directory_path() / "test.lock";
    SystemLock first;
    SystemLock second;   // a separate descriptor, as another process would have
    ASSERT_TRUE(first.Open(file.string()));
    ASSERT_TRUE(second.Open(file.string()));
    ASSERT_TRUE(first.Lock());

    std::atomic<pid_t> tid{0};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        tid = ::gettid();
        if (second.Lock()) {
            acquired = true;
            second.Unlock();
        }
    });
    // Until the other thread waits for the lock in the kernel (bounded, so that a fault fails
    // rather than hangs).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((tid == 0 || BlockedIn(tid) != SYS_flock) && !acquired && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(BlockedIn(tid), SYS_flock) << "the other thread does not wait for the lock";
    EXPECT_FALSE(acquired.load());
    first.Unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(SystemLock, RefusesSymbolicLinksAndClosedLocks)
{
    const fs::path dir = fs::temp_directory_path() / "lock-links";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_symlink(dir / "target", dir / "link.lock");

    SystemLock lock;
    EXPECT_FALSE(lock.Lock());
    EXPECT_FALSE(lock.Open((dir / "link.lock").string()));
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_FALSE(lock.IsOpen());

    ASSERT_TRUE(lock.Open((dir / "real.lock").string()));
    EXPECT_TRUE(lock.Lock());
    lock.Unlock();
    lock.Close();
    EXPECT_FALSE(lock.IsOpen());
    EXPECT_FALSE(lock.Lock());
    fs::remove_all(dir);
}

TEST(SystemLock, LockFileOfAnotherUserIsRefused)
{
    // Its owner could hold the lock for ever and stall us.
    const fs::path file = fs::temp_directory_path() / "foreign.lock";
    fs::remove(file);
    std::ofstream(file).flush();
    fs::permissions(file, fs::perms::all);
    if (::chown(file.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give the file to another user here";
    SystemLock lock;
    EXPECT_FALSE(lock.Open(file.string()));
    EXPECT_FALSE(lock.IsOpen());
    fs::remove(file);
}
