#pragma once
// What the user does with the dossier tree: its context menu and commands, the reaction to a
// selection, opening a document or showing it in its folder.
#include <functional>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"

class QPoint;
class QWidget;
class QtTreeView;

// Command ids of the context menu.
enum TreeCommand : int {
    ID_ADD_DOCUMENTS = 32779,
    ID_JOIN_DOCUMENTS = 32834,
    ID_REPLACE_DOCUMENT = 32835,
    ID_DELETE_DOCUMENT = 32794,
    ID_DELETE_DOCUMENTS = 32837,
    ID_OPEN_DOCUMENT = 32799,
    ID_SHOW_IN_FOLDER = 32800,
    ID_EXPAND_CHILDREN = 32809,
    ID_COLLAPSE_FOLDER = 32847,
    ID_EXPAND_FOLDER = 32848,
    ID_COLLAPSE_CHILDREN = 32810,
    ID_CHILDREN_WITH_DOCUMENTS = 32813,
    ID_CHILDREN_EMPTY = 32814,
    ID_SEPARATOR = 0,
};

// The entries of the context menu for the selection (display order) and the item under the
// point, separators included as ID_SEPARATOR; empty: no menu.
std::vector<int> ContextMenuEntries(TreeViewOps* tree, const std::vector<HTREEITEM>& selected, HTREEITEM item);
// The text of an entry.
std::wstring ContextMenuText(int id);

// Shows the context menu for a request at a point of the tree widget's viewport, and runs the
// chosen command.
void ShowTreeContextMenu(QtTreeView* tree, const QPoint& viewportPoint);
// The same from the keyboard (the Menu key, Shift+F10): the menu opens at the current item
// when it is selected, else at the first selected one; nothing when none is selected.
void ShowTreeContextMenuAtSelection(QtTreeView* tree);
// Runs one command of the menu on the item (and, for ID_DELETE_DOCUMENTS, the selection).
void RunTreeCommand(QtTreeView* tree, int command, HTREEITEM item, const std::vector<HTREEITEM>& selected);

// Tests answer the menu in place of the user: they get the entries and return the chosen id
// (0: none).
using ContextMenuResponder = std::function<int(const std::vector<int>& entries)>;
void SetContextMenuResponder(ContextMenuResponder responder);   // empty: the real menu

// The reaction to a selection: the dossier properties for the root (openProperties), the code
// in the status bar, the first-page preview of a document.
void OnDossierSelect(QWidget* host, tinyxml2::XMLNode* node, bool openProperties);
// Only the preview of the selected item (null: none), with previews on: the document's page,
// or a blank pane for anything else and while the page is being made.
void ShowSelectionPreview(tinyxml2::XMLNode* node);
void OpenDocumentInExplorer(tinyxml2::XMLNode* node, int command);

// The preview pane as the selection uses it: a BMP to show, or null to clear it. The window
// that owns the pane installs it.
using PreviewLoader = std::function<void(const std::wstring* bmpPath)>;
void SetPreviewLoader(PreviewLoader loader);
