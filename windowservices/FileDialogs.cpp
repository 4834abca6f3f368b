// The system's file dialogs, with the seam that tests answer through.
#include "windowservices/FileDialogs.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <QDir>
#include <QStandardPaths>

#include "foundation/Helpers.h"
#include "windowservices/Settings.h"

namespace {

// g_mutex guards the responder and the runner. ShowFileDialog copies both under it and calls them
// outside it, so a dialog that is open does not block another thread from setting either.
std::mutex g_mutex;
FileDialogResponder g_responder;
FileDialogRunner g_runner = nullptr;

bool IsFolder(const std::wstring& folder)
{
    // The error_code overload makes a missing or unreadable path count as no folder instead of
    // throwing; empty text is never a folder.
    std::error_code error;
    return !folder.empty() && std::filesystem::is_directory(WidePath(folder), error);
}

std::wstring StartFolder(const FileDialogRequest& request)
{
    if (request.rememberIn) {
        const std::wstring remembered = Persistent_LoadText(request.rememberIn);
        if (IsFolder(remembered))
            return remembered;
    }
    // A folder the caller has just seen is only checked for emptiness, which spares a second look
    // at the disk; otherwise it must exist as a folder.
    if (request.folderSeen ? !request.folder.empty() : IsFolder(request.folder))
        return request.folder;
    return UserDocumentsFolder();
}

void RememberFolder(const FileDialogRequest& request, const FileDialogResult& result)
{
    // For OpenFiles the first chosen path's folder is stored for all of them, so choosing
    // /home/a/b.PRD stores /home/a.
    if (!request.rememberIn || !result.accepted || result.paths.empty() || result.paths.front().empty())
        return;
    const std::filesystem::path chosen = WidePath(result.paths.front());
    if (chosen.has_parent_path())
        Persistent_SaveText(request.rememberIn, PathToWide(chosen.parent_path()));
}

}   // namespace

std::wstring UserDocumentsFolder()
{
    const std::wstring documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdWString();
    return IsFolder(documents) ? documents : QDir::homePath().toStdWString();
}

void SetFileDialogResponder(FileDialogResponder responder)
{
    std::lock_guard lock(g_mutex);
    g_responder = std::move(responder);
}

void SetFileDialogRunner(FileDialogRunner runner)
{
    std::lock_guard lock(g_mutex);
    g_runner = runner;
}

FileDialogResult ShowFileDialog(const FileDialogRequest& request)
{
    FileDialogResponder responder;
    FileDialogRunner runner;
    {
        std::lock_guard lock(g_mutex);
        responder = g_responder;
        runner = g_runner;
    }
    FileDialogRequest asked = request;
    asked.folder = StartFolder(request);
    FileDialogResult result;
    // The responder wins over the runner. With neither, the default result stays: not accepted and
    // no paths.
    if (responder)
        result = responder(asked);
    else if (runner)
        result = runner(asked);
    RememberFolder(request, result);
    return result;
}
