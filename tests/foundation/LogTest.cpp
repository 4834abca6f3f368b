// The log file and the trace: what the file and the debug channel get, texts held and kept back,
// the lock between threads and processes, and a log place that is not the program's own.
#include "FailingAllocations.h"
#include "TestLogFile.h"
#include "support/SelfChild.h"
#include "platform/DebugOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line == text; });
    return found;
}

constexpr int kWriterTexts = 3000;

}   // namespace

TEST_F(LogFileTest, FirstTextOfRunStartsFileAfresh)
{
    struct Case {
        const char* name;
        bool exists;
        std::string before;
    };
    const Case cases[] = {
        {"no file", false, ""},
        {"old text", true, "\xEF\xBB\xBFold run text that is longer than the new one\n"},
        {"binary junk", true, std::string("\0\xFF\xFE junk", 9)},
        {"empty file", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        if (c.exists)
            WriteFile(logPath, c.before);
        LogText("A");
        LogText("B\n");
        EXPECT_EQ(LogBytes(), "\xEF\xBB\xBF"
                              "AB\n");
    }
}

TEST_F(LogFileTest, TextsAreWrittenAsGivenWithoutBidiControls)
{
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string body;
    };
    const Case cases[] = {
        {"empty first text gives the mark alone", [] { LogTextW(L""); }, ""},
        {"U+202E between two letters", [] { LogTextW(L"a\u202Eb"); }, "ab"},
        {"all five embedding controls", [] { LogTextW(L"\u202Ax\u202By\u202Cz\u202D1\u202E"); }, "xyz1"},
        {"neighbours of the controls stay", [] { LogTextW(L"\u2029\u202F"); }, "\u2029\u202F"},
        {"controls in a narrow text", [] { LogText("\u202A\u0420\u0430\u0437\u0434\u0435\u043B"); },
         "\u0420\u0430\u0437\u0434\u0435\u043B"},
        {"Cyrillic wide", [] { LogTextW(L"\u041F\u0440\u0438\u0432\u0435\u0442\n"); },
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {"Cyrillic narrow", [] { LogText("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"); },
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {"line ends as given", [] { LogText("a\nb\r\nc"); }, "a\nb\r\nc"},
        {"texts run together",
         [] {
             LogText("one");
             LogTextW(L"two");
             LogText("");
             LogText("three\n");
         },
         "onetwothree\n"},
        {"invalid UTF-8 becomes U+FFFD", [] { LogText("x\xFFy"); }, "x\xEF\xBF\xBDy"},
        {"neighbours of the controls stay in a narrow text", [] { LogText("\u2029\u202F\u202A"); }, "\u2029\u202F"},
        {"a control and a broken sequence in one narrow text", [] { LogText("\u202Bx\xE2\x80"); }, "x\xEF\xBF\xBD"},
        {"null texts do nothing",
         [] {
             LogText(nullptr);
             LogTextW(nullptr);
             LogText("z");
         },
         "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        c.write();
        EXPECT_EQ(LogBytes(), "\xEF\xBB\xBF" + c.body);
    }
}

// Texts kept back go out later where the caller puts them, on both channels and in their own
// order; those the caller drops never go out. Other threads write as they come meanwhile.
TEST_F(LogFileTest, KeptBackTextsGoOutInTheirPlaceOrNotAtAll)
{
    LogText("before\n");
    std::string kept;
    KeepBackLogTexts(&kept);
    TraceText("kept 1\n");
    TraceFormatW(L"kept %d\n", 2);
    const std::size_t mark = kept.size();
    TraceFormat("dropped %s\n", "3");
    std::thread([] { LogText("other thread\n"); }).join();
    kept.resize(mark);
    KeepBackLogTexts(nullptr);
    TraceText("direct\n");
    EXPECT_EQ(LogBody(), "before\nother thread\ndirect\n");
    WriteKeptBackLogTexts(kept);
    LogTextW(L"after\n");
    EXPECT_EQ(LogBody(), "before\nother thread\ndirect\nkept 1\nkept 2\nafter\n");
    const std::vector<std::string> debug = Debug();
    const std::vector<std::string> traced(std::find(debug.begin(), debug.end(), "direct\n"), debug.end());
    EXPECT_EQ(traced, (std::vector<std::string>{"direct\n", "kept 1\n", "kept 2\n"}));
}

TEST_F(LogFileTest, LogPathIsAnnouncedOnceBeforeTheFirstWrite)
{
    bool fileExistedAtNotice = true;
    const std::string path = logPath.string();
    SetDebugOutputSink([&](std::string_view text) {
        std::lock_guard<std::mutex> guard(debugMutex);
        if (text == "LOG FILE IS ")
            fileExistedAtNotice = fs::exists(logPath);
        debug.emplace_back(text);
    });
    LogText("first\n");
    LogText("second\n");
    LogTextW(L"third\n");

    const std::vector<std::string> lines = Debug();
    const auto notice = std::find(lines.begin(), lines.end(), "LOG FILE IS ");
    ASSERT_NE(notice, lines.end());
    ASSERT_LE(std::distance(notice, lines.end()), 3);
    EXPECT_EQ(*(notice + 1), path);
    EXPECT_EQ(*(notice + 2), "\n");
    EXPECT_EQ(Matching(lines, "LOG FILE IS ").size(), 1u);
    EXPECT_FALSE(fileExistedAtNotice);
    EXPECT_EQ(LogBody(), "first\nsecond\nthird\n");
}

TEST_F(LogFileTest, FailureIsReportedOncePerRun)
{
    fs::create_directory(logPath);   // the log cannot be opened as a file
    LogText("lost 1\n");
    LogText("lost 2\n");
    EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), 1u);

    ResetLogWriterForTests();   // a new run reports again
    LogText("lost 3\n");
    EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), 2u);
    EXPECT_TRUE(fs::is_directory(logPath));
}

