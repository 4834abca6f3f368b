// Crash handling: the fault handler, the report and the dump file; the stack walk and the symbols are beside it.
#include "foundation/CrashHandler.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/CrashParts.h"
#include "foundation/Log.h"

// Until both files are written, nothing here takes a lock or allocates: the fault may have hit
// inside malloc or while any lock was held. Buffers are static, files are read with read/pread,
// and memory of the faulting thread is copied by the write system call, which reports EFAULT
// instead of faulting again. The traces come after the files, under a watchdog.

using namespace crash;

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGFPE, SIGBUS, SIGILL};
constexpr std::size_t kMaxModules = 1024;
constexpr std::size_t kReportBytes = 4u << 20;
constexpr std::size_t kStackDumpBytes = 256u << 10;
constexpr std::size_t kRedZone = 128;
constexpr std::size_t kAltStackBytes = 256u << 10;
constexpr unsigned kWatchdogSeconds = 2;

// ---- state fixed at installation ----

struct sigaction g_previous[sizeof(kFaultSignals) / sizeof(kFaultSignals[0])];
bool g_installed = false;
std::time_t g_clockOverride = 0;

// Local-time offsets from installation on (localtime_r takes the time-zone lock).
struct TzEntry {
    std::time_t from;
    long offset;
};
TzEntry g_tz[64];
int g_tzCount = 0;

std::atomic<bool> g_writing{false};
std::atomic<pid_t> g_writerTid{0};   // the thread writing the files

// ---- scratch memory of one report ----

unsigned char g_report[kReportBytes];
char g_dumpName[64];
char g_reportName[72];
char g_tmpName[80];
std::time_t g_reportTime = 0;   // the moment the files are named after

// ---- small safe helpers ----

