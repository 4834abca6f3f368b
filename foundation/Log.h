#pragma once
// Log file "Velmora_Log.txt" in the temporary folder and the debug trace.
// Formats use the dialect in which "%s" takes a string of the format's own width
// and "%S" one of the other width (see foundation/Format.h).
#include <cstdint>
#include <string>
#include <string_view>

// Writing and tracing never throw at the caller: whatever goes wrong loses the text.
void LogTextW(const wchar_t* text) noexcept;
void LogText(const char* text) noexcept;

// The debugger output channel for wide texts (as UTF-8).
void DebugOutputW(const wchar_t* text) noexcept;

bool TraceText(const char* text) noexcept;
bool TraceFormat(const char* format, ...) noexcept;
bool TraceFormatW(const wchar_t* format, ...) noexcept;

// Members of the trace family with the caller's format.
bool TraceFormatStr(const char* format, const char* value);
bool TraceFormatStr(const char* format, std::uint64_t value);
bool TraceFormatInt(const char* format, int value);
bool TraceFormatInt2(const char* format, int a, int b);
bool TraceFormatWStr(const wchar_t* format, const wchar_t* value);
bool TraceFormatWStr2Int(const wchar_t* format, const wchar_t* a, const wchar_t* b, int value);

// Members with a fixed format.
bool TraceDragQueryPoint(int x, int y);
bool TraceRasterAsyncArgs(const wchar_t* a, const wchar_t* b, int value);
bool TraceImportProjectFolder(int folderLength);   // reads _ProjectFolder
bool TracePickedDate(std::uint16_t year, std::uint16_t month, std::uint16_t day);
bool TraceTextTooLong(int maximum, int needed);
bool TraceSehTranslating(std::uint32_t code);
bool TraceWrongSubmissionType(int type);

// The project folder that the three *ProjectFolder members print. The dossier
// layer points it at its _ProjectFolder; until then they print an empty folder.
void SetTraceProjectFolderSource(const wchar_t* (*source)());

// A thread that writes many texts in a row (a background job) may have them held: they go to the
// file together when the burst ends (a few milliseconds), when another thread writes, or at
// FlushLog, in the order they came. A text of an error or a warning is not held: it goes at once,
// with what waited before it. Turning it off writes what waits.
void HoldLogTextsOnThisThread(bool hold) noexcept;
// Writes the held texts now (before the window is asked for something, at a crash, at exit).
void FlushLog() noexcept;

// Holds this thread's texts while it lives; after it the thread holds as it did before, and
// what waits is written unless the thread was holding already (a run of work on any thread).
class LogTextsHeld {
public:
    LogTextsHeld() noexcept;
    ~LogTextsHeld();
    LogTextsHeld(const LogTextsHeld&) = delete;
    LogTextsHeld& operator=(const LogTextsHeld&) = delete;

private:
    bool wasHolding_;
};

// Work done ahead of something not yet confirmed keeps its texts back: while into is set, the texts
// this thread writes (log and debug channel) are added to it, in order, instead of going out.
// WriteKeptBackLogTexts sends such texts out later in their place; texts of work that turns out
// never to have happened are simply dropped with the string. Null: texts go out as they come.
void KeepBackLogTexts(std::string* into) noexcept;
void WriteKeptBackLogTexts(std::string_view kept) noexcept;

// Gives back the lock that the log writer holds for a burst of texts (it does so by itself a
// few milliseconds after the burst began); the next text takes it again and checks the file.
void EndLogBurst();

// Closes the lock of the log writer (when the main window goes away); the next
// text opens it again.
void CloseLogMutex();

// For tests: forget the log path, the fresh-file flag and the failure notice, as at a new run.
void ResetLogWriterForTests();
