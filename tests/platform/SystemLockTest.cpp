// The lock file between processes: holders exclude each other; links, closed locks and another
// user's lock file are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "platform/SystemLock.h"

namespace fs = std::filesystem;

TEST(SystemLock, HoldersOfOneLockFileExcludeEachOther)
{
    const fs::path file = fs::temp_directory_path() / "test.lock";
    SystemLock first;
    SystemLock second;   // a separate descriptor, as another process would have
    ASSERT_TRUE(first.Open(file.string()));
    ASSERT_TRUE(second.Open(file.string()));
    ASSERT_TRUE(first.Lock());

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        if (second.Lock()) {
            acquired = true;
            second.Unlock();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