TEST_F(LogFileTest, FailedTruncationIsNotRetriedInTheSameRun)
{
    fs::create_directory(logPath);
    LogText("lost\n");
    fs::remove(logPath);
    LogText("kept\n");
    // The run already tried its truncating open, so this file starts without the mark.
    EXPECT_EQ(LogBytes(), "kept\n");
}

TEST_F(LogFileTest, LinkInPlaceOfTheLogIsNotFollowed)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> link;
    };
    const Case cases[] = {
        {"symbolic link", [&](const fs::path& target) { fs::create_symlink(target, logPath); }},
        {"hard link", [&](const fs::path& target) { fs::create_hard_link(target, logPath); }},
    };
    const fs::path target = logPath.parent_path() / "target.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        const std::size_t noticesBefore = Matching(Debug(), "Cannot write to log file\n").size();
        WriteFile(target, "precious");
        c.link(target);
        LogText("attack\n");
        LogText("attack again\n");

        std::ifstream in(target, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "precious");
        EXPECT_TRUE(fs::exists(fs::symlink_status(logPath)));
        EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), noticesBefore + 1);
        fs::remove(logPath);
        fs::remove(target);
    }
}

TEST_F(LogFileTest, ForeignEntriesInPlaceOfTheLogAreLeftAlone)
{
    struct Case {
        const char* name;
        std::function<bool()> make;   // false: cannot be set up here (kept last)
    };
    const std::string theirs = "\xEF\xBB\xBFtheir text\n";
    const Case cases[] = {
        {"FIFO", [&] { return ::mkfifo(logPath.c_str(), 0600) == 0; }},
        {"another user's file",
         [&] {
             WriteFile(logPath, theirs);
             ::chmod(logPath.c_str(), 0666);
             return ::chown(logPath.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        const std::size_t noticesBefore = Matching(Debug(), "Cannot write to log file\n").size();
        if (!c.make())
            GTEST_SKIP() << c.name << " cannot be set up here";
        LogText("secret\n");
        LogText("secret again\n");
        EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), noticesBefore + 1);
        if (fs::is_regular_file(logPath)) {
            EXPECT_EQ(LogBytes(), theirs);   // neither emptied nor written
        }
    }
    fs::remove(logPath);
}

TEST_F(LogFileTest, UnopenableLockFileLeavesTheInProcessLockAndSaysSoOnce)
{
    // A folder stands where the lock file belongs, as another user's file would.
    const fs::path lockPath = logPath.parent_path() / "Velmora_Log.lock";
    fs::remove_all(lockPath);
    fs::create_directory(lockPath);
    LogText("A");
    LogTextW(L"B\n");
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] { LogText(("thread " + std::to_string(t) + "\n").c_str()); });
    for (std::thread& th : threads)
        th.join();
    fs::remove_all(lockPath);

    const std::string body = LogBody();
    EXPECT_EQ(body.substr(0, 3), "AB\n");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(body.find("\nthread " + std::to_string(t) + "\n"), std::string::npos) << body;
    EXPECT_EQ(body.size(), 3 + kThreads * std::string("thread 0\n").size());
    EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), 1u);
}

