#pragma once
// The dossier tree view: items bound to model elements, labels, icons, listing by
// submission and filter, rebuilds, searches. The window is reached only through
// TreeViewOps; the Qt implementation runs every operation on the window thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DocumentIcons.h"
#include "dossier/ProjectState.h"
#include "dossier/TreeView.h"

// Read by the window thread's selection handler, written by a rebuild on any thread.
extern std::atomic<bool> _TreeRebuilding;
extern std::atomic<bool> _DONT_SELECT_ROOT_NOW;

inline constexpr const wchar_t* kRootLabel = L"Регистрационное Досье";

// Shows a freshly built model: empty tree, root item, every element below it, root selected.
void ShowNewProjectTree();
// Builds, numbers and shows a new project's model from the built-in dossier template.
bool CreateNewProject();
// The same from the given template text. False, with a log line, when the text is
// empty or does not parse; the dossier tree is then left as it was.
bool CreateNewProjectFromTemplate(std::string_view xml);
void rebuild_Tree(const wchar_t* statusText);
// Empties the dossier tree (a discarded model must not stay reachable from items).
void ClearDossierTree();
// Scrolls the dossier tree to its top and redraws it.
void ScrollDossierTreeTop();
void RebuildTreeAsync();

// The item of one element by the listing rules of the current submission and the filter.
// Returns the new item; the parent item with hidden set when the filter hides the node;
// null when a document is not listed in the current submission.
HTREEITEM InsertElementItem(TreeViewOps* tree, HTREEITEM parent, tinyxml2::XMLNode* node, bool& hidden, int depth,
                            bool atFront);
// Items of a sibling chain and, below each, of its children (moves the progress bar).
void InsertElementItems(tinyxml2::XMLNode* first, TreeViewOps* tree, HTREEITEM parent, int depth);

// New icons for every item below the item (null: the whole tree); submissions mode reads
// TSubmission data, otherwise the bound element.
void RefreshTreeIcons(TreeViewOps* tree, HTREEITEM item, bool submissionsMode);

// Depth-first, pre-order searches of the items below the item (null: the whole tree),
// never the item itself. Labels are compared from their second character on, ignoring case;
// afterFirstBlank compares only what follows the first blank of that part.
HTREEITEM TreeView_FindLabel(TreeViewOps* tree, HTREEITEM item, const std::wstring& text, bool afterFirstBlank = false);
// The branch of a substance or solvent by its label: a label equal to the text in letter case
// too is preferred, so that records whose labels differ only in case keep their own branches;
// otherwise the first label equal ignoring case.
// Items in taken (may be null) are never returned: they belong to other records.
HTREEITEM TreeView_FindBranch(TreeViewOps* tree, HTREEITEM item, const std::wstring& text,
                              const std::vector<HTREEITEM>* taken = nullptr);
HTREEITEM TreeView_FindCode(TreeViewOps* tree, HTREEITEM item, int code);
// A document item by its "DocId" (exact) / "FileName" (one name in either Unicode form: SameName).
HTREEITEM TreeView_FindDocId(TreeViewOps* tree, HTREEITEM item, const char* docId);
HTREEITEM TreeView_FindFileName(TreeViewOps* tree, HTREEITEM item, const char* fileName);
tinyxml2::XMLElement* TreeView_GetNode(TreeViewOps* tree, HTREEITEM item);
// The element bound to an item, or null, without a log line (searches and handlers read many).
tinyxml2::XMLElement* TreeView_BoundElement(TreeViewOps* tree, HTREEITEM item);
int TreeView_GetCode(TreeViewOps* tree, HTREEITEM item);
// Deletes the item with its children and the bound element with its subtree from the model.
// Substance and solvent records lose the handles of deleted items.
void TreeView_DeleteNode(TreeViewOps* tree, HTREEITEM item);
void TreeView_ExpandAll(TreeViewOps* tree, HTREEITEM item, bool expand);
struct ExpandedCounts {
    int collapsedOnce = 0;   // collapsed, but expanded at least once
    int expanded = 0;
};
ExpandedCounts TreeView_CountExpanded(TreeViewOps* tree, HTREEITEM item);
