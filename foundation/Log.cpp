// The log file "Velmora_Log.txt" and the debug trace.
#include "foundation/Log.h"

#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "platform/DebugOutput.h"
#include "platform/SystemLock.h"
#include "platform/WriteAll.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kTraceBuffer = 4096;
const wchar_t kLogFileName[] = L"Velmora_Log.txt";
const wchar_t kLockFileName[] = L"Velmora_Log.lock";

// Writer state. Threads of this process take `mutex`; other processes are
// kept out by the lock file (`lock`, closed until the first text). It is never
// destroyed, so that texts written while the process exits still find it.
//
// The lock file is held for a burst of texts rather than for each one: the first
// text of a burst takes it and checks the log file, the texts after it only write,
// and the burst's releaser gives the lock back kBurst after the burst began. Each
// text is still one write of its own, so that what was written before a crash is
// in the file.
struct WriterState {
    std::mutex mutex;
    SystemLock lock;
    std::wstring folder;       // fixed for the run once known
    std::string folderBytes;   // the folder as the check at each burst asks for it
    std::wstring path;
    std::string pathBytes;   // the path as the checks at each burst ask for it, kept for them
    std::wstring lastWrittenPath;
    bool freshFile = false;
    bool failureReported = false;
    int fd = -1;          // the log, kept open between texts while it stays the file we checked
    bool burst = false;   // the lock file is held and fd checked for the texts until burstEnd
    std::chrono::steady_clock::time_point burstEnd;
    std::condition_variable burstChanged;
    pid_t releaserPid = 0;   // the process whose releaser runs (none in a child after fork)
    std::string held;        // texts of holding threads, written at the latest when the burst ends
};

// Texts held at most: past this they are written at once.
constexpr std::size_t kHeldBytes = std::size_t{64} << 10;

thread_local bool t_holding = false;
thread_local std::string* t_keptBack = nullptr;

// A text kept back: its channel, its length and its bytes.
constexpr char kKeptLog = 'L';
constexpr char kKeptDebug = 'D';

void KeepBack(char channel, std::string_view bytes)
{
    const auto size = static_cast<std::uint32_t>(bytes.size());
    t_keptBack->push_back(channel);
    t_keptBack->append(reinterpret_cast<const char*>(&size), sizeof size);
    t_keptBack->append(bytes);
}

// The narrow texts of the trace on the debug channel; kept back only when the channel is read.
void DebugNarrow(const char* text) noexcept
{
    if (!t_keptBack) {
        DebugOutput(text);
        return;
    }
    if (!DebugOutputActive())
        return;
    try {
        KeepBack(kKeptDebug, text);
    } catch (...) {
    }
}

constexpr std::chrono::milliseconds kBurst{20};

void CloseLogFile(WriterState& w)
{
    if (w.fd >= 0) {
        ::close(w.fd);
        w.fd = -1;
    }
}

const std::string& LogPathUtf8(const WriterState& w) { return w.pathBytes; }