bool WriteAll(int fd, const void* data, std::size_t size)
{
    // The raw system call: no interceptor inspects the bytes, and unreadable memory gives EFAULT.
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const long n = ::syscall(SYS_write, fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file is created anew (a file of that name is replaced); a symbolic link in its place is
// never followed, and the file is private: the dump holds the process's memory.
int CreateAnew(const char* name)
{
    ::unlink(name);
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

struct LocalParts {
    int year, month, day, hour, minute, second;
    long offset;
};

std::time_t Now()
{
    if (g_clockOverride)
        return g_clockOverride;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

long OffsetAt(std::time_t t)
{
    long offset = g_tzCount > 0 ? g_tz[0].offset : 0;
    for (int i = 1; i < g_tzCount && g_tz[i].from <= t; ++i)
        offset = g_tz[i].offset;
    return offset;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
LocalParts ToLocal(std::time_t t)
{
    LocalParts p{};
    p.offset = OffsetAt(t);
    const long long local = static_cast<long long>(t) + p.offset;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    p.hour = static_cast<int>(secs / 3600);
    p.minute = static_cast<int>(secs / 60 % 60);
    p.second = static_cast<int>(secs % 60);
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    p.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    p.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    p.year = static_cast<int>(yoe + era * 400 + (p.month <= 2 ? 1 : 0));
    return p;
}

void BuildTimeZoneTable(std::time_t t0)
{
    const auto offsetOf = [](std::time_t t) {
        tm parts{};
        ::localtime_r(&t, &parts);
        return parts.tm_gmtoff;
    };
    g_tzCount = 0;
    std::time_t t = t0 - 86400;
    long current = offsetOf(t);
    g_tz[g_tzCount++] = {t, current};
    const std::time_t end = t0 + 2 * 366 * 86400LL;
    for (std::time_t day = t + 86400; day <= end && g_tzCount < 64; day += 86400) {
        const long offset = offsetOf(day);
        if (offset == current)
            continue;
        std::time_t lo = day - 86400, hi = day;
        while (hi - lo > 1) {
            const std::time_t mid = lo + (hi - lo) / 2;
            if (offsetOf(mid) == current)
                lo = mid;
            else
                hi = mid;
        }
        g_tz[g_tzCount++] = {hi, offset};
        current = offset;
    }
}

// Fixed-width decimal into a narrow buffer.
char* PutPadded(char* out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* PutText(char* out, const char* text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

// ---- the report text: UTF-16LE into g_report ----

class ReportText {
public:
    void Reset()
    {
        len_ = 0;
        full_ = false;
    }
    void Unit(std::uint32_t u)
    {
        if (len_ + 2 > kReportBytes) {
            full_ = true;
            return;
        }
        g_report[len_++] = static_cast<unsigned char>(u & 0xFF);
        g_report[len_++] = static_cast<unsigned char>((u >> 8) & 0xFF);
    }
    void CodePoint(std::uint32_t c)
    {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            Unit(0xD800 + (c >> 10));
            Unit(0xDC00 + (c & 0x3FF));
        } else {
            Unit(c);
        }
    }
    void Ascii(const char* s)
    {
        while (*s)
            Unit(static_cast<unsigned char>(*s++));
    }
    void Wide(const wchar_t* s)
    {
        while (s && *s)
            CodePoint(static_cast<std::uint32_t>(*s++));
    }
    // UTF-8 bytes (file paths, symbol names); an invalid byte becomes U+FFFD.
    void Utf8(const char* s, std::size_t n)
    {
        std::size_t i = 0;
        while (i < n) {
            const unsigned char b = static_cast<unsigned char>(s[i]);
            int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
            std::uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
            bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < n;
            for (int k = 1; ok && k <= extra; ++k) {
                const unsigned char cont = static_cast<unsigned char>(s[i + k]);
                if ((cont & 0xC0) != 0x80)
                    ok = false;
                else
                    c = (c << 6) | (cont & 0x3F);
            }
            if (ok && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000)))
                ok = false;
            if (!ok) {
                CodePoint(0xFFFD);
                ++i;
                continue;
            }
            CodePoint(c);
            i += static_cast<std::size_t>(extra) + 1;
        }
    }
    void Decimal(std::uint64_t v)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0)
            Unit(static_cast<unsigned char>(digits[--n]));
    }
    // Lower case without leading zeros.
    void Hex(std::uint64_t v)
    {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v);
        while (n > 0)
            Unit(static_cast<unsigned char>(digits[--n]));
    }
    // 16 upper-case digits.
    void Hex16Upper(std::uint64_t v)
    {
        for (int shift = 60; shift >= 0; shift -= 4)
            Unit(static_cast<unsigned char>("0123456789ABCDEF"[(v >> shift) & 0xF]));
    }
    std::size_t Size() const { return len_; }
    std::size_t Room() const { return kReportBytes - len_; }
    bool Full() const { return full_; }

private:
    std::size_t len_ = 0;
    bool full_ = false;
};

ReportText g_text;

// Appends the frame lines: "  " index ": " symbol " [0x" pc "]". A frame without a symbol writes
// nothing but keeps its index. Source lines are not read (no debug-information reader here).
void WriteStackTrace(bool demangle)
{
    for (int f = 0; f < g_frameCount; ++f) {
        const Frame& frame = g_frames[f];
        if (!frame.found)
            continue;
        g_text.Ascii("  ");
        g_text.Decimal(static_cast<std::uint64_t>(f));
        g_text.Ascii(": ");
        char* readable = nullptr;
        if (demangle) {
            int status = 0;
            readable = abi::__cxa_demangle(frame.name, nullptr, nullptr, &status);
        }
        const char* name = readable ? readable : frame.name;
        std::size_t n = Length(name);
        if (n > kMaxSymbolName)
            n = kMaxSymbolName;
        g_text.Utf8(name, n);
        std::free(readable);
        g_text.Ascii(" [0x");
        g_text.Hex(frame.pc);
        g_text.Ascii("]\n");
    }
}

// ---- the two files ----

struct RecordHeader {
    std::uint32_t type;
    std::uint32_t zero;
    std::uint64_t size;
};

bool WriteRecordHeader(int fd, std::uint32_t type, std::uint64_t size)
{
    const RecordHeader header{type, 0, size};
    return WriteAll(fd, &header, sizeof header);
}

// Copies memory that may be partly unreadable; unreadable bytes are written as zeros.
void WriteMemory(int fd, std::uintptr_t from, std::size_t size)
{
    static const char zeros[4096] = {};
    std::size_t done = 0;
    while (done < size) {
        std::size_t step = size - done < 4096 ? size - done : 4096;
        if (!WriteAll(fd, reinterpret_cast<const void*>(from + done), step)) {
            if (errno != EFAULT)
                return;
            WriteAll(fd, zeros, step);
        }
        done += step;
    }
}

void WriteDump(int fd, const ExceptionPointers* pointers, const wchar_t* context, std::time_t now,
               const LocalParts& local, std::uintptr_t ownSp)
{
    char header[16] = {'V', 'E', 'L', 'M', 'D', 'U', 'M', 'P'};
    const std::uint32_t version = kCrashDumpVersion;
#if defined(__x86_64__)
    const std::uint32_t machine = EM_X86_64;
#elif defined(__aarch64__)
    const std::uint32_t machine = EM_AARCH64;
#else
    const std::uint32_t machine = EM_NONE;
#endif
    std::memcpy(header + 8, &version, 4);
    std::memcpy(header + 12, &machine, 4);
    WriteAll(fd, header, sizeof header);

    // Process record; the context text as UTF-16LE.
    std::size_t contextUnits = 0;
    for (const wchar_t* c = context; c && *c; ++c)
        contextUnits += static_cast<std::uint32_t>(*c) >= 0x10000 ? 2 : 1;
    WriteRecordHeader(fd, kDumpProcess, 24 + contextUnits * 2);
    const std::uint64_t utc = static_cast<std::uint64_t>(now);
    const std::int64_t offset = local.offset;
    const std::uint32_t ids[2] = {static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(ThreadId())};
    WriteAll(fd, &utc, 8);
    WriteAll(fd, &offset, 8);
    WriteAll(fd, ids, 8);
    for (const wchar_t* c = context; c && *c; ++c) {
        std::uint32_t cp = static_cast<std::uint32_t>(*c);
        std::uint16_t units[2];
        int n = 1;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            units[0] = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
            units[1] = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
            n = 2;
        } else {
            units[0] = static_cast<std::uint16_t>(cp >= 0x10000 ? 0xFFFD : cp);
        }
        WriteAll(fd, units, static_cast<std::size_t>(n) * 2);
    }

    std::uintptr_t sp = ownSp;
    if (pointers && pointers->info && pointers->context) {
        struct {
            std::uint32_t code, flags, signal;
            std::int32_t siCode;
            std::uint64_t faultAddress, pc;
        } exception{ExceptionCodeOf(pointers->signal, pointers->info->si_code),
                    EXCEPTION_NONCONTINUABLE,
                    static_cast<std::uint32_t>(pointers->signal),
                    pointers->info->si_code,
                    reinterpret_cast<std::uint64_t>(pointers->info->si_addr),
                    ContextPc(pointers->context)};
        WriteRecordHeader(fd, kDumpException, sizeof exception);
        WriteAll(fd, &exception, sizeof exception);
        const ucontext_t* uc = static_cast<const ucontext_t*>(pointers->context);
#if defined(__x86_64__)
        WriteRecordHeader(fd, kDumpRegisters, sizeof uc->uc_mcontext.gregs);
        WriteAll(fd, uc->uc_mcontext.gregs, sizeof uc->uc_mcontext.gregs);
        if (uc->uc_mcontext.fpregs) {
            WriteRecordHeader(fd, kDumpFpRegisters, 512);
            WriteMemory(fd, reinterpret_cast<std::uintptr_t>(uc->uc_mcontext.fpregs), 512);
        }
#else
        WriteRecordHeader(fd, kDumpRegisters, sizeof uc->uc_mcontext);
        WriteAll(fd, &uc->uc_mcontext, sizeof uc->uc_mcontext);
#endif
        sp = ContextSp(pointers->context);
        WriteRecordHeader(fd, kDumpFrames, static_cast<std::uint64_t>(g_frameCount) * 8);
        for (int f = 0; f < g_frameCount; ++f) {
            const std::uint64_t pc = g_frames[f].pc;
            WriteAll(fd, &pc, 8);
        }
    }

    // The stack from just below the stack pointer (the red zone) up, within its mapping.
    if (const Mapping* stack = MappingOf(sp)) {
        std::uintptr_t from = sp - kRedZone >= stack->start ? sp - kRedZone : stack->start;
        std::uintptr_t to = stack->end - sp > kStackDumpBytes ? sp + kStackDumpBytes : stack->end;
        const std::uint64_t first = from;
        WriteRecordHeader(fd, kDumpStack, 8 + (to - from));
        WriteAll(fd, &first, 8);
        WriteMemory(fd, from, to - from);
    }

    WriteRecordHeader(fd, kDumpMaps, g_mapsLen);
    WriteAll(fd, g_maps, g_mapsLen);
}

