#pragma once
// Crash handling. A fault on any thread (SIGSEGV, SIGFPE, SIGBUS, SIGILL) leaves a dump file
// "crash_YYYYMMDD_HHMMSS.dmp" and a readable report (the dump's name + ".log") in the current
// directory and then ends the program with that signal: a fault cannot safely go on as a runtime
// error here (code built without -fnon-call-exceptions, Qt and the C library included, cannot be
// unwound from a faulting instruction, and whatever it held stays held).
//
// Everything the handler calls until both files are written is async-signal-safe: memory is
// reserved when the handlers are installed, time zone data is read then, the module list comes from
// /proc/self/maps and symbols from the modules' own symbol tables, read with read/pread.
#include <csignal>
#include <cstdint>
#include <ctime>

// What is known of a fault: the signal, its details and the registers of the faulting thread.
struct ExceptionPointers {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr;   // ucontext_t
};

// Exception codes written to the report for the faults (the values of the original platform).
inline constexpr std::uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr std::uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr std::uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr std::uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
inline constexpr std::uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr std::uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
inline constexpr std::uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr std::uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
inline constexpr std::uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
inline constexpr std::uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr std::uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr std::uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
// The notifications raised for debugger output of narrow and wide texts: never translated.
inline constexpr std::uint32_t DBG_PRINTEXCEPTION_C = 0x40010006;
inline constexpr std::uint32_t DBG_PRINTEXCEPTION_WIDE_C = 0x4001000A;
// The report's flags: a fault is never continued here.
inline constexpr std::uint32_t EXCEPTION_NONCONTINUABLE = 0x1;

// Context texts of the report.
inline constexpr const wchar_t* kCrashContextSeh = L"SEH";
inline constexpr const wchar_t* kCrashContextCppException = L"C++_Exception";
inline constexpr const wchar_t* kCrashContextUnknownException = L"Unknown_Exception";

// The code of a fault (signal and si_code).
std::uint32_t ExceptionCodeOf(int signal, int code);

// Installs the fault handlers: a fault on any thread writes the report and ends the program, as
// one on the window thread does (a worker's fault, in MuPDF for one, must not end it without a
// word); signals sent by kill go to the handler that was installed before, or the default
// action. Call once, on the window thread (its own stack serves a stack overflow there).
// False: not installed.
bool InstallCrashHandlers();

// Gives the calling thread a stack of its own for the fault handler, so that a stack overflow
// there (deep recursion in a parser, say) is reported too; freed when the thread ends. A thread
// that has such a stack already (a sanitizer's) keeps it. Worker and job threads call it first.
void InstallCrashStackForThread();

// Returns at once for the two debugger-print codes. For every other code it writes the dump and
// the report (context "SEH"), traces them and ends the program with the fault's signal.
void SehTranslator(std::uint32_t code, const ExceptionPointers* pointers);

// Writes the dump and the report, then traces both names. Without pointers (the entry point's
// handlers for an exception that reached the message loop, with kCrashContextCppException or
// kCrashContextUnknownException) the report has no exception lines and no stack trace.
// Failures are silent.
void WriteCrashReport(const ExceptionPointers* pointers, const wchar_t* context);

// The layout of the dump file (all numbers little-endian): the 8 bytes "VELMDUMP", u32 version,
// u32 ELF machine; then records of u32 type, u32 zero, u64 payload size and the payload.
enum CrashDumpRecord : std::uint32_t {
    kDumpProcess = 1,       // u64 UTC seconds, i64 local offset seconds, u32 pid, u32 tid, context UTF-16LE
    kDumpException = 2,     // u32 code, u32 flags, u32 signal, i32 si_code, u64 fault address, u64 program counter
    kDumpRegisters = 3,     // the general registers of the machine context (x86-64: 23 x u64, REG_* order)
    kDumpFpRegisters = 4,   // x86-64: the 512-byte FXSAVE area
    kDumpStack = 5,         // u64 first address, then the bytes from there up
    kDumpFrames = 6,        // u64 program counters of the stack walk
    kDumpMaps = 7,          // the text of /proc/self/maps
};
inline constexpr std::uint32_t kCrashDumpVersion = 1;

// For tests: the clock of the file names and the report (0: the real clock). Set it before
// InstallCrashHandlers, which reads the time zone around that moment.
void SetCrashClockForTests(std::time_t now);