// The open log is still the file at its path, a plain file of ours with its single link:
// removed, renamed away, linked elsewhere or replaced, it is opened (and checked) again.
bool StillTheLog(const WriterState& w)
{
    struct stat open, named;
    return ::fstat(w.fd, &open) == 0 && S_ISREG(open.st_mode) && open.st_uid == ::geteuid() && open.st_nlink == 1 &&
           ::lstat(LogPathUtf8(w).c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

WriterState& TheState()
{
    static WriterState* state = new WriterState;
    return *state;
}

// A child made by fork keeps no thread but the one that forked: it must find the writer's mutex
// free, and the lock file's burst is its parent's, not its own.
void BeforeFork() { TheState().mutex.lock(); }
void AfterForkInParent() { TheState().mutex.unlock(); }
void AfterForkInChild()
{
    WriterState& w = TheState();
    // The parent's releaser may have been waiting on the condition: its copy here counts a waiter
    // that does not exist, and would hold up every notice. A fresh one takes its place (the old
    // one is left as it is, never destroyed).
    new (&w.burstChanged) std::condition_variable;
    // The parent writes what it held; written here too it would be there twice.
    w.held.clear();
    w.burst = false;
    w.releaserPid = 0;
    w.lock.Close();
    w.mutex.unlock();
}

void FlushAtExit() { FlushLog(); }

WriterState& Writer()
{
    static const bool registered =
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0 && std::atexit(FlushAtExit) == 0;
    (void)registered;
    return TheState();
}

std::atomic<const wchar_t* (*)()> g_projectFolderSource{nullptr};

// The folder with its bytes for the check at each burst, taken together: a burst that begins
// while memory runs out still writes the texts that need none.
void SetLogFolder(WriterState& w, std::wstring folder)
{
    std::string bytes = WideToUtf8(folder);
    while (bytes.size() > 1 && bytes.back() == '/')
        bytes.pop_back();
    w.folder = std::move(folder);
    w.folderBytes = std::move(bytes);
}

const std::wstring& LogFolder(WriterState& w)
{
    if (w.folder.empty())
        SetLogFolder(w, GetTempFolder());
    return w.folder;
}

// The temporary folder is checked again at each burst, as every temporary file's folder is: one
// that was swapped for a link or opened to others since is left, and the log moves with the
// temporary files to the private folder that takes its place.
void RecheckLogFolder(WriterState& w)
{
    if (w.folder.empty())
        return;
    // Still a real folder of ours that nobody else may write into (one lstat: a lack of
    // descriptors or memory must not move the log).
    struct stat st;
    if (::lstat(w.folderBytes.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return;
    std::wstring now = GetTempFolder();
    if (now == w.folder)
        return;
    CloseLogFile(w);
    w.lock.Close();
    SetLogFolder(w, std::move(now));
    w.path.clear();
    w.pathBytes.clear();
}

const std::wstring& LogPath(WriterState& w)
{
    if (w.path.empty()) {
        std::wstring path = LogFolder(w) + kLogFileName;
        std::string bytes = WideToUtf8(path);
        w.path = std::move(path);
        w.pathBytes = std::move(bytes);
        DebugOutputW(L"LOG FILE IS ");
        DebugOutputW(w.path.c_str());
        DebugOutputW(L"\n");
    }
    return w.path;
}

bool IsBidiControl(wchar_t c) { return c >= 0x202A && c <= 0x202E; }

// Opens the log never through a symbolic or hard link and only as a plain file
// of our own, so that nobody can point the writer at another file or read along
// in one they prepared (the shared fallback folder allows both). A FIFO in its
// place must not stall the open; the file is emptied only after the checks.
int OpenLog(const std::wstring& path, bool truncate)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = ::open(WideToUtf8(path).c_str(), flags, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (truncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One notice per run, whatever failed.
void ReportFailureOnce(WriterState& w)
{
    if (!w.failureReported) {
        DebugOutput("Cannot write to log file\n");
        w.failureReported = true;
    }
}

// The held texts, as one write, in the file checked for this burst.
void WriteHeld(WriterState& w)
{
    if (w.held.empty())
        return;
    if (w.fd >= 0)
        WriteAll(w.fd, w.held.data(), w.held.size());   // nothing to be done about a failed write
    w.held.clear();
}

void EndBurst(WriterState& w)
{
    WriteHeld(w);
    if (w.burst) {
        w.lock.Unlock();
        w.burst = false;
    }
}

// Gives the lock back when a burst has lasted its time; started once per process.
bool StartReleaser(WriterState& w)
{
    const pid_t self = ::getpid();
    if (w.releaserPid == self)
        return true;
    try {
        // A new thread allocates while it starts (its stack's attributes): a fork at that moment
        // would give the child an allocator lock that nobody there ever gives back. The releaser
        // says when its start is over, and only then is it counted as running.
        std::promise<void> started;
        std::future<void> running = started.get_future();
        std::thread([&w, started = std::move(started)]() mutable {
            started.set_value();
            std::unique_lock<std::mutex> guard(w.mutex);
            for (;;) {
                if (!w.burst)
                    w.burstChanged.wait(guard);
                else if (std::chrono::steady_clock::now() >= w.burstEnd)
                    EndBurst(w);
                else
                    w.burstChanged.wait_until(guard, w.burstEnd);
            }
        }).detach();
        running.wait();
    } catch (...) {
        return false;   // no thread: every text takes and gives back the lock itself
    }
    w.releaserPid = self;
    return true;
}

const wchar_t* ProjectFolder()
{
    const auto source = g_projectFolderSource.load();
    const wchar_t* folder = source ? source() : nullptr;
    return folder ? folder : L"";
}

// Neither formatting nor either output throws, so the caller's va_end always runs.
bool TraceNarrowV(const char* format, va_list args) noexcept
{
    if (!format)
        return false;
    char buf[kTraceBuffer];
    const bool formatted = FormatDialectV(buf, kTraceBuffer, format, args) >= 0;
    const char* text = formatted ? buf : format;
    DebugNarrow(text);
    LogText(text);
    return formatted;
}

void LogWide(std::wstring_view text) noexcept;

bool TraceWideV(const wchar_t* format, va_list args) noexcept
{
    if (!format)
        return false;
    wchar_t buf[kTraceBuffer];
    const int length = FormatDialectV(buf, kTraceBuffer, format, args);
    const bool formatted = length >= 0;
    const wchar_t* text = formatted ? buf : format;
    DebugOutputW(text);
    LogWide(formatted ? std::wstring_view(buf, static_cast<std::size_t>(length)) : std::wstring_view(format));
    return formatted;
}

}   // namespace

void DebugOutputW(const wchar_t* text) noexcept
{
    // Converted only when something reads the channel: every trace line passes here.
    if (!text || !DebugOutputActive())
        return;
    try {
        if (t_keptBack) {
            KeepBack(kKeptDebug, WideToUtf8(text));
            return;
        }
        DebugOutput(WideToUtf8(text).c_str());
    } catch (...) {
        // A trace that cannot be converted is lost, never thrown at its caller.
    }
}

namespace {

// The bidirectional embedding controls U+202A..U+202E, which the log leaves out, in UTF-8:
// E2 80 AA..AE.
bool HasBidiControlUtf8(std::string_view text)
{
    for (std::size_t i = text.find('\xE2'); i != std::string_view::npos; i = text.find('\xE2', i + 1))
        if (i + 2 < text.size() && text[i + 1] == '\x80' && static_cast<unsigned char>(text[i + 2]) >= 0xAA &&
            static_cast<unsigned char>(text[i + 2]) <= 0xAE)
            return true;
    return false;
}

// A text that reports an error or a warning: "ERROR!", "[ERROR]", "[ERROR!]", "WARNING!",
// "EXCETION! …" and the like, wherever the marker stands in the text.
bool IsAlarm(std::string_view text)
{
    for (std::string_view marker : {"ERROR", "WARNING", "EXCETION", "EXCEPTION"})
        if (text.find(marker) != std::string_view::npos)
            return true;
    return false;
}

// Writes one text, already in its final bytes, as one write under both locks.
void WriteLogBytes(std::string_view bytes)
{
    if (t_keptBack) {
        KeepBack(kKeptLog, bytes);
        return;
    }
    WriterState& w = Writer();
    std::lock_guard<std::mutex> guard(w.mutex);
    // Without a releaser this text gives the lock back itself, whatever ends it.
    struct OwnBurst {
        WriterState& w;
        bool own = false;
        ~OwnBurst()
        {
            if (own)
                EndBurst(w);
        }
    } ownBurst{w};
    if (!w.burst) {
        RecheckLogFolder(w);
        // A lock file that cannot be opened (another user's in the shared fallback
        // folder) or a lock the system refuses leaves the in-process lock alone:
        // losing every text of the run is worse than texts of two instances running
        // together. The next burst tries the lock file again.
        if (!w.lock.IsOpen() && !w.lock.Open(WideToUtf8(LogFolder(w) + kLockFileName)))
            ReportFailureOnce(w);
        w.lock.Lock();
        w.burst = true;
        ownBurst.own = !StartReleaser(w);
        w.burstEnd = std::chrono::steady_clock::now() + kBurst;
        w.burstChanged.notify_one();

        const std::wstring& path = LogPath(w);
        if (path != w.lastWrittenPath) {
            w.lastWrittenPath = path;
            w.freshFile = false;
            CloseLogFile(w);
        }
        if (w.fd >= 0 && (!w.freshFile || !StillTheLog(w)))
            CloseLogFile(w);
    }
    // The file is opened, and checked, at the first text of a burst; one that could not be
    // opened is tried again by each text.
    if (w.fd < 0) {
        const std::wstring& path = LogPath(w);
        if (w.freshFile) {
            w.fd = OpenLog(path, false);
        } else {
            w.fd = OpenLog(path, true);
            w.freshFile = true;
            if (w.fd >= 0)
                WriteAll(w.fd, "\xEF\xBB\xBF", 3);
        }
    }
    if (w.fd < 0) {
        ReportFailureOnce(w);
        w.held.clear();
        return;
    }
    // A holding thread's text waits for the rest of the burst, to go with the others in one write;
    // any other text takes what waits along, so the file keeps the order the texts came in. An
    // error or a warning is never held: it must be in the file even if the process dies next.
    if (t_holding && w.held.size() + bytes.size() <= kHeldBytes && !ownBurst.own && !IsAlarm(bytes)) {
        w.held.append(bytes);
        return;
    }
    if (w.held.empty()) {
        WriteAll(w.fd, bytes.data(), bytes.size());
        return;
    }
    w.held.append(bytes);
    WriteHeld(w);
}

// The UTF-8 of text without the bidirectional controls, at out (room for 4 bytes a character);
// returns its length.
std::size_t FilteredUtf8(std::wstring_view text, char* out)
{
    char* p = out;
    for (const wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) < 0x80)
            *p++ = static_cast<char>(c);
        else if (!IsBidiControl(c))
            p += WideCharToUtf8(c, p);
    }
    return static_cast<std::size_t>(p - out);
}

// Every wide text passes here, a trace line's with its length already known. The caller's text is
// read, filtered and converted before any lock is taken: a fault while reading it sends a crash
// handler into the writer again, which must not find its own locks held. A short text is
// converted on the stack (no allocation for a trace line).
void LogWide(std::wstring_view text) noexcept
{
    try {
        constexpr std::size_t kShort = 512;
        if (text.size() <= kShort) {
            char bytes[kShort * 4];
            WriteLogBytes(std::string_view(bytes, FilteredUtf8(text, bytes)));
            return;
        }
        std::string bytes(text.size() * 4, '\0');
        bytes.resize(FilteredUtf8(text, bytes.data()));
        WriteLogBytes(bytes);
    } catch (...) {
        // Memory exhausted: the text is lost, the locks are released on the way out.
    }
}

}   // namespace

void LogTextW(const wchar_t* text) noexcept
{
    if (text)
        LogWide(text);
}

void LogText(const char* text) noexcept
{
    if (!text)
        return;
    try {
        // Valid UTF-8 without a control to leave out goes as it stands (read whole before any
        // lock, as above); anything else takes the wide way, which mends broken sequences.
        const std::string_view bytes(text);
        if (IsValidUtf8(bytes) && !HasBidiControlUtf8(bytes)) {
            WriteLogBytes(bytes);
            return;
        }
        const std::wstring wide = Utf8ToWide(bytes);
        LogTextW(wide.c_str());
    } catch (...) {
    }
}

void HoldLogTextsOnThisThread(bool hold) noexcept
{
    t_holding = hold;
    if (!hold)
        FlushLog();
}

LogTextsHeld::LogTextsHeld() noexcept : wasHolding_(t_holding) { t_holding = true; }

LogTextsHeld::~LogTextsHeld()
{
    if (!wasHolding_)
        HoldLogTextsOnThisThread(false);
}

void KeepBackLogTexts(std::string* into) noexcept { t_keptBack = into; }

void WriteKeptBackLogTexts(std::string_view kept) noexcept
{
    std::string* const keeping = t_keptBack;
    t_keptBack = nullptr;
    try {
        std::string debug;
        while (kept.size() > sizeof(std::uint32_t)) {
            const char channel = kept[0];
            std::uint32_t size = 0;
            std::memcpy(&size, kept.data() + 1, sizeof size);
            kept.remove_prefix(1 + sizeof size);
            const std::string_view bytes = kept.substr(0, size);
            kept.remove_prefix(bytes.size());
            if (channel == kKeptLog) {
                WriteLogBytes(bytes);
            } else {
                debug.assign(bytes);
                DebugOutput(debug.c_str());
            }
        }
    } catch (...) {
    }
    t_keptBack = keeping;
}

void FlushLog() noexcept
{
    try {
        WriterState& w = Writer();
        std::lock_guard<std::mutex> guard(w.mutex);
        WriteHeld(w);
    } catch (...) {
    }
}

void EndLogBurst()
{
    WriterState& w = Writer();
    std::lock_guard<std::mutex> guard(w.mutex);
    EndBurst(w);
}

void CloseLogMutex()
{
    WriterState& w = Writer();
    std::lock_guard<std::mutex> guard(w.mutex);
    EndBurst(w);
    w.lock.Close();
    CloseLogFile(w);
}

void ResetLogWriterForTests()
{
    WriterState& w = Writer();
    std::lock_guard<std::mutex> guard(w.mutex);
    EndBurst(w);
    w.lock.Close();
    CloseLogFile(w);
    w.folder.clear();
    w.folderBytes.clear();
    w.path.clear();
    w.pathBytes.clear();
    w.lastWrittenPath.clear();
    w.freshFile = false;
    w.failureReported = false;
}

void SetTraceProjectFolderSource(const wchar_t* (*source)()) { g_projectFolderSource.store(source); }

bool TraceText(const char* text) noexcept
{
    if (text) {
        DebugNarrow(text);
        LogText(text);
    }
    return true;
}

bool TraceFormat(const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    const bool ok = TraceNarrowV(format, args);
    va_end(args);
    return ok;
}

bool TraceFormatW(const wchar_t* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    const bool ok = TraceWideV(format, args);
    va_end(args);
    return ok;
}

bool TraceFormatStr(const char* format, const char* value) { return TraceFormat(format, value); }
bool TraceFormatStr(const char* format, std::uint64_t value) { return TraceFormat(format, value); }
bool TraceFormatInt(const char* format, int value) { return TraceFormat(format, value); }
bool TraceFormatInt2(const char* format, int a, int b) { return TraceFormat(format, a, b); }
bool TraceFormatWStr(const wchar_t* format, const wchar_t* value) { return TraceFormatW(format, value); }
bool TraceFormatWStr2Int(const wchar_t* format, const wchar_t* a, const wchar_t* b, int value)
{
    return TraceFormatW(format, a, b, value);
}

bool TraceDragQueryPoint(int x, int y) { return TraceFormat("DragQueryPoint => %d, %d", x, y); }
bool TraceRasterAsyncArgs(const wchar_t* a, const wchar_t* b, int value)
{
    return TraceFormatW(L"%s, %s %d\n", a, b, value);
}
bool TraceImportProjectFolder(int folderLength)
{
    return TraceFormatW(L"_ProjectFolder = %s len=%d\n", ProjectFolder(), folderLength);
}
bool TracePickedDate(std::uint16_t year, std::uint16_t month, std::uint16_t day)
{
    return TraceFormatW(L"%d-%d-%d\n", static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}
bool TraceTextTooLong(int maximum, int needed)
{
    return TraceFormatW(L"TEXT TO LONG! maxLen=%d size_needed=%d\n", maximum, needed);
}
bool TraceSehTranslating(std::uint32_t code) { return TraceFormatW(L"[SEH] Translating: 0x%08X\n", code); }
bool TraceWrongSubmissionType(int type) { return TraceFormatW(L"Type of submission is wrong (%d)\n", type); }