void BuildReport(const ExceptionPointers* pointers, const wchar_t* context, const LocalParts& local, bool demangle)
{
    g_text.Reset();
    g_text.Ascii("=== CRASH REPORT ===\nTime: ");
    g_text.Decimal(static_cast<std::uint64_t>(local.year));
    g_text.Ascii("-");
    g_text.Decimal(static_cast<std::uint64_t>(local.month));
    g_text.Ascii("-");
    g_text.Decimal(static_cast<std::uint64_t>(local.day));
    g_text.Ascii(" ");
    g_text.Decimal(static_cast<std::uint64_t>(local.hour));
    g_text.Ascii(":");
    g_text.Decimal(static_cast<std::uint64_t>(local.minute));
    g_text.Ascii(":");
    g_text.Decimal(static_cast<std::uint64_t>(local.second));
    g_text.Ascii("\nPID: ");
    g_text.Decimal(static_cast<std::uint64_t>(::getpid()));
    g_text.Ascii("\nTID: ");
    g_text.Decimal(static_cast<std::uint64_t>(ThreadId()));
    g_text.Ascii("\nContext: ");
    g_text.Wide(context);
    g_text.Ascii("\n\n");
    if (pointers && pointers->info && pointers->context) {
        const std::uintptr_t pc = ContextPc(pointers->context);
        g_text.Ascii("EXCEPTION:\n  Code: 0x");
        g_text.Hex(ExceptionCodeOf(pointers->signal, pointers->info->si_code));
        g_text.Ascii("\n  Address: 0x");
        g_text.Hex16Upper(pc);
        g_text.Ascii("\n  Flags: 0x");
        g_text.Hex(EXCEPTION_NONCONTINUABLE);
        g_text.Ascii("\n");
        const Mapping* module = MappingOf(pc);
        if (module && module->path) {
            g_text.Ascii("  Module: ");
            g_text.Utf8(module->path, module->pathLen);
            g_text.Ascii("\n");
        }
        g_text.Ascii("\nSTACK TRACE:\n");
        WriteStackTrace(demangle);
    }
    g_text.Ascii("\nLOADED MODULES:\n");
    // Modules: the files mapped executable, each once, in the order of the map.
    std::size_t listed = 0;
    for (std::size_t i = 0; i < g_mappingCount && listed < kMaxModules; ++i) {
        const Mapping& m = g_mappings[i];
        if (!m.exec || !m.path)
            continue;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k)
            seen = g_mappings[k].exec && SamePath(g_mappings[k], m);
        if (seen)
            continue;
        // A line that might not fit whole is left out with the rest (a byte of UTF-8 gives at
        // most one UTF-16 unit).
        if (g_text.Room() < (m.pathLen + 3) * 2)
            break;
        g_text.Ascii("  ");
        g_text.Utf8(m.path, m.pathLen);
        g_text.Ascii("\n");
        ++listed;
    }
}