TEST_F(LogFileTest, LogIsPrivateToItsUser)
{
    LogText("x");
    struct stat st;
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(LogFileTest, ClosedLockIsOpenedAgainByTheNextText)
{
    LogText("before ");
    CloseLogMutex();
    LogText("[EXIT] Normal shutdown \n");
    EXPECT_EQ(LogBody(), "before [EXIT] Normal shutdown \n");
}

TEST_F(LogFileTest, TextsOfManyThreadsStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kTexts = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kTexts; ++i) {
                const std::string text = "thread " + std::to_string(t) + " text " + std::to_string(i) + "\n";
                LogText(text.c_str());
            }
        });
    for (std::thread& th : threads)
        th.join();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kTexts; ++i)
            expected.insert("thread " + std::to_string(t) + " text " + std::to_string(i));
    std::set<std::string> found;
    std::istringstream in(LogBody());
    for (std::string line; std::getline(in, line);)
        found.insert(line);
    EXPECT_EQ(found, expected);
}

// A writer in a process of its own, started by the test below as this same program (a forked
// copy of a process with threads may find the allocator's locks held). Its first text starts the
// log afresh, as every run's does; then it says it is ready and writes its lines once the
// starting file appears.
VELMORA_CHILD_ENTRY(LogWriterProcessWritesNumberedLines)
{
    const char* folder = std::getenv("VELMORA_LOG_WRITER_FOLDER");
    const char* id = std::getenv("VELMORA_LOG_WRITER_ID");
    ASSERT_TRUE(folder && id);
    setenv("TMPDIR", folder, 1);
    ResetLogWriterForTests();
    LogText("ready\n");
    std::ofstream(fs::path(folder) / (std::string("ready ") + id));
    const fs::path go = fs::path(folder) / "go";
    for (int i = 0; i < 10000 && !fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kWriterTexts; ++i)
        LogText((std::string("process ") + id + " text " + std::to_string(i) + "\n").c_str());
}

TEST_F(LogFileTest, ProcessesWritingAtOnceGiveWholeOrderedLines)
{
    constexpr int kWriters = 2;
    const std::string folder = logPath.parent_path().parent_path().string();   // TMPDIR
    fs::remove(fs::path(folder) / "go");
    for (int c = 0; c < kWriters; ++c)
        fs::remove(fs::path(folder) / ("ready " + std::to_string(c)));
    std::vector<pid_t> writers;
    for (int c = 0; c < kWriters; ++c) {
        const std::string id = std::to_string(c);
        const pid_t pid = selfchild::Start("LogWriterProcessWritesNumberedLines",
                                           {"VELMORA_LOG_WRITER_FOLDER=" + folder, "VELMORA_LOG_WRITER_ID=" + id})
                              .pid;
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    for (int c = 0; c < kWriters; ++c)
        for (int i = 0; i < 30000 && !fs::exists(fs::path(folder) / ("ready " + std::to_string(c))); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteFile(fs::path(folder) / "go", "");   // both start at once
    for (const pid_t pid : writers)
        ASSERT_TRUE(selfchild::Passed(pid));

    std::istringstream in(LogBody());
    std::string line;
    std::vector<int> next(kWriters, 0);
    while (std::getline(in, line)) {
        if (line == "ready")
            continue;
        int process = -1, text = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "process %d text %d%c", &process, &text, &rest), 2) << line;
        ASSERT_TRUE(process >= 0 && process < kWriters) << line;
        EXPECT_EQ(text, next[process]) << line;
        next[process] = text + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kWriterTexts));
}

