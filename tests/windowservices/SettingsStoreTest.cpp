// The settings store beside a busy settings file: the window thread never waits for another
// thread's flush, and the folders runs record at the same moment all stay on record.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QLockFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateSettings.h"
#include "support/SelfChild.h"
#include "windowservices/Settings.h"
#include "windowservices/WrittenFolders.h"

namespace fs = std::filesystem;

namespace {

// Gives a held lock back after a while unless told that the awaited step returned first, so that
// a test whose step waits for the lock fails rather than hangs.
class LockGiver {
public:
    explicit LockGiver(QLockFile& held)
        : thread_([this, &held] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return returned_; })) {
                  gaveUp_ = true;
                  held.unlock();
              }
          })
    {
    }
    ~LockGiver()
    {
        Returned();
        thread_.join();
    }
    // True when the lock was given back before the step returned.
    bool Returned()
    {
        {
            std::lock_guard lock(mutex_);
            returned_ = true;
        }
        changed_.notify_one();
        std::lock_guard lock(mutex_);
        return gaveUp_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
    bool gaveUp_ = false;
    std::thread thread_;
};

}   // namespace

// Another writer holds the settings file while a job's thread flushes: the window thread reads
// and changes settings meanwhile, and the flush goes on once the file is free.
TEST(SettingsStoreTest, WindowThreadUsesSettingsWhileAnotherThreadsFlushWaitsForTheFile)
{
    PrivateSettings settings;
    Persistent_SaveValue(L"Flushed", 1);   // something to write, so that the flush takes the file's lock
    fs::create_directories(settings.File().parent_path());
    const std::string lockPath = settings.File().string() + ".lock";
    QLockFile held(QString::fromStdString(lockPath));
    ASSERT_TRUE(held.tryLock(0));
    // A writer that finds the lock taken reads the lock file to learn who holds it.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, lockPath.c_str(), IN_OPEN), 0);

    std::atomic<bool> flushed{false};
    std::thread flusher([&flushed] {
        Persistent_Flush();
        flushed = true;
    });
    pollfd waiting{watch, POLLIN, 0};
    const bool reached = ::poll(&waiting, 1, 60000) == 1;
    ::close(watch);
    bool gaveUp = false;
    bool flushWaited = false;
    if (reached) {
        LockGiver giver(held);
        Persistent_SaveValue(L"Written", 2);
        int written = 0;
        Persistent_LoadValue(L"Written", &written, -1);
        Persistent_SaveText(kValueLoadFolder, L"/home/user/Досье");
        const std::wstring text = Persistent_LoadText(kValueLoadFolder);
        flushWaited = !flushed;
        gaveUp = giver.Returned();
        EXPECT_EQ(written, 2);
        EXPECT_EQ(text, L"/home/user/Досье");
    }
    held.unlock();
    flusher.join();
    ASSERT_TRUE(reached) << "the flush never reached the held lock";
    EXPECT_FALSE(gaveUp) << "the window thread waited for the other thread's flush";
    EXPECT_TRUE(flushWaited) << "the flush did not wait for the held file";

    // The flush wrote what was saved before it; the window thread's values follow at the next one.
    QSettings file(QString::fromStdString(settings.File().string()), QSettings::IniFormat);
    EXPECT_EQ(file.value("Flushed").toInt(), 1);
    Persistent_Flush();
    file.sync();
    EXPECT_EQ(file.value("Written").toInt(), 2);
    EXPECT_EQ(file.value("Load Folder").toString(), QStringLiteral("/home/user/Досье"));
}

// A run that records the folders named by VELMORA_RECORD_FOLDERS (one a line) in the store folder
// of VELMORA_SETTINGS_FOLDER, once its parent says go on its standard input.
VELMORA_CHILD_ENTRY(RecordsWrittenFolders)
{
    const char* folder = std::getenv("VELMORA_SETTINGS_FOLDER");
    const char* names = std::getenv("VELMORA_RECORD_FOLDERS");
    ASSERT_TRUE(folder && names);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromUtf8(folder));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(folder));
    Persistent_Reopen();
    std::vector<fs::path> folders;
    std::istringstream lines(names);
    for (std::string line; std::getline(lines, line);)
        folders.emplace_back(line);
    Persistent_LoadText(L"Any");   // the store has read its file
    char go = 0;
    ASSERT_EQ(::write(1, "r", 1), 1);
    ASSERT_EQ(::read(0, &go, 1), 1);
    for (const fs::path& f : folders)
        RememberWrittenFolder(f);
}

// Two runs record their folders at the same moment, as two exports started together do: every
// folder either recorded stays on record.
TEST(SettingsStoreTest, FoldersRecordedByTwoRunsAtOnceAllStay)
{
    constexpr int kRounds = 3;
    constexpr std::size_t kPerRun = kMaxWrittenFolders / 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        PrivateSettings settings;
        std::vector<fs::path> expected;
        std::vector<selfchild::Child> runs;
        for (const char* run : {"first", "second"}) {
            std::string names;
            for (std::size_t i = 0; i < kPerRun; ++i) {
                const fs::path folder = settings.folder / "out" / (std::string(run) + "-" + std::to_string(i));
                expected.push_back(folder);
                names += folder.string() + "\n";
            }
            runs.push_back(selfchild::Start(
                "RecordsWrittenFolders",
                {"VELMORA_SETTINGS_FOLDER=" + settings.folder.string(), "VELMORA_RECORD_FOLDERS=" + names}, {}, true));
            ASSERT_GT(runs.back().pid, 0);
        }
        // Both are ready before either goes.
        for (const selfchild::Child& c : runs) {
            char ready = 0;
            EXPECT_EQ(::read(c.out, &ready, 1), 1);
            EXPECT_EQ(ready, 'r');
        }
        for (const selfchild::Child& c : runs)
            EXPECT_EQ(::write(c.in, "g", 1), 1);
        for (const selfchild::Child& c : runs) {
            ::close(c.in);
            EXPECT_TRUE(selfchild::Passed(c.pid));
            ::close(c.out);
        }

        settings.Use();   // as the next start reads it
        std::vector<fs::path> recorded = RecentWrittenFolders();
        std::sort(recorded.begin(), recorded.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(recorded, expected);
    }
}
