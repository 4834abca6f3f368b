#pragma once
// What the two tree panes do with their trees' notifications: a submission made current, the
// dossier tree's selection check, double click, folder images, item colours and dropped files.
// The widgets call these; the rules need no widget.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"

class QPoint;
class QWidget;
class QtTreeView;

// Drawing state of an item, as the custom draw reports it.
enum ItemDrawState : unsigned {
    DRAW_SELECTED = 0x1,
    DRAW_FOCUSED = 0x10,
    DRAW_HOT = 0x40,
};

struct TextColor {
    int r = 0, g = 0, b = 0;
    bool operator==(const TextColor&) const = default;
};

// The text colour of a dossier item; none: the tree's own.
std::optional<TextColor> getItemTextColor(const tinyxml2::XMLNode* node, unsigned drawState, int solventCount,
                                          bool colored, const std::set<int>& mandatoryCodes);

// Submissions tree: a selected item makes its submission current and rebuilds the dossier tree.
void OnSubmissionSelected(TreeViewOps* submissions, TreeViewOps* dossier, HTREEITEM item);
// Folder images on expansion and collapse (image 0 or 1 only); the submissions tree keeps the
// open image when collapsed.
void OnFolderExpanded(TreeViewOps* tree, HTREEITEM item, bool expanded, bool submissionsTree);

// Dossier tree: the selection check after a state change (openProperties) or a click; it acts
// only for exactly one selected item and while the cursor is over the tree.
void DossierSelectionCheck(QWidget* host, QtTreeView* tree, bool openProperties, bool cursorInside);
// Double click: the root opens the dossier properties (true: the tree must not fold it), a
// document opens in the desktop.
bool DossierDoubleClick(QWidget* host, QtTreeView* tree);

// Whether a dropped file may be attached: .pdf, .doc, .docx, also with ".sig" after them.
bool IsDroppableDocument(const std::wstring& path);
// Files dropped at a point of the tree's viewport (inside: the point lies in the tree).
void DropFilesOnDossierTree(QtTreeView* tree, const QPoint& viewportPoint, bool inside,
                            const std::vector<std::wstring>& paths);