TEST_F(LogFileTest, LockFileKeepsProcessesApartAndABurstEndsByItself)
{
    LogText("first\n");
    EndLogBurst();
    const fs::path lockPath = logPath.parent_path() / "Velmora_Log.lock";
    // The children only open, lock, write and sleep: nothing that a forked copy of a process with
    // threads could find locked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || log < 0 || ::flock(fd, LOCK_EX) != 0)
            _exit(2);
        (void)!::write(ready[1], "r", 1);
        ::usleep(300000);
        (void)!::write(log, "holder\n", 7);
        ::flock(fd, LOCK_UN);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    LogText("waited\n");   // only once the other process has let go
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(LogBody(), "first\nholder\nwaited\n");

    // The burst that text began lets the other process in without another text.
    const pid_t waiter = fork();
    ASSERT_NE(waiter, -1);
    if (waiter == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < 1000; ++i) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                _exit(0);
            ::usleep(10000);
        }
        _exit(1);
    }
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the burst never let the lock go";
    ::close(ready[0]);
    ::close(ready[1]);
}

// A job's texts are held for the rest of their burst and written together: every one reaches the
// file once, in the order the texts came, whatever thread or process writes in between.
TEST_F(LogFileTest, HeldTextsReachTheFileOnceAndInOrder)
{
    LogText("start\n");
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step >= s; });
    };
    auto next = [&] {
        std::lock_guard lock(mutex);
        ++step;
        changed.notify_all();
    };
    const std::string large(100000, 'L');
    std::thread job([&] {
        HoldLogTextsOnThisThread(true);
        LogText("job 1\n");
        TraceFormatW(L"job %d\n", 2);
        next();   // 1: the window thread writes between
        waitFor(2);
        LogText("job 3\n");
        next();   // 3: a process is forked while the text is held
        waitFor(4);
        LogText(large.c_str());
        LogText("\njob 4\n");
        HoldLogTextsOnThisThread(false);
        next();   // 5
    });
    waitFor(1);
    LogText("window\n");
    next();
    waitFor(3);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        LogText("child\n");
        FlushLog();   // what the parent held is the parent's to write, not written here again
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    next();
    waitFor(5);
    job.join();
    // Holding ended: nothing waits any more. (The long text is shown as its length.)
    auto shown = [&large](std::string text) {
        for (std::size_t at; (at = text.find(large)) != std::string::npos;)
            text.replace(at, large.size(), "<" + std::to_string(large.size()) + " x L>");
        return text;
    };
    EXPECT_EQ(shown(LogBody()), shown("start\njob 1\njob 2\nwindow\njob 3\nchild\n" + large + "\njob 4\n"));

    // Without a flush, a held text is there once its burst is over.
    std::thread([] {
        HoldLogTextsOnThisThread(true);
        LogText("by itself\n");
    }).join();
    bool written = false;
    for (int i = 0; i < 500 && !written; ++i) {
        written = LogBody().find("by itself\n") != std::string::npos;
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written) << "a held text stayed held";
}

