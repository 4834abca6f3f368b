// Crash reports: every case runs in a forked child that plays the window thread, in a folder of
// its own (the files go to the current directory); the parent reads what the child left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CrashHandler.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/DebugOutput.h"
#include "platform/TempFolder.h"

namespace crashtest {

// Faults the sanitizers would otherwise report themselves.
__attribute__((noinline, no_sanitize("address", "undefined"))) int NullRead(volatile int* p) { return *p; }
__attribute__((noinline, no_sanitize("address", "undefined"))) int DivideBy(int d)
{
    // Volatile makes the division read the divisor at run time, so the compiler cannot fold 100 /
    // 0 away and the division instruction really runs; the FaultCase table expects this to end the
    // child with SIGFPE.
    volatile int divisor = d;
    return 100 / divisor;
}
// __builtin_trap emits a trapping instruction; the FaultCase table expects it to end the child
// with SIGILL.
__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }

// Each level adds keep after the call returns, so the recursive call is not in tail position and
// every level keeps its own frame. Recurse(70) leaves 71 Recurse frames under NullRead, more than
// the report lists.
__attribute__((noinline)) int Recurse(int depth)
{
    volatile int keep = depth;
    if (depth == 0)
        return NullRead(nullptr);
    return Recurse(depth - 1) + keep;
}

// Runs until the stack is gone; the handler then works on its own stack.
__attribute__((noinline)) int Overflow(int depth)
{
    // The 1 KiB volatile buffer makes each frame large, so the stack runs out after few calls.
    // pad[0] is read after the recursive call returns, so no call is in tail position. depth
    // starts at 0 and only grows.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return depth < 0 ? 0 : Overflow(depth + 1) + pad[0];
}

}   // namespace crashtest

