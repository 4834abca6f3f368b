// The background job and the window thread: every ending of a job gives the controls back and
// clears its flags, one job at a time, calls from a job run on the window thread and wait.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <climits>
#include <atomic>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "support/EventWait.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/PostedCommands.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

// Waits for the job ending and the busy flag, as the window would.
void WaitForIdle()
{
    // Turns events while it polls, so the job's ending and any work it queues for the window
    // thread can run on this thread. The calling test fails if WaitWithEvents reports that the
    // busy flag never cleared.
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active.load(); }));
}

// One way for a job body to end. The name goes to SCOPED_TRACE so a failure shows which ending
// went wrong.
struct EndingCase {
    const char* name;
    std::function<void()> body;
};

// Each case disables the controls and starts progress inside the body, then ends in its own way.
// After every ending the window must be in the same state: controls enabled, progress hidden at 0,
// the operation part of the status empty, and exactly one posted command.
TEST(BackgroundJobs, EveryEndingRestoresWindowAndFlags)
{
    // The three endings are a normal return, a std::runtime_error, and an int, which only a
    // catch-all handler can stop.
    const EndingCase cases[] = {
        {"returns", [] {}},
        {"throws std::exception", [] { throw std::runtime_error("disk gone"); }},
        {"throws something else", [] { throw 42; }},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new RecordingServices for each case, so the record checked below holds only this
        // case's calls.
        RecordingServices services;
        // busyAtEnd starts true, so an ending callback that never ran cannot pass the busy check
        // by default.
        std::atomic<bool> ended{false};
        std::atomic<bool> busyAtEnd{true};
        ASSERT_TRUE(StartBackgroundJob(
            nullptr,
            [body = c.body] {
                // The body itself leaves the window disabled and the bar showing, so the checks
                // below pass only if the job's ending undoes both.
                EnableControls(false);
                ProgressStart(10, L"Работа...");
                ProgressStep(5, 10);
                body();
            },
            [&] {
                // Read inside the ending callback. Expecting false here shows that the busy flag
                // is cleared before this callback runs.
                busyAtEnd = _background_thread_active.load();
                PostMainWindowCommand(IDC_IMPORT_HAS_FINISHED);
                ended = true;
            }));
        // The test waits for the ending callback, not the busy flag: the flag clears before the
        // callback runs, so the record could still be short.
        ASSERT_TRUE(WaitWithEvents([&] { return ended.load(); }));
        EXPECT_FALSE(busyAtEnd.load()) << "the ending runs after the busy flag is cleared";
        EXPECT_FALSE(_background_thread_active.load());
        // The record is written from the job thread and from the window thread, so it is read
        // under its mutex.
        std::lock_guard lock(services.mutex);
        ASSERT_FALSE(services.enableCalls.empty());
        // Only the last enable call counts: the body's false must have been followed by a true.
        EXPECT_TRUE(services.enableCalls.back());
        EXPECT_FALSE(services.progressVisible);
        EXPECT_EQ(services.progressPos, 0);
        EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
        EXPECT_EQ(services.posted, std::vector<int>{IDC_IMPORT_HAS_FINISHED});
        // The ending comes in a fixed order: progress, controls, then the notification.
        const auto hidden = std::find(services.calls.rbegin(), services.calls.rend(), L"progress hidden");
        // Both searches start from the end, so they find the calls made by the ending, not earlier
        // ones made by the body.
        const auto enabled = std::find(services.calls.rbegin(), services.calls.rend(), L"enable");
        ASSERT_NE(hidden, services.calls.rend());
        ASSERT_NE(enabled, services.calls.rend());
        // Both distances count back from the last call. A larger distance for "progress hidden"
        // means it was recorded before the last "enable", so the bar is hidden first.
        EXPECT_GT(hidden - services.calls.rbegin(), enabled - services.calls.rbegin());
        // The ending's posted command is the very last call recorded.
        EXPECT_EQ(services.calls.back(), L"post 998");
    }
}

