// The system's file dialogs, with the seam that tests answer through.
#include "windowservices/FileDialogs.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include "foundation/Helpers.h"
#include "windowservices/QtText.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowThread.h"

namespace {

std::mutex g_mutex;
FileDialogResponder g_responder;

// "*.*" matches every file on Windows but only names with a dot here.
QString NameFilter(const FileDialogFilter& filter)
{
    const QString pattern = filter.pattern == L"*.*" ? QStringLiteral("*") : Q(filter.pattern);
    return Q(filter.name) + QStringLiteral(" (") + pattern + QStringLiteral(")");
}

FileDialogResult RunQtDialog(const FileDialogRequest& request)
{
    FileDialogResult result;
    QWidget* owner = request.owner ? request.owner : QApplication::activeWindow();
    QFileDialog dialog(owner, Q(request.title));
    switch (request.kind) {
    case FileDialogRequest::OpenFile:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case FileDialogRequest::OpenFiles:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        break;
    case FileDialogRequest::SaveFile:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
        break;
    }
    QStringList filters;
    for (const FileDialogFilter& f : request.filters)
        filters.push_back(NameFilter(f));
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        if (request.selectedFilter >= 0 && request.selectedFilter < filters.size())
            dialog.selectNameFilter(filters[request.selectedFilter]);
    }
    dialog.setDirectory(Q(request.folder));
    if (!request.defaultExtension.empty())
        dialog.setDefaultSuffix(Q(request.defaultExtension));
    if (!request.fileName.empty())
        dialog.selectFile(Q(request.fileName));
    if (dialog.exec() != QDialog::Accepted)
        return result;
    for (const QString& file : dialog.selectedFiles())
        result.paths.push_back(file.toStdWString());
    result.accepted = !result.paths.empty();
    return result;
}

bool IsFolder(const std::wstring& folder)
{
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
    if (IsFolder(request.folder))
        return request.folder;
    return UserDocumentsFolder();
}

void RememberFolder(const FileDialogRequest& request, const FileDialogResult& result)
{
    if (!request.rememberIn || !result.accepted || result.paths.empty() || result.paths.front().empty())
        return;
    const std::filesystem::path chosen = WidePath(result.paths.front());
    if (chosen.has_parent_path())
        Persistent_SaveText(request.rememberIn, PathToWide(chosen.parent_path()));
}

}  // namespace

std::wstring UserDocumentsFolder()
{
    const std::wstring documents =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdWString();
    return IsFolder(documents) ? documents : QDir::homePath().toStdWString();
}

void SetFileDialogResponder(FileDialogResponder responder)
{
    std::lock_guard lock(g_mutex);
    g_responder = std::move(responder);
}

FileDialogResult ShowFileDialog(const FileDialogRequest& request)
{
    FileDialogResponder responder;
    {
        std::lock_guard lock(g_mutex);
        responder = g_responder;
    }
    FileDialogRequest asked = request;
    asked.folder = StartFolder(request);
    FileDialogResult result;
    if (responder)
        result = responder(asked);
    else if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        RunOnWindowThread([&]() { result = RunQtDialog(asked); });
    RememberFolder(request, result);
    return result;
}
