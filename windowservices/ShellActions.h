#pragma once
// The desktop's own handling of files and web pages: open a file with its default
// application, show a file selected in the file manager, open a page in the browser. When the
// desktop cannot do it, a box says so with the path or address, so that the user can reach it
// by hand. Tests install a responder in place of the desktop.
#include <filesystem>
#include <functional>
#include <string>

enum class ShellAction { Open, ShowInFolder };

using ShellActionResponder = std::function<void(ShellAction action, const std::filesystem::path& file)>;
void SetShellActionResponder(ShellActionResponder responder);   // empty: the desktop

// Opens the file with the desktop's default application (a path, never a command line).
void OpenFileInDesktop(const std::filesystem::path& file);
// Asks the file manager to show the file selected (through the desktop session); without one,
// opens the file's folder.
void ShowFileInFolder(const std::filesystem::path& file);
// Opens a web page in the desktop's browser; returns at once. done, when given, runs once the
// page was handed over or refused (on the opener's thread, or before the call returns when no
// thread was needed). A text that is no address is refused with a trace.
void OpenUrlInDesktop(const std::string& url, std::function<void()> done = {});
// Tests put their own page opener in place of the desktop's: it runs on the opener's thread,
// where the opener program would (empty: the desktop).
using UrlOpener = std::function<void(const std::string& url)>;
void SetUrlOpener(UrlOpener opener);

// What the desktop session itself offers, installed by the widget layer (windowservicesui/
// QtDesktop.h): opening a file or a page when there is no opener program, and the file manager
// showing a file selected. Each runs on the window thread and says whether it was done.
struct DesktopSession {
    bool (*openFile)(const std::filesystem::path& file);
    bool (*openUrl)(const std::string& url);
    bool (*showInFileManager)(const std::filesystem::path& file);
};
void SetDesktopSession(const DesktopSession* session);   // null: none

// The desktop's opener: an absolute program path given the path or address as its one
// argument (empty: "xdg-open" from PATH; when there is none, the desktop session's own way).
// Tests set their own.
void SetDesktopLauncher(const std::string& program);

// The boxes of a failed opening (the path or address follows on the next line).
inline constexpr const wchar_t* kCannotOpenFile = L"Не удалось открыть файл:";
inline constexpr const wchar_t* kCannotShowInFolder = L"Не удалось показать файл в папке:";
inline constexpr const wchar_t* kCannotOpenPage = L"Не удалось открыть страницу:";