// Window services whose progress bar fails as the job ends.
class FailingProgressEnd : public RecordingServices {
public:
    // Only a reset to position 0 throws, which is what the ending does (compare progressPos 0
    // above). Positions a running job sets still go through.
    void SetProgressPos(int pos) override
    {
        if (pos == 0)
            throw std::runtime_error("progress bar gone");
        RecordingServices::SetProgressPos(pos);
    }
};

// The throw comes from the ending's own progress reset, which comes before the controls in the
// order checked earlier. The test still expects the controls enabled and the busy flag cleared, so
// the ending must carry on past its own failure.
TEST(BackgroundJobs, FailingEndingStepStillGivesControlsBackAndClearsBusy)
{
    FailingProgressEnd services;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(StartBackgroundJob(
        nullptr, [] { EnableControls(false); }, [&] { ended = true; }));
    ASSERT_TRUE(WaitWithEvents([&] { return ended.load(); }));
    EXPECT_FALSE(_background_thread_active.load());
    std::lock_guard lock(services.mutex);
    // Exactly two calls: the body's disable, then the one enable made by the ending.
    EXPECT_EQ(services.enableCalls, (std::vector<bool>{false, true}));
}

// Window services that hand one command to the window thread at the moment a job
// gives the controls back and, where the job is not on the window thread then, let
// the job go on only after the window has handled that command.
class CommandAtJobEnd : public RecordingServices {
public:
    // Arms a single use. armed_ is swapped back to false by the first enabling call, so the
    // command is queued at most once per Arm.
    void Arm(std::function<void()> command)
    {
        command_ = std::move(command);
        armed_ = true;
    }
    // Set on the window thread once the command has run. It is read both by a waiting job thread
    // and by the test.
    std::atomic<bool> handled{false};

    // Records the call like the base class. On the first enabling call after Arm, it also hands
    // the stored command to the window thread.
    void EnableControls(bool enable) override
    {
        RecordingServices::EnableControls(enable);
        // Disabling calls, and every call once the one-shot has fired, are only recorded.
        if (!enable || !armed_.exchange(false))
            return;
        // Queued to the application object, so the command runs from the window thread's event
        // loop rather than inside this call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this] {
                command_();
                handled = true;
            },
            Qt::QueuedConnection);
        // On a job thread this waits until the window has handled the command, which holds the job
        // inside its ending at the moment it gives the controls back. On the window thread it must
        // not wait: the queued command could never run while this call blocks.
        if (!IsWindowThread())
            while (!handled.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::function<void()> command_;
    std::atomic<bool> armed_{false};
};

// While the first job's ending is held in EnableControls(true), the window tries to start a second
// job. Whether that start is accepted or refused as busy, the last recorded enable must be true
// once everything has settled.
TEST(BackgroundJobs, CommandHandledAsAJobEndsLeavesTheControlsEnabled)
{
    CommandAtJobEnd services;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    const auto countEnd = [&] { ++ended; };
    // A starter as the window runs it: the controls go first, then the busy claim.
    services.Arm([&] {
        EnableControls(false);
        // An accepted start's own ending will enable the controls. A refused start re-enables only
        // if no job is active now; otherwise the active job's ending does it.
        if (StartBackgroundJob(
                nullptr, [] {}, countEnd))
            ++started;
        else if (!_background_thread_active)
            EnableControls(true);
    });
    // This job's ending is the enabling call that fires the armed command.
    ASSERT_TRUE(StartBackgroundJob(
        nullptr, [] {}, countEnd));
    ++started;
    // Waits until the command has run, no job is busy, and every accepted start has ended, so the
    // last recorded enable is final.
    ASSERT_TRUE(WaitWithEvents([&] {
        return services.handled.load() && !_background_thread_active.load() && ended.load() == started.load();
    }));
    std::lock_guard lock(services.mutex);
    ASSERT_FALSE(services.enableCalls.empty());
    EXPECT_TRUE(services.enableCalls.back()) << "no job runs, so the controls must be enabled";
}

