// The system's file dialogs on Qt's own file dialog.
#include "windowservicesui/QtFileDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QString>
#include <QStringList>

#include "windowservices/FileDialogs.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowThread.h"

namespace {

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

FileDialogResult ShowQtDialog(const FileDialogRequest& request)
{
    FileDialogResult result;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        RunOnWindowThread([&]() { result = RunQtDialog(request); });
    return result;
}

}  // namespace

void InstallQtFileDialogs() { SetFileDialogRunner(ShowQtDialog); }
