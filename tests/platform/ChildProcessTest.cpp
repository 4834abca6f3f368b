// Child processes: arguments and output, the time limit that kills the whole group, asking before
// killing, and the search of PATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <thread>

#include "platform/ChildProcess.h"
#include "platform/StopSignal.h"
#include "support/ProcessGone.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path Folder(const std::string& name)
{
    const fs::path f = fs::path(GetPrivateTempFolder()) / name;
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
}

}   // namespace

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreAndOutputIsCaptured)
{
    // Each argument stays one argument: no shell sees them.
    const RunResult r = RunWithTimeLimit({"/usr/bin/printf", "[%s]", "a b", "$(id)", "*", "; rm -rf /"}, 10s, true);
    ASSERT_EQ(r.status, RunStatus::Exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "[a b][$(id)][*][; rm -rf /]");

    const RunResult fail = RunWithTimeLimit({"/bin/sh", "-c", "exit 7"}, 10s);
    EXPECT_EQ(fail.status, RunStatus::Exited);
    EXPECT_EQ(fail.exitCode, 7);

    const RunResult missing = RunWithTimeLimit({"/no/such/program"}, 10s);
    EXPECT_EQ(missing.status, RunStatus::NotStarted);
    EXPECT_FALSE(missing.error.empty());
}

TEST(ChildProcess, TimeOutKillsTheWholeGroupAlsoHelpersThatHoldTheOutput)
{
    const fs::path folder = Folder("child-group");
    const std::string pidFile = (folder / "helper.pid").string();
    // The helper keeps the output pipe open and would outlive its parent.
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunWithTimeLimit(
        {"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pidFile + "'; echo started; wait"}, 1500ms, true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, RunStatus::TimedOut);
    EXPECT_LT(took, 60s);   // ended by the limit, not by the helper's own end
    std::ifstream in(pidFile);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    EXPECT_TRUE(ProcessGone(helper));

    // After a normal end too, no helper of the child survives it.
    const std::string pidFile2 = (folder / "helper2.pid").string();
    const RunResult normal =
        RunWithTimeLimit({"/bin/sh", "-c", "sleep 1000 >/dev/null & echo $! > '" + pidFile2 + "'"}, 10s);
    EXPECT_EQ(normal.status, RunStatus::Exited);
    std::ifstream in2(pidFile2);
    pid_t helper2 = 0;
    ASSERT_TRUE(in2 >> helper2);
    EXPECT_TRUE(ProcessGone(helper2));
}

// A stop raised while the child runs ends it and its helper at once, whether its output is read or
// not; one raised before the start lets nothing run on. The time limit only keeps a wait that
// misses the stop from hanging the test.
TEST(ChildProcess, StopEndsTheWholeGroupAtOnce)
{
    const fs::path folder = Folder("child-stop");
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "output read" : "output not read");
        const std::string pidFile = (folder / (capture ? "read.pid" : "unread.pid")).string();
        StopSignal stop;
        // Raised once the child has started its helper.
        std::thread raiser([&] {
            const auto written = [&] {
                std::error_code ec;
                return fs::file_size(pidFile, ec) > 0 && !ec;
            };
            for (int i = 0; i < 60000 && !written(); ++i)
                std::this_thread::sleep_for(1ms);
            stop.Raise();
        });
        const RunResult r =
            RunWithTimeLimit({"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pidFile + "'; echo started; wait"}, 600s,
                             capture, 64 * 1024, &stop);
        raiser.join();
        EXPECT_EQ(r.status, RunStatus::Stopped);
        std::ifstream in(pidFile);
        pid_t helper = 0;
        ASSERT_TRUE(in >> helper);
        EXPECT_TRUE(ProcessGone(helper));
    }
    StopSignal raised;
    raised.Raise();
    const std::string marker = (folder / "ran").string();
    const RunResult early =
        RunWithTimeLimit({"/bin/sh", "-c", "sleep 2; : > '" + marker + "'"}, 600s, false, 64 * 1024, &raised);
    EXPECT_EQ(early.status, RunStatus::Stopped);
    raised.Lower();
    EXPECT_FALSE(raised.Raised());
    const RunResult after = RunWithTimeLimit({"/bin/sh", "-c", "exit 3"}, 60s, false, 64 * 1024, &raised);
    EXPECT_EQ(after.status, RunStatus::Exited);
    EXPECT_FALSE(fs::exists(marker));
}

// Starts the shell script with its standard output on a pipe and waits until it has said
// "ready" (its trap is set by then); false when it ended or never started.
static bool StartReady(ChildProcess& child, const std::string& script)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const bool started = child.Start({"/bin/sh", "-c", script}, fds[1]);
    ::close(fds[1]);
    std::string said;
    char c = 0;
    while (started && said.find("ready") == std::string::npos && ::read(fds[0], &c, 1) == 1)
        said += c;
    ::close(fds[0]);
    return said.find("ready") != std::string::npos;
}

TEST(ChildProcess, StopAsksFirstThenKills)
{
    const fs::path folder = Folder("child-stop");
    const std::string mark = (folder / "term").string();
    ChildProcess polite;
    ASSERT_TRUE(
        StartReady(polite, "trap 'echo term > " + mark + "; exit 0' TERM; echo ready; while :; do sleep 0.05; done"));
    EXPECT_FALSE(polite.HasEnded());
    polite.Stop(5s);
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_TRUE(polite.Exited());
    EXPECT_EQ(polite.ExitCode(), 0);

    ChildProcess stubborn;
    ASSERT_TRUE(StartReady(stubborn, "trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    const pid_t pid = stubborn.Pid();
    stubborn.Stop(300ms);
    EXPECT_FALSE(stubborn.Exited());
    EXPECT_EQ(stubborn.TermSignal(), SIGKILL);
    EXPECT_TRUE(ProcessGone(pid));
}

TEST(ChildProcess, FindInPathUsesOnlyAbsoluteFoldersAndExecutableFiles)
{
    const fs::path folder = Folder("child-path");
    const fs::path bin = folder / "bin";
    fs::create_directories(bin / "tool-folder");
    std::ofstream(bin / "tool") << "#!/bin/sh\n";
    fs::permissions(bin / "tool", fs::perms::owner_all);
    std::ofstream(bin / "plain") << "not executable\n";
    fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);

    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", ("relative/bin::" + bin.string() + ":/usr/bin").c_str(), 1);
    EXPECT_EQ(FindInPath("tool"), (bin / "tool").string());
    EXPECT_EQ(FindInPath("tool-folder"), "");
    EXPECT_EQ(FindInPath("sh"), "/usr/bin/sh");
    EXPECT_EQ(FindInPath("../bin/tool"), "");
    EXPECT_EQ(FindInPath(""), "");
    EXPECT_EQ(FindInPath("plain"), "");
    setenv("PATH", saved.c_str(), 1);
}