// Exit codes of the child process below.
enum : int {
    // The failure codes are separate bits, so one exit status carries every failure at once. 90 is
    // above their largest sum, 15, so a skip cannot look like a set of failures.
    kChildOk = 0,
    kChildCannotLimit = 90,
    kChildStarted = 1,
    kChildBusy = 2,
    kChildCancel = 4,
    kChildNoBox = 8
};

// A forked child sets a process limit that makes std::thread creation fail, then asks for a job
// with the cancel flag set. It reports through its exit status whether the start claimed success,
// left either flag set, or showed anything other than one error box.
TEST(BackgroundJobs, ThreadThatCannotStartClearsFlagsAndSaysSo)
{
    // A child process that may create no thread at all.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A process running as root first changes to another group and user id, because the
        // process limit below does not bind a process with root's privileges.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(kChildCannotLimit);
        // A limit of zero processes for this user, so the next thread creation fails with
        // std::system_error.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(kChildCannotLimit);
        // If a probe thread still starts, the limit is not enforced here, and the parent skips
        // instead of failing.
        try {
            std::thread probe([] {});
            probe.join();
            _exit(kChildCannotLimit);   // the limit is not enforced here
        } catch (const std::system_error&) {
        }
        RecordingServices services;
        // Set before the start, so the child can see whether the failed start leaves a cancel
        // request behind.
        _break_background_thread = true;
        const bool started = StartBackgroundJob("Start ExportXMLAsyn\n", [] {});
        int result = kChildOk;
        if (started)
            result |= kChildStarted;
        if (_background_thread_active.load())
            result |= kChildBusy;
        if (_break_background_thread.load())
            result |= kChildCancel;
        // Exactly one box, with the program's title and the error icon, must report the failed
        // start.
        if (services.boxes.size() != 1 || services.boxes[0].caption != _AppTitle ||
            services.boxes[0].flags != MB_ICONERROR)
            result |= kChildNoBox;
        // _exit, not exit, so the forked copy of the test process runs no exit handlers or static
        // destructors.
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Skips both when the limit cannot be set and when it is set but not enforced.
    if (WEXITSTATUS(status) == kChildCannotLimit)
        GTEST_SKIP() << "thread creation cannot be limited here";
    EXPECT_EQ(WEXITSTATUS(status) & kChildStarted, 0) << "the start reports its failure";
    EXPECT_EQ(WEXITSTATUS(status) & kChildBusy, 0) << "the busy flag is cleared";
    EXPECT_EQ(WEXITSTATUS(status) & kChildCancel, 0) << "the cancel flag is cleared";
    EXPECT_EQ(WEXITSTATUS(status) & kChildNoBox, 0) << "one error box says so";
}

// In each of 25 rounds, 8 threads call StartBackgroundJob at the same moment. Every body counts
// how many bodies run at once, and the highest count ever seen must be 1.
TEST(BackgroundJobs, RacingStartsNeverRunTwoJobs)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> bodiesRun{0};
    std::atomic<int> accepted{0};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int t = 0; t < kThreads; ++t) {
            starters.emplace_back([&] {
                // Each starter spins until go is set, so all 8 calls race together.
                while (!go.load()) {}
                const bool ok = StartBackgroundJob(nullptr, [&] {
                    const int now = ++running;
                    int seen = maxRunning.load();
                    // Raises maxRunning to now. A failed compare_exchange reloads seen, and the
                    // loop stops once the stored maximum is at least now.
                    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {}
                    // Keeps the body running long enough for a second, overlapping body to show up
                    // in running.
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    ++bodiesRun;
                    --running;
                });
                if (ok)
                    ++accepted;
            });
        }
        go = true;
        for (std::thread& t : starters)
            t.join();
        // Each round ends only once the busy flag clears, so the next round's first start can be
        // accepted.
        WaitForIdle();
    }
    // Every accepted start must run its body exactly once, so the count of bodies must reach the
    // count of accepted starts.
    ASSERT_TRUE(WaitWithEvents([&] { return bodiesRun.load() == accepted.load(); }));
    EXPECT_EQ(maxRunning.load(), 1);
    // At least one start per round must succeed, because the previous round's job had already
    // finished.
    EXPECT_GE(accepted.load(), kRounds);   // every round started at least one job
    EXPECT_EQ(bodiesRun.load(), accepted.load());
}

