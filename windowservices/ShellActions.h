#pragma once
// The desktop's own handling of files: open a file with its default application, show a
// file selected in the file manager. Tests install a responder in place of the desktop.
#include <filesystem>
#include <functional>

enum class ShellAction { Open, ShowInFolder };

using ShellActionResponder = std::function<void(ShellAction action, const std::filesystem::path& file)>;
void SetShellActionResponder(ShellActionResponder responder);   // empty: the desktop

// Opens the file with the desktop's default application (a URL, never a command line).
void OpenFileInDesktop(const std::filesystem::path& file);
// Asks the file manager to show the file selected (org.freedesktop.FileManager1 over the
// session bus); without one, opens the file's folder.
void ShowFileInFolder(const std::filesystem::path& file);