struct CrashFiles {
    bool dump = false;
    bool report = false;
};

CrashFiles WriteCrashFiles(const ExceptionPointers* pointers, const wchar_t* context)
{
    CrashFiles written;
    const std::time_t now = Now();
    g_reportTime = now;
    const LocalParts local = ToLocal(now);
    char* p = PutText(g_dumpName, "crash_");
    p = PutPadded(p, local.year, 4);
    p = PutPadded(p, local.month, 2);
    p = PutPadded(p, local.day, 2);
    *p++ = '_';
    p = PutPadded(p, local.hour, 2);
    p = PutPadded(p, local.minute, 2);
    p = PutPadded(p, local.second, 2);
    p = PutText(p, ".dmp");
    *p = '\0';
    p = PutText(g_reportName, g_dumpName);
    p = PutText(p, ".log");
    *p = '\0';

    const int dump = CreateAnew(g_dumpName);
    if (dump < 0)
        return written;
    ReadMappings();
    const bool withException = pointers && pointers->info && pointers->context;
    if (withException)
        WalkStack(*pointers);
    else
        g_frameCount = 0;
    int marker = 0;
    WriteDump(dump, pointers, context, now, local, reinterpret_cast<std::uintptr_t>(&marker));
    ::close(dump);
    written.dump = true;

    const int report = CreateAnew(g_reportName);
    if (report < 0)
        return written;
    BuildReport(pointers, context, local, false);
    written.report = WriteAll(report, g_report, g_text.Size());
    ::close(report);
    return written;
}