// A start made while a job runs is refused. It must neither run its body later nor touch the
// running job's cancel request.
TEST(BackgroundJobs, StartRefusedWhileBusyLeavesRunningJobAlone)
{
    std::atomic<bool> release{false};
    std::atomic<bool> secondRan{false};
    ASSERT_TRUE(StartBackgroundJob("Start first\n", [&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    // Set while the first job runs, so the refused start can be checked for leaving it alone.
    _break_background_thread = true;   // a cancel request for the running job
    EXPECT_FALSE(StartBackgroundJob("Start second\n", [&] { secondRan = true; }));
    EXPECT_TRUE(_background_thread_active.load());
    EXPECT_TRUE(_break_background_thread.load()) << "a refused start must not clear the running job's cancel request";
    release = true;
    WaitForIdle();
    // Checked after the first job has ended, so a refused body that ran late would also show.
    EXPECT_FALSE(secondRan.load());
}

// A stale cancel request is cleared when a job starts. A request made during the job reaches a
// body that polls the flag, and nothing clears it at the job's end.
TEST(BackgroundJobs, CancelFlagClearedByStartAndSeenByPollingBody)
{
    _break_background_thread = true;   // left over from an earlier cancelled job
    std::atomic<bool> sawAtStart{true};
    std::atomic<bool> started{false};
    std::atomic<bool> stoppedOnCancel{false};
    ASSERT_TRUE(StartBackgroundJob(nullptr, [&] {
        // The body's first step reads the flag, which the start must already have cleared.
        sawAtStart = _break_background_thread.load();
        started = true;
        // A 20-second cap, so the body still ends if the cancel never reaches it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (_break_background_thread.load()) {
                stoppedOnCancel = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }));
    ASSERT_TRUE(WaitWithEvents([&] { return started.load(); }));
    EXPECT_FALSE(sawAtStart.load());
    _break_background_thread = true;
    WaitForIdle();
    EXPECT_TRUE(stoppedOnCancel.load());
    EXPECT_TRUE(_break_background_thread.load()) << "no job clears the cancel flag at its end";
    // Cleared by hand: as just checked, the job's end leaves it set, and the next test would
    // otherwise start with a cancel pending.
    _break_background_thread = false;
}

// The bar's maximum is clamped to 65535 and the position scaled to match. For example, 35000 of
// 70000 gives 35000 * 65535 / 70000 = 32767.5, kept as 32767. 1 of 200000 gives 0, yet the bar
// still shows because the real position is not 0. INT_MAX of INT_MAX must give 65535, a product
// that would not fit in an int.
TEST(ProgressServices, MaximumIsA16BitCountClampedWithThePositionScaled)
{
    struct Case {
        const char* name;
        int max;
        int pos;
        int barMax;
        int barPos;
        bool shown;
    };
    const Case cases[] = {
        {"largest 16-bit maximum", 65535, 40000, 65535, 40000, true},
        {"half of a larger dossier", 70000, 35000, 65535, 32767, true},
        {"end of a larger dossier", 70000, 70000, 65535, 65535, true},
        {"first element of a huge dossier", 200000, 1, 65535, 0, true},   // not 0, so the bar shows
        {"int maximum", INT_MAX, INT_MAX, 65535, 65535, true},
        {"position 0", 70000, 0, 65535, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServices services;
        // Checked straight after start as well, so the clamp applies before any step.
        ProgressStart(c.max, L"Перестройка каталога...");
        {
            std::lock_guard lock(services.mutex);
            EXPECT_EQ(services.progressMax, c.barMax);
        }
        ProgressStep(c.pos, c.max);
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.progressMax, c.barMax);
        EXPECT_EQ(services.progressPos, c.barPos);
        EXPECT_EQ(services.progressVisible, c.shown);
    }
}

// A call made from a job through RunOnWindowThread must run on the application's thread, and
// return only after the function has finished.
TEST(WindowThread, JobCallRunsOnWindowThreadAndWaits)
{
    QThread* const windowThread = QCoreApplication::instance()->thread();
    std::atomic<bool> ranOnWindowThread{false};
    std::atomic<bool> doneBeforeReturn{false};
    std::atomic<bool> jobThreadWasWindowThread{true};
    ASSERT_TRUE(StartBackgroundJob(nullptr, [&] {
        jobThreadWasWindowThread = IsWindowThread();
        // A plain bool, read after RunOnWindowThread returns, so true shows only if the call
        // waited for the function to finish.
        bool done = false;
        RunOnWindowThread([&] {
            ranOnWindowThread = QThread::currentThread() == windowThread && IsWindowThread();
            // The sleep makes an early return visible: a caller that did not wait would read done
            // as false.
            QThread::msleep(20);   // the caller must still be waiting after this
            done = true;
        });
        doneBeforeReturn = done;
    }));
    WaitForIdle();
    EXPECT_FALSE(jobThreadWasWindowThread.load());
    EXPECT_TRUE(ranOnWindowThread.load());
    EXPECT_TRUE(doneBeforeReturn.load());
}

// An exception thrown by the function on the window thread must come back out of RunOnWindowThread
// in the job, with its type and message intact.
TEST(WindowThread, ExceptionOnWindowThreadReachesTheCallingJob)
{
    std::atomic<bool> caught{false};
    ASSERT_TRUE(StartBackgroundJob(nullptr, [&] {
        try {
            RunOnWindowThread([] { throw std::runtime_error("widget gone"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "widget gone";
        }
    }));
    WaitForIdle();
    EXPECT_TRUE(caught.load());
}

// Called on the window thread itself, the function must run before the call returns. The test
// turns no events, so a queued function would leave ran false.
TEST(WindowThread, OnWindowThreadRunsAtOnce)
{
    bool ran = false;
    RunOnWindowThread([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(IsWindowThread());
}

}   // namespace

// A job's texts are held for their burst, but whatever the window does for the job finds them in
// the log: a call it waits for, and a command it posts.
TEST(BackgroundJobs, TheWindowFindsTheJobsTextsInTheLogWhenItActsForTheJob)
{
    // Reads the whole log file again on each call, so it sees everything written up to that
    // moment.
    auto logHas = [](const char* text) {
        std::ifstream in(WideToUtf8(GetTempFolder() + L"Velmora_Log.txt"), std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return log.find(text) != std::string::npos;
    };
    bool seenByCall = false, seenByCommand = false, commandCame = false;
    // Plain bools are enough here: the receiver and the function given to RunOnWindowThread run on
    // the window thread, which is this test's thread.
    CommandReceiver receiver([&](int) {
        seenByCommand = logHas("job: before the command\n");
        commandCame = true;
    });
    ASSERT_TRUE(StartBackgroundJob(nullptr,
                                   [&] {
                                       TraceText("job: before the call\n");
                                       // Inside a call the job waits for, the text traced just
                                       // before must already be in the file.
                                       RunOnWindowThread([&] { seenByCall = logHas("job: before the call\n"); });
                                       TraceText("job: before the command\n");
                                       // Posted right after the second text, so the receiver
                                       // checks that this text is in the log when the command
                                       // arrives.
                                       PostCommandTo(&receiver, 7);
                                   },
                                   {}));
    // Waits for both the command and the end of the job, so the two checks below read final
    // values.
    ASSERT_TRUE(WaitWithEvents([&] { return commandCame && !_background_thread_active.load(); }));
    EXPECT_TRUE(seenByCall);
    EXPECT_TRUE(seenByCommand);
}
