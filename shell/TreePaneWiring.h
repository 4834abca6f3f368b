#pragma once
// The tree panes' notifications reach their rules (shell/TreePanes.h): selections, clicks,
// double clicks and expansion of both trees, the dossier items' text colours, the dossier
// tree's context menu and the files a file manager drops on it.
#include <QStyledItemDelegate>

class MainWindow;

// Connects the main window's two trees. The connections act only while this window is the
// main window and has not been taken down.
void InstallTreePaneWiring(MainWindow* window);

// Draws dossier items in the colour of getItemTextColor (the tree's own where it gives none).
// The items keep the tree's own colours while a job runs (the job has the model to itself)
// and while the view has changes its widget does not show yet (an item may still name an
// element that has gone).
class DossierItemDelegate : public QStyledItemDelegate {
public:
    DossierItemDelegate(MainWindow* window, QObject* parent) : QStyledItemDelegate(parent), window_(window) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    MainWindow* window_;
};