// With the files down, the symbols are written again in their readable form. This allocates,
// so it runs after the safe part, under the watchdog; the first report stays if it fails.
void RewriteReportReadable(const ExceptionPointers* pointers, const wchar_t* context)
{
    if (g_frameCount == 0)
        return;
    BuildReport(pointers, context, ToLocal(g_reportTime), true);
    char* p = PutText(g_tmpName, g_reportName);
    PutText(p, ".tmp")[0] = '\0';
    const int fd = CreateAnew(g_tmpName);
    if (fd < 0)
        return;
    const bool ok = WriteAll(fd, g_report, g_text.Size());
    ::close(fd);
    if (!ok || ::rename(g_tmpName, g_reportName) != 0)
        ::unlink(g_tmpName);
}

// Both names are traced once both files are there; a failure on the way is silent.
void TraceCrashFiles(const CrashFiles& files)
{
    if (!files.dump || !files.report)
        return;
    TraceFormatWStr(L"[DUMP] Created: %s", std::wstring(g_dumpName, g_dumpName + Length(g_dumpName)).c_str());
    TraceFormatWStr(L"[DUMP] Log: %s", std::wstring(g_reportName, g_reportName + Length(g_reportName)).c_str());
}

int IndexOf(int signal)
{
    for (std::size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
        if (kFaultSignals[i] == signal)
            return static_cast<int>(i);
    return -1;
}

// Gives the signal back to the handler that was there before (or the default action).
void PassOn(int signal, const siginfo_t* info)
{
    const int index = IndexOf(signal);
    if (index >= 0)
        ::sigaction(signal, &g_previous[index], nullptr);
    // A fault comes again when the instruction runs again; a signal sent by kill does not.
    if (!info || info->si_code <= 0)
        ::syscall(SYS_tgkill, ::getpid(), ThreadId(), signal);
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = ThreadId();
    if (g_walkerTid.load() == self)
        siglongjmp(g_stackWalkJump, 1);
    // A fault while this thread writes the files, and a signal sent by kill, are no faults to report.
    if (!info || info->si_code <= 0 || (g_writing.load() && g_writerTid.load() == self)) {
        PassOn(signal, info);
        errno = savedErrno;
        return;
    }
    const ExceptionPointers pointers{signal, info, context};
    SehTranslator(ExceptionCodeOf(signal, info->si_code), &pointers);
    errno = savedErrno;
}

// Takes the right to write the files. A fault on one thread while another writes waits for
// it: that one ends the program, or, for a report without a fault, is soon done.
bool TakeWriting(bool wait)
{
    const pid_t self = ThreadId();
    for (;;) {
        if (!g_writing.exchange(true)) {
            g_writerTid.store(self);
            return true;
        }
        if (!wait || g_writerTid.load() == self)
            return false;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

void ReleaseWriting()
{
    g_writerTid.store(0);
    g_writing.store(false);
}

// Ends the program with the signal (core dump where enabled), running nothing of the program.
[[noreturn]] void EndWithSignal(int signal)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ThreadId(), signal);
    ::_exit(128 + signal);
}

}   // namespace

