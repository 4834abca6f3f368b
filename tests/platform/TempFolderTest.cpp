// The private temporary folder: under TMPDIR or /tmp, unsafe folders refused, a fresh folder when
// the name is taken, and fresh folders removed at exit or, after a dead run, at the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/SelfChild.h"
#include "foundation/Helpers.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a folder of the test's own for the test's duration.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TMPDIR");
        m_hadTmpDir = old != nullptr;
        m_oldTmpDir = old ? old : "";
        base = fs::temp_directory_path() / "temp-folder-test";
        fs::remove_all(base);
        fs::create_directories(base);
        setenv("TMPDIR", base.c_str(), 1);
        own = base / ("velmora-" + std::to_string(::geteuid()));
    }
    void TearDown() override
    {
        if (m_hadTmpDir)
            setenv("TMPDIR", m_oldTmpDir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    static unsigned ModeOf(const fs::path& path)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return 0xFFFF;
        return st.st_mode & 07777;
    }

    fs::path base;
    fs::path own;

private:
    bool m_hadTmpDir = false;
    std::string m_oldTmpDir;
};

}   // namespace

TEST_F(TempFolderTest, PrivateFolderUnderTmpDir)
{
    struct Case {
        const char* name;
        std::string tmpdir;
        unsigned existingMode;   // 0: the folder does not exist yet
    };
    const Case cases[] = {
        {"new folder", base.string(), 0},
        {"trailing slashes in TMPDIR", base.string() + "//", 0},
        {"existing folder readable by others is closed", base.string(), 0755},
        {"existing private folder", base.string(), 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own);
        if (c.existingMode) {
            fs::create_directory(own);
            ::chmod(own.c_str(), c.existingMode);
        }
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        const std::wstring folder = GetTempFolder();
        EXPECT_EQ(folder, PathToWide(own) + L"/");
        EXPECT_EQ(ModeOf(own), 0700u);
    }
}

TEST_F(TempFolderTest, UnsafeFoldersAreRefused)
{
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, own);

    const std::wstring viaLink = GetTempFolder();
    EXPECT_NE(viaLink, PathToWide(own) + L"/");
    EXPECT_EQ(viaLink.back(), L'/');
    EXPECT_EQ(ModeOf(elsewhere), 0755u);   // the link's target is left alone

    fs::remove(own);
    std::ofstream(own).flush();   // a plain file in place of the folder
    EXPECT_NE(GetTempFolder(), PathToWide(own) + L"/");
}