namespace {

namespace fs = std::filesystem;

// status holds the raw waitpid status. finished is false only when RunChild killed a hung child,
// and both predicates then return false, so the asserts on them fail.
struct ChildResult {
    int status = 0;
    bool finished = false;
    bool KilledBy(int signal) const { return finished && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
    bool ExitedCleanly() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// 5 March 2025, 9:07:03 local time.
std::time_t FixedMoment()
{
    // tm_year counts from 1900 and tm_mon from zero. tm_isdst of -1 lets mktime choose daylight
    // saving itself, so the wall-clock fields come back unchanged in any season.
    std::tm parts{};
    parts.tm_year = 2025 - 1900;
    parts.tm_mon = 2;
    parts.tm_mday = 5;
    parts.tm_hour = 9;
    parts.tm_min = 7;
    parts.tm_sec = 3;
    parts.tm_isdst = -1;
    // The same time_t is given to SetCrashClockForTests and compared with the first field of the
    // dump's process record, so both sides agree on one value.
    return std::mktime(&parts);
}

class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is shared by every test in the process, so each test gets its own crash-N
        // folder. remove_all clears whatever an earlier run of the program left under that same
        // name.
        static int counter = 0;
        dir = fs::path(WideToUtf8(GetTempFolder())) / ("crash-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // Runs body in a forked child inside `dir`; the child ends with _exit(0) when body returns.
    // A child that hangs is killed after a generous bound, and the test then fails.
    ChildResult RunChild(const std::function<void()>& body)
    {
        ChildResult result;
        // The forked child starts with only the calling thread. That is why the report's TID
        // equals the PID when the fault happens in body on that thread.
        const pid_t pid = fork();
        if (pid == 0) {
            // Crash files go to the current directory, so the child moves into the test's folder
            // first. Exit code 90 cannot pass ExitedCleanly or KilledBy, so a failed chdir fails
            // the test.
            if (chdir(dir.c_str()) != 0)
                _exit(90);
            body();
            // _exit skips the exit handlers and static destructors of the test framework copied
            // into the child. It also leaves the copied stdio buffers unflushed, so they are not
            // written a second time.
            _exit(0);
        }
        // Kept so the tests can compare the report's PID and TID lines with the child that wrote
        // them.
        childPid = pid;
        // Polls with WNOHANG every 10 ms until the 60-second deadline. A child that never ends
        // costs about 6000 polls before it is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = waitpid(pid, &result.status, WNOHANG);
            if (done == pid) {
                result.finished = true;
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL, then a blocking waitpid to reap the child. result.finished stays false, so the
        // caller's KilledBy or ExitedCleanly check fails as well.
        kill(pid, SIGKILL);
        waitpid(pid, &result.status, 0);
        ADD_FAILURE() << "child did not end";
        return result;
    }

    // Lists only the top level of dir, by name. A folder created in place of a crash file shows up
    // under that file's name.
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string Bytes(const std::string& name) const
    {
        // A missing file leaves the stream failed, and the result is an empty string.
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The report as lines; fails on a byte-order mark, an odd size or a CR.
    std::vector<std::string> ReportLines(const std::string& name) const
    {
        // The report is UTF-16 little-endian with no byte-order mark. Each pair of bytes forms one
        // code unit, low byte first: bytes 0x41, 0x00 give u'A'.
        const std::string bytes = Bytes(name);
        EXPECT_EQ(bytes.size() % 2, 0u);
        EXPECT_FALSE(bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                     static_cast<unsigned char>(bytes[1]) == 0xFE)
            << "byte-order mark";
        std::u16string units;
        // The i + 1 bound drops a trailing odd byte, which the size check above already reports.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        EXPECT_FALSE(units.empty());
        EXPECT_EQ(units.back(), u'\n');
        EXPECT_EQ(units.find(u'\r'), std::u16string::npos);
        // Each char16_t unit is widened to one wchar_t and then converted to UTF-8 for the string
        // comparisons.
        const std::string text = WideToUtf8(std::wstring(units.begin(), units.end()));
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits at '\n' and keeps empty lines as "" entries, which the tests check at fixed
        // positions. Nothing follows the last newline, because the final unit must be '\n'.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    // fork does not exec, so in the child /proc/self/exe still names this test program. It is the
    // module expected to appear in the report.
    static std::string OwnExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

    fs::path dir;
    pid_t childPid = 0;
};

// The names come from the crash clock. The clock is set to FixedMoment in every child, so the
// names are known in advance.
const char* const kDumpName = "crash_20250305_090703.dmp";
const char* const kReportName = "crash_20250305_090703.dmp.log";

// Exit code 91 marks a failed install. It satisfies neither KilledBy nor ExitedCleanly, so the
// test fails there instead of at a later check.
void InstallAtFixedMoment()
{
    SetCrashClockForTests(FixedMoment());
    if (!InstallCrashHandlers())
        _exit(91);
}

// type is the record's numeric tag, and payload holds the record's bytes after its 16-byte header.
struct DumpRecord {
    std::uint32_t type;
    std::string payload;
};

// Layout as checked here: an 8-byte magic, a 4-byte version, a 4-byte machine, then records. Each
// record has a 4-byte type, 4 zero bytes, an 8-byte size and a payload. A 56-byte file holds a
// single record of 56 − 16 − 16 = 24 bytes, and at ends at exactly 56.
std::vector<DumpRecord> ParseDump(const std::string& bytes)
{
    std::vector<DumpRecord> records;
    EXPECT_GE(bytes.size(), 16u);
    if (bytes.size() < 16)
        return records;
    EXPECT_EQ(bytes.substr(0, 8), "VELMDUMP");
    std::uint32_t version = 0, machine = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    std::memcpy(&machine, bytes.data() + 12, 4);
    EXPECT_EQ(version, kCrashDumpVersion);
    EXPECT_EQ(machine, 62u);   // x86-64
    std::size_t at = 16;
    while (at + 16 <= bytes.size()) {
        std::uint32_t type = 0, zero = 1;
        std::uint64_t size = 0;
        std::memcpy(&type, bytes.data() + at, 4);
        std::memcpy(&zero, bytes.data() + at + 4, 4);
        std::memcpy(&size, bytes.data() + at + 8, 8);
        EXPECT_EQ(zero, 0u);
        at += 16;
        // The size is compared with the bytes left rather than computing at + size, so a huge size
        // cannot wrap around and pass the check.
        EXPECT_LE(size, bytes.size() - at) << "record " << type << " runs past the end";
        if (size > bytes.size() - at)
            break;
        records.push_back({type, bytes.substr(at, size)});
        at += size;
    }
    // Catches trailing bytes too short to form a record header, which the loop above stops at
    // without reading.
    EXPECT_EQ(at, bytes.size());
    return records;
}

// An offset past the end leaves a zero-initialised value, so a short payload fails the comparison
// instead of reading past the string.
template <typename T>
T Read(const std::string& payload, std::size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= payload.size())
        std::memcpy(&value, payload.data() + offset, sizeof(T));
    return value;
}

// Base 16 accepts both the uppercase address line and the lowercase frame addresses.
std::uint64_t ParseHex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Frame line: two spaces, a decimal index, a colon, the symbol, then a lowercase hex address in
// brackets. regex_match must cover the whole line.
const std::regex kFrameLine(R"(  (\d+): (.+) \[0x([0-9a-f]+)\])");

// The fault on the child's main thread must still kill it with SIGSEGV after both files are
// written. The report, the dump and the shared log are then checked field by field.
TEST_F(CrashHandlerTest, NullReadOnWindowThreadLeavesDumpAndReport)
{
    const ChildResult child = RunChild([] {
        InstallAtFixedMoment();
        crashtest::NullRead(nullptr);
    });
    ASSERT_TRUE(child.KilledBy(SIGSEGV)) << "status " << child.status;
    ASSERT_EQ(Files(), (std::set<std::string>{kDumpName, kReportName}));

    const std::vector<std::string> lines = ReportLines(kReportName);
    // 17 lines is the least a full report can have: 13 header lines, one frame, the empty line,
    // the module heading and one module.
    ASSERT_GE(lines.size(), 17u);
    const std::string pid = std::to_string(childPid);
    EXPECT_EQ(lines[0], "=== CRASH REPORT ===");
    // The time fields are written without leading zeros.
    EXPECT_EQ(lines[1], "Time: 2025-3-5 9:7:3");
    EXPECT_EQ(lines[2], "PID: " + pid);
    EXPECT_EQ(lines[3], "TID: " + pid);   // the child's only thread
    EXPECT_EQ(lines[4], "Context: SEH");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "EXCEPTION:");
    EXPECT_EQ(lines[7], "  Code: 0xc0000005");
    std::smatch address;
    ASSERT_TRUE(std::regex_match(lines[8], address, std::regex("  Address: 0x([0-9A-F]{16})"))) << lines[8];
    const std::uint64_t pc = ParseHex(address[1]);
    EXPECT_EQ(lines[9], "  Flags: 0x1");
    EXPECT_EQ(lines[10], "  Module: " + OwnExecutable());
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "STACK TRACE:");

    // Frames run until the first empty line, with strictly increasing indexes. The first frame's
    // address must equal the exception address.
    std::size_t at = 13;
    std::vector<std::string> symbols;
    int lastIndex = -1;
    std::uint64_t firstPc = 0;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        std::smatch frame;
        ASSERT_TRUE(std::regex_match(lines[at], frame, kFrameLine)) << lines[at];
        const int index = std::stoi(frame[1]);
        EXPECT_GT(index, lastIndex);
        if (lastIndex < 0)
            firstPc = ParseHex(frame[3]);
        lastIndex = index;
        symbols.push_back(frame[2]);
    }
    ASSERT_FALSE(symbols.empty());
    EXPECT_EQ(firstPc, pc) << "frame 0 is the faulting instruction";
    EXPECT_EQ(symbols[0], "crashtest::NullRead(int volatile*)");
    // The test body's frame is named by the framework's generated class for this test, which
    // contains the test name.
    bool sawTest = false;
    for (const std::string& symbol : symbols)
        sawTest = sawTest || symbol.find("NullReadOnWindowThreadLeavesDumpAndReport") != std::string::npos;
    EXPECT_TRUE(sawTest) << "the test body's frame is named";

    // at now sits on the empty line that ends the frames; the module heading follows it.
    ASSERT_LT(at + 1, lines.size());
    EXPECT_EQ(lines[at], "");
    EXPECT_EQ(lines[at + 1], "LOADED MODULES:");
    std::set<std::string> modules;
    bool sawLibc = false;
    // Every remaining line must be an absolute module path, and each may appear only once.
    for (std::size_t i = at + 2; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("  /", 0), 0u) << lines[i];
        EXPECT_TRUE(modules.insert(lines[i].substr(2)).second) << "listed twice: " << lines[i];
        sawLibc = sawLibc || lines[i].find("/libc.so") != std::string::npos;
    }
    EXPECT_TRUE(modules.count(OwnExecutable()));
    EXPECT_TRUE(sawLibc);