std::uint32_t ExceptionCodeOf(int signal, int code)
{
    switch (signal) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return code == BUS_ADRALN                         ? EXCEPTION_DATATYPE_MISALIGNMENT
               : code == BUS_OBJERR || code == BUS_ADRERR ? EXCEPTION_IN_PAGE_ERROR
                                                          : EXCEPTION_ACCESS_VIOLATION;
    case SIGILL:
        return code == ILL_PRVOPC || code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
        }
    default: return EXCEPTION_ACCESS_VIOLATION;
    }
}

bool InstallCrashHandlers()
{
    BuildTimeZoneTable(Now());
    WarmUpUnwinder();
    // Its own stack, so that a stack overflow still reaches the handler.
    static void* altStack = nullptr;
    if (!altStack) {
        void* mem = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem != MAP_FAILED)
            altStack = mem;
    }
    if (altStack) {
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = kAltStackBytes;
        ::sigaltstack(&ss, nullptr);
    }
    bool ok = true;
    for (std::size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i) {
        struct sigaction action {};
        action.sa_sigaction = CrashSignalHandler;
        // No deferral: a fault inside the stack walk comes back to the handler, which abandons the walk.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        ::sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        if (::sigaction(kFaultSignals[i], &action, &previous) != 0) {
            ok = false;
            continue;
        }
        // Installing twice must not make our own handler the one to pass on to.
        if (!g_installed)
            g_previous[i] = previous;
    }
    g_installed = true;
    return ok;
}

namespace {

// The handler's stack of a thread that has no other, given back when the thread ends (unless
// something else has taken the place meanwhile: then what it points at is left alone).
struct ThreadCrashStack {
    void* memory = nullptr;
    ~ThreadCrashStack()
    {
        stack_t current{};
        if (!memory || ::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0)
            ::munmap(memory, kAltStackBytes);
    }
};
thread_local ThreadCrashStack t_crashStack;

}   // namespace

void InstallCrashStackForThread()
{
    stack_t current{};
    if (t_crashStack.memory || ::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return;
    void* memory = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackBytes;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(memory, kAltStackBytes);
        return;
    }
    t_crashStack.memory = memory;
}

void SehTranslator(std::uint32_t code, const ExceptionPointers* pointers)
{
    if (code == DBG_PRINTEXCEPTION_C || code == DBG_PRINTEXCEPTION_WIDE_C)
        return;
    // The right to write is kept to the end: a fault on another thread meanwhile waits for the
    // end instead of writing the files of the same name again.
    CrashFiles files;
    if (TakeWriting(true))
        files = WriteCrashFiles(pointers, kCrashContextSeh);
    // From here on the calls are not async-signal-safe: a watchdog ends the program should the
    // fault have left the log's lock or the heap's taken.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGALRM, &dfl, nullptr);
    sigset_t alarmSet;
    ::sigemptyset(&alarmSet);
    ::sigaddset(&alarmSet, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarmSet, nullptr);
    ::alarm(kWatchdogSeconds);
    TraceSehTranslating(code);
    TraceCrashFiles(files);
    // A job's texts held for their burst are written before the program ends.
    FlushLog();
    if (files.report)
        RewriteReportReadable(pointers, kCrashContextSeh);
    EndWithSignal(pointers && pointers->signal > 0 ? pointers->signal : SIGABRT);
}

void WriteCrashReport(const ExceptionPointers* pointers, const wchar_t* context)
{
    if (!TakeWriting(false))
        return;
    const CrashFiles files = WriteCrashFiles(pointers, context);
    if (files.report)
        RewriteReportReadable(pointers, context);
    ReleaseWriting();
    TraceCrashFiles(files);
    FlushLog();
}

void SetCrashClockForTests(std::time_t now) { g_clockOverride = now; }