// The predictable name taken in advance: a fresh private folder beside it serves the whole run,
// never the shared folder itself, and the taken folder is left as it is.
TEST_F(TempFolderTest, TakenNameGivesFreshPrivateFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // A shared folder as /tmp is: anyone may make a name there, and only its maker remove it.
    std::string shared = "/tmp/velmora-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(shared.data()), nullptr);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    base = shared;
    setenv("TMPDIR", base.c_str(), 1);
    own = base / ("velmora-" + std::to_string(::geteuid()));
    // Another user makes the name first, open to all.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::umask(0);
        ::_exit(::mkdir(own.c_str(), 0777) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"folder of another user", [] {}},
        {"own folder others may write",
         [&] {
             fs::remove(own);
             fs::create_directory(own);
             ::chmod(own.c_str(), 0777);
         }},
        {"own folder the group may write", [&] { ::chmod(own.c_str(), 0770); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        struct stat before {};
        ASSERT_EQ(::lstat(own.c_str(), &before), 0);
        const std::wstring folder = GetTempFolder();
        ASSERT_EQ(folder.back(), L'/');
        const fs::path fresh = WidePath(folder.substr(0, folder.size() - 1));
        EXPECT_EQ(fresh.parent_path(), base);
        EXPECT_EQ(fresh.filename().string().rfind(own.filename().string() + "-", 0), 0u) << fresh;
        struct stat st {};
        ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The same folder for the rest of the run.
        EXPECT_EQ(GetTempFolder(), folder);
        std::ofstream(fresh / "probe.txt") << "private";
        // Nothing of ours went into the taken folder or beside it, and it kept its owner and mode.
        EXPECT_TRUE(fs::is_empty(own));
        struct stat after {};
        ASSERT_EQ(::lstat(own.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        for (const fs::directory_entry& e : fs::directory_iterator(base))
            EXPECT_TRUE(e.is_directory()) << e.path();
    }
}

TEST_F(TempFolderTest, UnusableTmpDirFallsBackToTmp)
{
    const std::wstring underTmp = L"/tmp/velmora-" + std::to_wstring(::geteuid()) + L"/";
    for (const char* tmpdir : {"relative/dir", "", "/nonexistent-velmora-parent/x"}) {
        SCOPED_TRACE(tmpdir);
        setenv("TMPDIR", tmpdir, 1);
        EXPECT_EQ(GetTempFolder(), underTmp);
    }
}

// ---- Fresh folders end with their run ----

namespace {

// A run in a process of its own (this same program, so that it ends as a program does): it makes
// its fresh folder under VELMORA_FRESH_BASE, puts a file into it and says where; then it ends at
// once, or waits until its standard input closes (or it is killed).
VELMORA_CHILD_ENTRY(FreshFolderRunMakesItsFolder)
{
    const char* base = std::getenv("VELMORA_FRESH_BASE");
    ASSERT_NE(base, nullptr);
    setenv("TMPDIR", base, 1);
    const std::string folder = GetPrivateTempFolder();
    std::ofstream(folder + "work.bin") << std::string(4096, 'w');
    std::printf("FOLDER %s\n", folder.c_str());
    std::fflush(stdout);
    if (std::getenv("VELMORA_FRESH_WAIT")) {
        char c;
        while (::read(0, &c, 1) > 0) {}
    }
}

struct FreshRun {
    pid_t pid = -1;
    int in = -1;    // its standard input
    int out = -1;   // its standard output, read to its end
    std::string folder;
};

FreshRun StartRun(const fs::path& base, bool wait)
{
    FreshRun run;
    std::vector<std::string> env = {"VELMORA_FRESH_BASE=" + base.string()};
    if (wait)
        env.push_back("VELMORA_FRESH_WAIT=1");
    const selfchild::Child child = selfchild::Start("FreshFolderRunMakesItsFolder", env, {}, true);
    if (child.pid < 0)
        return run;
    run.pid = child.pid;
    run.in = child.in;
    run.out = child.out;
    std::string text;
    char buffer[512];
    for (ssize_t n; text.find('\n', text.find("FOLDER ")) == std::string::npos &&
                    (n = ::read(run.out, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = text.find("FOLDER ");
    if (at != std::string::npos)
        run.folder = text.substr(at + 7, text.find('\n', at) - at - 7);
    return run;
}

int End(FreshRun& run)
{
    if (run.in >= 0)
        ::close(run.in);
    char buffer[512];
    while (run.out >= 0 && ::read(run.out, buffer, sizeof buffer) > 0) {}
    if (run.out >= 0)
        ::close(run.out);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    return status;
}

}   // namespace

// The predictable name unusable: a run's fresh folder goes with all in it when the run ends, and
// what a killed run left is removed by the next start, while a living run's stays.
TEST_F(TempFolderTest, FreshFoldersGoAtExitAndDeadRunsFoldersAtStart)
{
    fs::create_directory(own);
    ::chmod(own.c_str(), 0777);   // others may write into it: never used
    const auto freshFolders = [&] {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(base))
            if (e.path().filename().string().rfind(own.filename().string() + "-", 0) == 0)
                names.push_back(e.path().string());
        return names;
    };

    FreshRun ended = StartRun(base, false);
    ASSERT_FALSE(ended.folder.empty());
    const int endStatus = End(ended);
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
    EXPECT_TRUE(freshFolders().empty()) << "the folder stayed after its run ended";

    FreshRun killed = StartRun(base, true);
    FreshRun living = StartRun(base, true);
    ASSERT_FALSE(killed.folder.empty());
    ASSERT_FALSE(living.folder.empty());
    ASSERT_NE(killed.folder, living.folder);
    ::kill(killed.pid, SIGKILL);
    End(killed);
    EXPECT_TRUE(fs::exists(killed.folder + "work.bin"));

    // The next start.
    const std::vector<std::string> removed = RemoveAbandonedPrivateFolders();
    EXPECT_FALSE(fs::exists(killed.folder)) << "a killed run's folder stayed";
    EXPECT_TRUE(fs::exists(living.folder + "work.bin")) << "a living run's folder was removed";
    const std::string killedFolder = killed.folder.substr(0, killed.folder.size() - 1);
    EXPECT_NE(std::find(removed.begin(), removed.end(), killedFolder), removed.end());
    End(living);
    EXPECT_TRUE(freshFolders().empty()) << testing::PrintToString(freshFolders()) << living.folder;
    EXPECT_TRUE(fs::exists(own));   // the unusable folder is not ours to remove
}