TEST_F(LogFileTest, EveryBurstChecksTheFileAgain)
{
    // The writer keeps the log open between texts: what took its place since the last burst is
    // found by the next burst's checks, and left alone.
    const fs::path other = logPath.parent_path() / "other.txt";
    struct Case {
        const char* name;
        std::function<bool()> replace;   // false: cannot be set up here
        fs::path untouched;              // a file whose content must stay as the case left it
    };
    const Case cases[] = {
        {"symbolic link in place of the log",
         [&] {
             fs::remove(logPath);
             WriteFile(other, "precious");
             fs::create_symlink(other, logPath);
             return true;
         },
         other},
        {"the log hard-linked elsewhere",
         [&] {
             fs::create_hard_link(logPath, other);
             return true;
         },
         other},
        {"the log given to another user",
         [&] { return ::chown(logPath.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0; }, logPath},
        {"another user's file in place of the log",
         [&] {
             fs::remove(logPath);
             WriteFile(logPath, "theirs");
             return ::chown(logPath.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;
         },
         logPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        fs::remove(other);
        LogText("mine\n");
        EndLogBurst();
        if (!c.replace())
            GTEST_SKIP() << c.name << " cannot be set up here";
        const std::size_t noticesBefore = Matching(Debug(), "Cannot write to log file\n").size();
        std::ifstream before(c.untouched, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
        LogText("secret\n");
        LogText("secret again\n");
        std::ifstream after(c.untouched, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), content);
        EXPECT_EQ(Matching(Debug(), "Cannot write to log file\n").size(), noticesBefore + 1);
    }
    fs::remove(logPath);
    fs::remove(other);
}

// Traces: the formatted text goes to the debug output and to the log.

TEST_F(LogFileTest, TraceFormatsTextOrFallsBackToTheFormat)
{
    const std::string fits(4095, 'f');
    const std::string tooLong(4096, 'g');
    const std::wstring wideFits(4095, L'w');
    const std::wstring wideTooLong(4096, L'w');
    struct Case {
        const char* name;
        std::function<bool()> trace;
        bool result;
        std::string logged;
    };
    const Case cases[] = {
        {"int", [] { return TraceFormatInt("WritePrivateProfileStruct error number %d\n", 5); }, true,
         "WritePrivateProfileStruct error number 5\n"},
        {"4095 characters fit", [&] { return TraceFormatStr("%s", fits.c_str()); }, true, fits},
        {"4096 characters do not", [&] { return TraceFormatStr("[%s]\n", tooLong.c_str()); }, false, "[%s]\n"},
        {"over-long by width", [] { return TraceFormatInt("%5000d|\n", 1); }, false, "%5000d|\n"},
        {"wide 4095 fit", [&] { return TraceFormatWStr(L"%s", wideFits.c_str()); }, true, std::string(4095, 'w')},
        {"wide 4096 do not", [&] { return TraceFormatWStr(L"%s!", wideFits.c_str()); }, false, "%s!"},
        {"wide too long", [&] { return TraceFormatWStr(L"%s", wideTooLong.c_str()); }, false, "%s"},
        {"malformed format", [] { return TraceFormatInt("bad %y here %d\n", 3); }, false, "bad %y here %d\n"},
        {"two ints", [] { return TraceFormatInt2("%d/%d\n", -1, 2); }, true, "-1/2\n"},
        {"two sizes", [] { return TraceFormat("%llu %zu\n", 1ull << 40, std::size_t{7}); }, true, "1099511627776 7\n"},
        {"size", [] { return TraceFormatStr("size=%llu\n", std::uint64_t{123456789012}); }, true,
         "size=123456789012\n"},
        {"narrow %s and %S", [] { return TraceFormat(" %s=%S", "name", L"\u0437\u043D\u0430\u0447"); }, true,
         " name=\xD0\xB7\xD0\xBD\xD0\xB0\xD1\x87"},
        {"wide %s and %S", [] { return TraceFormatW(L" %s=%S", L"\u0438\u043C\u044F", "value"); }, true,
         " \xD0\xB8\xD0\xBC\xD1\x8F=value"},
        {"wide int", [] { return TraceFormatW(L"n=%d\n", -7); }, true, "n=-7\n"},
        {"wide size", [] { return TraceFormatW(L"size=%llu\n", std::uint64_t{1} << 40); }, true,
         "size=1099511627776\n"},
        {"wide two strings and int", [] { return TraceFormatWStr2Int(L"%s|%s|%d", L"a", L"b", 3); }, true, "a|b|3"},
        {"wide two strings", [] { return TraceFormatW(L"%s+%s", L"x", L"y"); }, true, "x+y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        EXPECT_EQ(c.trace(), c.result);
        EXPECT_EQ(LogBody(), c.logged);
    }
}

const wchar_t* TestProjectFolder() { return L"/home/user/\u041F\u0440\u043E\u0435\u043A\u0442/"; }

TEST_F(LogFileTest, FixedFormatMembers)
{
    struct Case {
        const char* name;
        std::function<bool()> trace;
        std::string logged;
    };
    const std::string folder = "/home/user/\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82/";
    const Case cases[] = {
        {"drop point", [] { return TraceDragQueryPoint(10, 20); }, "DragQueryPoint => 10, 20"},
        {"raster arguments", [] { return TraceRasterAsyncArgs(L"a.pdf", L"a_1.bmp", 2); }, "a.pdf, a_1.bmp 2\n"},
        {"import folder", [] { return TraceImportProjectFolder(18); }, "_ProjectFolder = " + folder + " len=18\n"},
        {"picked date", [] { return TracePickedDate(2024, 3, 5); }, "2024-3-5\n"},
        {"text too long", [] { return TraceTextTooLong(16, 20); }, "TEXT TO LONG! maxLen=16 size_needed=20\n"},
        {"exception code", [] { return TraceSehTranslating(0xC0000005u); }, "[SEH] Translating: 0xC0000005\n"},
        {"small exception code", [] { return TraceSehTranslating(0x1Fu); }, "[SEH] Translating: 0x0000001F\n"},
        {"submission type", [] { return TraceWrongSubmissionType(9); }, "Type of submission is wrong (9)\n"},
    };
    SetTraceProjectFolderSource(&TestProjectFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogWriterForTests();
        fs::remove(logPath);
        EXPECT_TRUE(c.trace());
        EXPECT_EQ(LogBody(), c.logged);
    }
    SetTraceProjectFolderSource(nullptr);
    ResetLogWriterForTests();
    fs::remove(logPath);
    EXPECT_TRUE(TraceImportProjectFolder(0));
    EXPECT_EQ(LogBody(), "_ProjectFolder =  len=0\n");
}

TEST_F(LogFileTest, TraceSendsTheSameTextToTheDebugOutput)
{
    EXPECT_TRUE(TraceText("plain %d text\n"));
    EXPECT_TRUE(TraceText(nullptr));
    EXPECT_TRUE(TraceFormatW(L"wide \u0444 %d\n", 4));
    EXPECT_FALSE(TraceFormat("%q\n"));

    const std::vector<std::string> lines = Debug();
    for (const char* text : {"plain %d text\n", "wide \xD1\x84 4\n", "%q\n"})
        EXPECT_EQ(Matching(lines, text).size(), 1u) << text;
    EXPECT_EQ(LogBody(), "plain %d text\nwide \xD1\x84 4\n%q\n");
}

TEST_F(LogFileTest, TracingNeverThrowsAtItsCaller)
{
    // A debug output that fails: the texts still reach the log.
    SetDebugOutputSink([](std::string_view) { throw std::runtime_error("debugger gone"); });
    bool threw = false;
    try {
        EXPECT_TRUE(TraceFormatInt("n=%d\n", 5));
        EXPECT_TRUE(TraceText("plain\n"));
        EXPECT_TRUE(TraceFormatW(L"w=%S\n", "x"));
        DebugOutputW(L"direct\n");
    } catch (...) {
        threw = true;
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(LogBody(), "n=5\nplain\nw=x\n");

    // Memory runs out inside a conversion, the debug output and the log writer.
    SetDebugOutputSink([this](std::string_view text) {
        std::lock_guard<std::mutex> guard(debugMutex);
        debug.emplace_back(text);
    });
    // Each case begins a burst of its own, as on a busy machine where the last one has ended.
    const std::string longNarrow(100, 'n');
    const std::wstring longWide(100, L'w');
    const std::wstring longerWide(600, L'v');
    struct Case {
        const char* name;
        std::function<bool()> trace;
    };
    const Case cases[] = {
        {"%S in a wide format", [&] { return TraceFormatW(L"[%S]\n", longNarrow.c_str()); }},
        {"%S in a narrow format", [&] { return TraceFormat("[%S]\n", longWide.c_str()); }},
        {"int", [] { return TraceFormatInt("n=%d\n", 6); }},
        {"text", [] { return TraceText("lost\n"); }},
        {"wide text",
         [&] {
             LogTextW(longWide.c_str());
             return true;
         }},
        {"wide text longer than a trace line",
         [&] {
             LogTextW(longerWide.c_str());
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        threw = false;
        EndLogBurst();
        {
            FailingAllocations failing;
            try {
                c.trace();
            } catch (...) {
                threw = true;
            }
        }
        EXPECT_FALSE(threw);
    }
    // The writer is whole afterwards: the next traces are written as usual.
    EXPECT_TRUE(TraceFormatW(L"[%S]\n", "after"));
    EXPECT_TRUE(TraceFormatInt("n=%d\n", 7));
    // What memory did not allow is lost whole, never half written; a narrow text that needs no
    // conversion is written all the same (a format that could not be filled, as it stands), and
    // so is a wide text short enough to be converted without memory of its own.
    EXPECT_EQ(LogBody(), "n=5\nplain\nw=x\n[%S]\n[%S]\nn=6\nlost\n" + std::string(100, 'w') + "[after]\nn=7\n");
}

// Exit codes of the child below.
enum : int { kHandlerLogged = 0, kNoFault = 1, kCannotSetUp = 2 };

void TraceFromCrashHandler(int)
{
    LogText("[SEH] handler\n");
    _exit(kHandlerLogged);
}

TEST_F(LogFileTest, FaultWhileReadingTheTextLeavesNoLockHeld)
{
    // The crash handler traces from the signal of a fault; when the fault comes
    // while the writer reads the caller's text, its trace must still get through.
    LogText("before\n");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A text that runs, without terminator, into a page that cannot be read.
        const long page = sysconf(_SC_PAGESIZE);
        void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED || mprotect(static_cast<char*>(memory) + page, page, PROT_NONE) != 0)
            _exit(kCannotSetUp);
        wchar_t* text = reinterpret_cast<wchar_t*>(static_cast<char*>(memory) + page) - 4;
        std::fill(text, text + 4, L'x');
        struct sigaction action {};
        action.sa_handler = &TraceFromCrashHandler;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGSEGV, &action, nullptr) != 0 || sigaction(SIGBUS, &action, nullptr) != 0)
            _exit(kCannotSetUp);
        LogTextW(text);
        _exit(kNoFault);
    }
    int status = 0;
    pid_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the handler's trace waits for a lock that the faulting text holds";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kHandlerLogged);
    EXPECT_EQ(LogBody(), "before\n[SEH] handler\n");
}

TEST_F(LogFileTest, ErrorsAndWarningsOfAHoldingThreadSurviveAKillRightAfter)
{
    // A job holds its texts for a burst; a process killed within it must still leave the lines
    // that said what went wrong, with the held lines before them.
    const char* alarms[] = {"ERROR! cannot open\n", "[ERROR] C++ exception: bad\n", "[ERROR!] path\n",
                            "WARNING! cannot remove\n", "AddDoc EXCETION! out of memory\n"};
    for (const char* alarm : alarms) {
        SCOPED_TRACE(alarm);
        LogText("parent\n");
        EndLogBurst();
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            HoldLogTextsOnThisThread(true);
            LogText("job trace\n");
            LogText(alarm);
            ::raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string body = LogBody();
        EXPECT_NE(body.find(std::string("job trace\n") + alarm), std::string::npos) << body;
    }
}

TEST_F(LogFileTest, SwappedTemporaryFolderDoesNotTakeTheLogElsewhere)
{
    // A temporary folder in a place others may write into: its private folder is swapped for a
    // link to another user's folder in the middle of the run.
    const char* old = std::getenv("TMPDIR");
    const std::string oldTmpDir = old ? old : "";
    const fs::path base = fs::temp_directory_path() / ("log-swap-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    ::chmod(base.c_str(), 0777);
    setenv("TMPDIR", base.c_str(), 1);
    ResetLogWriterForTests();
    const fs::path own = base / ("velmora-" + std::to_string(::geteuid()));
    LogText("before\n");
    EndLogBurst();
    ASSERT_TRUE(fs::exists(own / "Velmora_Log.txt"));

    const fs::path elsewhere = base / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0777);
    (void)!::chown(elsewhere.c_str(), 65534, 65534);
    fs::rename(own, base / "moved");
    fs::create_directory_symlink(elsewhere, own);
    LogText("after\n");
    EndLogBurst();

    EXPECT_TRUE(fs::is_empty(elsewhere)) << "the log followed the link";
    // The log went where the temporary files now go: a private folder of this run.
    const fs::path folder = WidePath(GetTempFolder());
    EXPECT_NE(fs::path(folder).parent_path(), own);
    std::ifstream in(folder / "Velmora_Log.txt", std::ios::binary);
    const std::string moved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(moved.find("after\n"), std::string::npos) << folder;

    if (old)
        setenv("TMPDIR", oldTmpDir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ResetLogWriterForTests();
    std::error_code ec;
    fs::remove_all(base, ec);
}

TEST(DebugOutputW, ReachesTheChannelAsUtf8)
{
    std::vector<std::string> seen;
    SetDebugOutputSink([&](std::string_view text) { seen.emplace_back(text); });
    DebugOutputW(L"\u0416\n");
    DebugOutputW(nullptr);
    SetDebugOutputSink({});
    EXPECT_EQ(seen, (std::vector<std::string>{"\xD0\x96\n"}));
}