    // The dump: what a post-mortem needs.
    std::map<std::uint32_t, std::string> records;
    // Records are keyed by type, so a later record of the same type replaces an earlier one.
    for (const DumpRecord& record : ParseDump(Bytes(kDumpName)))
        records[record.type] = record.payload;
    for (std::uint32_t type : {kDumpProcess, kDumpException, kDumpRegisters, kDumpStack, kDumpFrames, kDumpMaps})
        ASSERT_TRUE(records.count(type)) << "record " << type;
    const std::string& process = records[kDumpProcess];
    // The process record as read here holds the time as u64 at 0, the PID as u32 at 16, the TID as
    // u32 at 20, and the context as UTF-16 from 24 to the end.
    EXPECT_EQ(Read<std::uint64_t>(process, 0), static_cast<std::uint64_t>(FixedMoment()));
    EXPECT_EQ(Read<std::uint32_t>(process, 16), static_cast<std::uint32_t>(childPid));
    // The explicit length of 6 keeps the embedded NUL bytes of the UTF-16 text, which a plain
    // literal would stop at.
    EXPECT_EQ(process.substr(24), std::string("S\0E\0H\0", 6));
    const std::string& exception = records[kDumpException];
    // The exception record holds the code at 0, the signal at 8, the faulting data address at 16
    // and the instruction address at 24.
    EXPECT_EQ(Read<std::uint32_t>(exception, 0), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(Read<std::uint32_t>(exception, 8), static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(Read<std::uint64_t>(exception, 16), 0u) << "the faulting address is null";
    EXPECT_EQ(Read<std::uint64_t>(exception, 24), pc);
    const std::string& registers = records[kDumpRegisters];
    // One u64 for each of the 23 general registers in the x86-64 ucontext, indexed by REG_RIP and
    // REG_RSP.
    ASSERT_EQ(registers.size(), 23u * 8);
    EXPECT_EQ(Read<std::uint64_t>(registers, REG_RIP * 8), pc);
    const std::uint64_t sp = Read<std::uint64_t>(registers, REG_RSP * 8);
    const std::string& stack = records[kDumpStack];
    // The stack record starts with the address of its first saved byte, followed by the bytes
    // themselves. The saved range must hold the stack pointer and more than 64 bytes above it.
    const std::uint64_t stackFirst = Read<std::uint64_t>(stack, 0);
    EXPECT_LE(stackFirst, sp);
    EXPECT_GT(stackFirst + (stack.size() - 8), sp + 64) << "the stack above the pointer is there";
    // The frames record begins with the faulting instruction's address.
    EXPECT_EQ(Read<std::uint64_t>(records[kDumpFrames], 0), pc);
    EXPECT_NE(records[kDumpMaps].find(OwnExecutable()), std::string::npos);

    // Traced after the files were written.
    std::ifstream logFile(fs::path(WideToUtf8(GetTempFolder())) / "Velmora_Log.txt", std::ios::binary);
    // The log lives in the temp folder rather than dir, so the forked children append to the same
    // file the parent reads here.
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[SEH] Translating: 0xC0000005\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("[DUMP] Created: ") + kDumpName), std::string::npos);
    EXPECT_NE(log.find(std::string("[DUMP] Log: ") + kReportName), std::string::npos);
}

// A fault on a worker thread (MuPDF parses untrusted files there) writes the same two files,
// names the worker in the report, and ends the program with the fault's signal; so does a second
// fault on another thread while the first one's files are being written.
TEST_F(CrashHandlerTest, FaultOnAWorkerThreadWritesBothFilesAndEnds)
{
    // faulting is the number of worker threads that hit the null read at once.
    struct Case {
        const char* name;
        int faulting;
    };
    for (const Case& c : {Case{"one worker", 1}, Case{"two workers at once", 2}}) {
        SCOPED_TRACE(c.name);
        // Both cases use the same fixture folder and the same fixed file names, so it is emptied
        // before each case.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const int faulting = c.faulting;
        const ChildResult child = RunChild([faulting] {
            InstallAtFixedMoment();
            std::vector<std::thread> workers;
            for (int i = 0; i < faulting; ++i)
                workers.emplace_back([] { crashtest::NullRead(nullptr); });
            // The join is not expected to return, since the first fault ends the whole child.
            for (std::thread& worker : workers)
                worker.join();
            // Reached only when the fault did not end the program.
            _exit(0);
        });
        ASSERT_TRUE(child.KilledBy(SIGSEGV)) << "status " << child.status;
        ASSERT_EQ(Files(), (std::set<std::string>{kDumpName, kReportName}));
        const std::vector<std::string> lines = ReportLines(kReportName);
        ASSERT_GE(lines.size(), 14u);
        EXPECT_EQ(lines[2], "PID: " + std::to_string(childPid));
        ASSERT_EQ(lines[3].rfind("TID: ", 0), 0u);
        // The worker's thread id differs from the process id, which only the main thread shares.
        EXPECT_NE(lines[3], "TID: " + std::to_string(childPid)) << "the worker, not the main thread";
        EXPECT_EQ(lines[4], "Context: SEH");
        EXPECT_EQ(lines[7], "  Code: 0xc0000005");
        EXPECT_EQ(lines[12], "STACK TRACE:");
        std::smatch frame;
        ASSERT_TRUE(std::regex_match(lines[13], frame, kFrameLine)) << lines[13];
        EXPECT_EQ(frame[2], "crashtest::NullRead(int volatile*)");
        std::map<std::uint32_t, std::string> records;
        for (const DumpRecord& record : ParseDump(Bytes(kDumpName)))
            records[record.type] = record.payload;
        ASSERT_TRUE(records.count(kDumpProcess));
        // The TID in the dump's process record, at offset 20, must match the TID line of the
        // report.
        EXPECT_EQ(Read<std::uint32_t>(records[kDumpProcess], 20), std::stoul(lines[3].substr(5)));
    }
}

// Recurse(70) nests deeper than the trace goes, so the report lists exactly 50 frames, indexed 0
// to 49. Frame 0 is NullRead, so only frames from 1 on are checked as Recurse.
TEST_F(CrashHandlerTest, DeepStackListsFramesZeroToFortyNine)
{
    const ChildResult child = RunChild([] {
        InstallAtFixedMoment();
        crashtest::Recurse(70);
    });
    ASSERT_TRUE(child.KilledBy(SIGSEGV)) << "status " << child.status;
    const std::vector<std::string> lines = ReportLines(kReportName);
    std::vector<int> indexes;
    for (const std::string& line : lines) {
        std::smatch frame;
        if (!std::regex_match(line, frame, kFrameLine))
            continue;
        indexes.push_back(std::stoi(frame[1]));
        if (indexes.back() >= 1) {
            EXPECT_EQ(frame[2], "crashtest::Recurse(int)") << line;
        }
    }
    ASSERT_EQ(indexes.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(indexes[i], i);
}

// fault runs in the child after the handlers are installed. signal is the death the parent
// expects, and codeLine is the report's eighth line.
struct FaultCase {
    const char* name;
    void (*fault)();
    int signal;
    const char* codeLine;
};

class CrashFaultTest : public CrashHandlerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CrashFaultTest, EachFaultSignalWritesItsCode)
{
    const FaultCase& c = GetParam();
    // Capturing c by reference holds in the child, since fork copies the parent's memory and the
    // parameter outlives the call.
    const ChildResult child = RunChild([&c] {
        InstallAtFixedMoment();
        c.fault();
    });
    ASSERT_TRUE(child.KilledBy(c.signal)) << "status " << child.status;
    const std::vector<std::string> lines = ReportLines(kReportName);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[7], c.codeLine);
    // With no exception record, signal stays 0 and the comparison below fails.
    std::uint32_t signal = 0;
    for (const DumpRecord& record : ParseDump(Bytes(kDumpName)))
        if (record.type == kDumpException)
            signal = Read<std::uint32_t>(record.payload, 8);
    EXPECT_EQ(signal, static_cast<std::uint32_t>(c.signal));
}

