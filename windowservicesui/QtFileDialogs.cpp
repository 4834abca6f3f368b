// The system's file dialogs on Qt's own file dialog.
#include "windowservicesui/QtFileDialogs.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QString>
#include <QStyledItemDelegate>
#include <QStringList>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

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
// the detail view shows them in the program's own (QLocale's default). Done in the view's
// delegate, not in a proxy model: behind a proxy the dialog keeps only one of several typed
// names.
class ProgramLocaleColumns : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const auto* files = qobject_cast<const QFileSystemModel*>(index.model());
        if (!files || (index.column() != 1 && index.column() != 3))
            return;
        if (index.column() == 3)
            option->text = QLocale().toString(files->lastModified(index), QLocale::ShortFormat);
        else
            option->text = files->isDir(index) ? QString() : SizeText(files->size(index));
    }

private:
    // Qt's Russian translation has one form of the unit below a kilobyte ("612 байты"): the
    // count takes the form Russian grammar gives it.
    static QString SizeText(qint64 size)
    {
        const QLocale locale;
        if (size < 0 || size >= 1024 || locale.language() != QLocale::Russian)
            return locale.formattedDataSize(size, 2, QLocale::DataSizeTraditionalFormat);
        const qint64 tens = size % 100, units = size % 10;
        const bool few = units >= 2 && units <= 4 && !(tens >= 12 && tens <= 14);
        return locale.toString(size) + (few ? QStringLiteral(" байта") : QStringLiteral(" байт"));
    }
};

// The detail view's columns are as wide as Qt's English samples ("128.88 GB"): wide enough for
// the texts they hold once the folder is read, and after each change of folder.
class ColumnsFitTexts : public QObject {
public:
    ColumnsFitTexts(QFileDialog* dialog, QTreeView* view) : QObject(dialog), view_(view)
    {
        // Sizes and types arrive after the names, from the model's own thread: the columns are
        // fitted once such a batch has come in.
        fit_.setSingleShot(true);
        fit_.setInterval(0);
        connect(&fit_, &QTimer::timeout, this, [this] { Fit(); });
        if (auto* files = dialog->findChild<QFileSystemModel*>()) {
            connect(files, &QFileSystemModel::directoryLoaded, &fit_, qOverload<>(&QTimer::start));
            connect(files, &QAbstractItemModel::dataChanged, &fit_, qOverload<>(&QTimer::start));
            connect(files, &QAbstractItemModel::rowsInserted, &fit_, qOverload<>(&QTimer::start));
        }
        view_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == view_ && event->type() == QEvent::Show)
            Fit();
        return false;
    }

private:
    void Fit()
    {
        if (!view_->model())
            return;
        const QAbstractItemView* items = view_;
        QHeaderView* header = view_->header();
        int others = 0;
        for (int column = 1; column < view_->model()->columnCount(view_->rootIndex()); ++column) {
            const int needed = std::max(items->sizeHintForColumn(column), header->sectionSizeHint(column));
            if (header->sectionSize(column) < needed)
                header->resizeSection(column, needed);
            others += header->sectionSize(column);
        }
        // All columns in sight: the name column gives up the room its names do not need, and
        // the dialog grows, within the screen, by what is still missing.
        const int room = view_->viewport()->width();
        const int names = std::max(items->sizeHintForColumn(0), header->sectionSizeHint(0));
        if (others + header->sectionSize(0) > room)
            header->resizeSection(0, std::max(names, room - others));
        const int missing = others + header->sectionSize(0) - room;
        QWidget* dialog = view_->window();
        if (missing > 0 && !grown_ && dialog->screen()) {
            grown_ = true;
            const QRect screen = dialog->screen()->availableGeometry();
            const int width = std::min(dialog->width() + missing, screen.width());
            dialog->resize(width, dialog->height());
            if (dialog->frameGeometry().right() > screen.right())
                dialog->move(std::max(screen.left(), screen.right() - dialog->frameGeometry().width()), dialog->y());
        }
    }

    QTreeView* view_;
    QTimer fit_;
    bool grown_ = false;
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
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        view->setItemDelegate(new ProgramLocaleColumns(view));
        new ColumnsFitTexts(&dialog, view);
    }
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
