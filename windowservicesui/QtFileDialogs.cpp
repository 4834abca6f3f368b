// The system's file dialogs on Qt's own file dialog.
#include "windowservicesui/QtFileDialogs.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QString>
#include <QStringList>

#include "windowservices/FileDialogs.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowThread.h"

namespace {

// A folder's type: Qt's Russian translation has no text for it.
class RussianTypes : public QAbstractFileIconProvider {
public:
    QString type(const QFileInfo& info) const override
    {
        return info.isDir() ? QStringLiteral("Папка") : QAbstractFileIconProvider::type(info);
    }
};

// Qt's file model formats sizes and dates in the system's locale, whatever the program's:
// the dialog shows them in the program's own (QLocale's default).
class ProgramLocaleColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (index.column() != 1 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == 3)
            return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        if (files->isDir(source))
            return QString();
        return QLocale().formattedDataSize(files->size(source), 2, QLocale::DataSizeTraditionalFormat);
    }
};

QString NameFilter(const FileDialogFilter& filter)
{
    // The patterns come as the system's dialogs take them, "*.pdf;*.doc"; Qt separates them
    // with blanks. "*.*" matches every file there but only names with a dot here.
    QStringList patterns;
    for (const QString& part : Q(filter.pattern).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString pattern = part.trimmed();
        if (!pattern.isEmpty())
            patterns.push_back(pattern == QStringLiteral("*.*") ? QStringLiteral("*") : pattern);
    }
    if (patterns.isEmpty())
        patterns.push_back(QStringLiteral("*"));
    return Q(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
}

FileDialogResult RunQtDialog(const FileDialogRequest& request)
{
    FileDialogResult result;
    QWidget* owner = request.owner ? request.owner : QApplication::activeWindow();
    RussianTypes types;   // outlives the dialog, which does not own it
    QFileDialog dialog(owner, Q(request.title));
    dialog.setIconProvider(&types);
    dialog.setProxyModel(new ProgramLocaleColumns(&dialog));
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

}   // namespace

void InstallQtFileDialogs() { SetFileDialogRunner(ShowQtDialog); }