// The test name suffix comes from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashFaultTest,
    ::testing::Values(FaultCase{"NullRead", [] { crashtest::NullRead(nullptr); }, SIGSEGV, "  Code: 0xc0000005"},
                      FaultCase{"IntegerDivisionByZero", [] { crashtest::DivideBy(0); }, SIGFPE, "  Code: 0xc0000094"},
                      FaultCase{"StackOverflow", [] { crashtest::Overflow(0); }, SIGSEGV, "  Code: 0xc0000005"},
                      FaultCase{"StackOverflowOnAThreadWithItsCrashStack",
                                [] {
                                    // The overflow happens on a new thread that called
                                    // InstallCrashStackForThread first, so the handler must run on
                                    // that thread's own crash stack rather than the main thread's.
                                    std::thread([] {
                                        InstallCrashStackForThread();
                                        crashtest::Overflow(0);
                                    }).join();
                                },
                                SIGSEGV, "  Code: 0xc0000005"},
                      FaultCase{"IllegalInstruction", [] { crashtest::IllegalInstruction(); }, SIGILL,
                                "  Code: 0xc000001d"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// What the entry point writes when an exception reaches the message loop: no exception lines and no
// stack trace, the context line and its empty line followed directly by the module list.
TEST_F(CrashHandlerTest, ReportWithoutExceptionGoesFromContextToModules)
{
    // WriteCrashReport is called directly with null exception pointers and no fault, so the child
    // then returns from body and exits with 0.
    for (const wchar_t* context : {kCrashContextCppException, kCrashContextUnknownException}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const ChildResult child = RunChild([context] {
            SetCrashClockForTests(FixedMoment());
            WriteCrashReport(nullptr, context);
        });
        ASSERT_TRUE(child.ExitedCleanly()) << "status " << child.status;
        ASSERT_EQ(Files(), (std::set<std::string>{kDumpName, kReportName}));
        const std::vector<std::string> lines = ReportLines(kReportName);
        ASSERT_GE(lines.size(), 9u);
        EXPECT_EQ(lines[0], "=== CRASH REPORT ===");
        EXPECT_EQ(lines[1], "Time: 2025-3-5 9:7:3");
        EXPECT_EQ(lines[4], "Context: " + WideToUtf8(context));
        EXPECT_EQ(lines[5], "");
        EXPECT_EQ(lines[6], "");
        EXPECT_EQ(lines[7], "LOADED MODULES:");
        for (std::size_t i = 8; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind("  /", 0), 0u) << lines[i];
        std::set<std::uint32_t> types;
        for (const DumpRecord& record : ParseDump(Bytes(kDumpName)))
            types.insert(record.type);
        // Without exception pointers the dump holds exactly the process, stack and maps records:
        // no exception, registers or frames.
        EXPECT_EQ(types, (std::set<std::uint32_t>{kDumpProcess, kDumpStack, kDumpMaps}));
    }
}

// A fault while the debugger-output lock is held: the files need no lock and are written whole;
// the traces that follow would wait for that lock forever, and the watchdog ends the program.
TEST_F(CrashHandlerTest, FaultHoldingTheTraceLockStillWritesBothFiles)
{
    // The sink faults while DebugOutput is running. The child then ends by SIGALRM from the
    // watchdog, not by SIGSEGV.
    const ChildResult child = RunChild([] {
        InstallAtFixedMoment();
        SetDebugOutputSink([](std::string_view) { crashtest::NullRead(nullptr); });
        DebugOutput("fault inside the sink\n");
    });
    ASSERT_TRUE(child.KilledBy(SIGALRM)) << "status " << child.status;
    const std::vector<std::string> lines = ReportLines(kReportName);
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(lines[4], "Context: SEH");
    EXPECT_EQ(lines[7], "  Code: 0xc0000005");
    EXPECT_EQ(lines[12], "STACK TRACE:");
    EXPECT_TRUE(std::regex_match(lines[13], kFrameLine)) << lines[13];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LOADED MODULES:"), lines.end());
    EXPECT_FALSE(ParseDump(Bytes(kDumpName)).empty());
}

// A file that cannot be created (a folder holds its name) stops the writing silently: after the
// dump, no report; after either, no trace of the names.
TEST_F(CrashHandlerTest, FileThatCannotBeCreatedStopsSilently)
{
    // The log size before each run gives the offset where the child's own additions start.
    const fs::path logPath = fs::path(WideToUtf8(GetTempFolder())) / "Velmora_Log.txt";
    for (const char* blocked : {kDumpName, kReportName}) {
        fs::remove_all(dir);
        // A folder under the crash file's name makes creating that file fail.
        fs::create_directories(dir / blocked);
        std::error_code ec;
        const std::uintmax_t logBefore = fs::exists(logPath) ? fs::file_size(logPath, ec) : 0;
        const ChildResult child = RunChild([] {
            SetCrashClockForTests(FixedMoment());
            WriteCrashReport(nullptr, kCrashContextCppException);
        });
        ASSERT_TRUE(child.ExitedCleanly());
        EXPECT_TRUE(fs::is_directory(dir / blocked));
        // With the dump blocked, only the folder exists. With the report blocked, a real dump sits
        // beside the folder named like the report.
        const bool dumpBlocked = std::string(blocked) == kDumpName;
        const std::set<std::string> expected =
            dumpBlocked ? std::set<std::string>{kDumpName} : std::set<std::string>{kDumpName, kReportName};
        EXPECT_EQ(Files(), expected);
        if (!dumpBlocked) {
            EXPECT_EQ(Bytes(kDumpName).substr(0, 8), "VELMDUMP");
        }
        std::ifstream log(logPath, std::ios::binary);
        // Only the bytes the child appended are read, so earlier [DUMP] traces in the shared log
        // cannot match.
        log.seekg(static_cast<std::streamoff>(logBefore));
        const std::string added((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(added.find("[DUMP]"), std::string::npos) << added;
    }
}

// A crash file that exists is replaced; a symbolic link in its place is not followed.
TEST_F(CrashHandlerTest, ExistingFilesAreReplacedLinksNotFollowed)
{
    // The victim sits outside dir, so it never shows in Files. The link at the dump's name points
    // at it.
    const fs::path victim = dir.parent_path() / (dir.filename().string() + "-victim");
    {
        std::ofstream(victim) << "keep";
    }
    fs::create_symlink(victim, dir / kDumpName);
    {
        std::ofstream(dir / kReportName) << "old report";
    }
    const ChildResult child = RunChild([] {
        InstallAtFixedMoment();
        crashtest::NullRead(nullptr);
    });
    ASSERT_TRUE(child.KilledBy(SIGSEGV));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
    // The dump's name must now be a regular file, while the victim keeps its old content.
    EXPECT_FALSE(fs::is_symlink(dir / kDumpName));
    EXPECT_EQ(Bytes(kDumpName).substr(0, 8), "VELMDUMP");
    EXPECT_EQ(ReportLines(kReportName).at(0), "=== CRASH REPORT ===");
    // Only owner read and write may be set on the new dump.
    EXPECT_EQ(fs::status(dir / kDumpName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The victim lies outside dir, so the next SetUp would not remove it.
    fs::remove(victim);
}

// Nothing but a fault writes a report: not the debugger output, not a signal sent by kill.
struct NoReportCase {
    // body runs in the child after the handlers are installed. endsCleanly says whether the child
    // must exit with 0.
    const char* name;
    void (*body)();
    bool endsCleanly;
};

class CrashNoReportTest : public CrashHandlerTest, public ::testing::WithParamInterface<NoReportCase> {};

TEST_P(CrashNoReportTest, WritesNoReport)
{
    const NoReportCase& c = GetParam();
    const ChildResult child = RunChild([&c] {
        InstallAtFixedMoment();
        c.body();
    });
    // finished is required first, so a hung child is not mistaken for one that died of a signal.
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.ExitedCleanly(), c.endsCleanly) << "status " << child.status;
    EXPECT_TRUE(Files().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashNoReportTest,
                         ::testing::Values(NoReportCase{"DebuggerPrint",
                                                        [] {
                                                            // The variable is set only in the forked child. The
                                                            // body then goes through every debugger-print path,
                                                            // and none may create a file.
                                                            setenv("VELMORA_DEBUG", "1", 1);
                                                            SetDebugOutputSink({});
                                                            DebugOutput("debugger output\n");
                                                            DebugOutputW(L"debugger output, wide\n");
                                                            TraceText("trace\n");
                                                            // Zeroed siginfo and context stand in for the fault
                                                            // data that SehTranslator takes.
                                                            siginfo_t info{};
                                                            ucontext_t context{};
                                                            const ExceptionPointers pointers{SIGSEGV, &info, &context};
                                                            SehTranslator(DBG_PRINTEXCEPTION_C, &pointers);
                                                            SehTranslator(DBG_PRINTEXCEPTION_WIDE_C, &pointers);
                                                        },
                                                        true},
                                           NoReportCase{"SignalSentByKill", [] { kill(getpid(), SIGSEGV); }, false}),
                         [](const ::testing::TestParamInfo<NoReportCase>& info) {
                             // The case name becomes the test name suffix.
                             return std::string(info.param.name);
                         });

}   // namespace
