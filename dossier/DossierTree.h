#pragma once
// The dossier tree view: items bound to model elements, labels, icons, listing by
// submission and filter, rebuilds, searches. The window is reached only through
// TreeViewOps; the Qt implementation runs every operation on the window thread.
#include <string>

#include <tinyxml2.h>

#include "dossier/ProjectState.h"

// Operations of a tree window. Item data is the bound element (dossier tree) or
// the bound TSubmission (submissions tree); null when nothing is bound.
class TreeViewOps {
public:
    virtual ~TreeViewOps() = default;
    virtual void DeleteAllItems() = 0;
    virtual void DeleteItem(HTREEITEM item) = 0;
    // parent null: top level. Image is used as image and selected image.
    virtual HTREEITEM InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image,
                                 void* data) = 0;
    virtual void Expand(HTREEITEM item, bool expand) = 0;
    virtual void Select(HTREEITEM item) = 0;
    struct ItemInfo {
        std::wstring label;       // up to 1024 characters
        void* data = nullptr;
        bool hasChildren = false;
        bool expanded = false;
        bool expandedOnce = false;
        int image = -1;
    };
    virtual bool GetItem(HTREEITEM item, ItemInfo& info) = 0;
    // Sets image, selected and expanded image to one index, clears the state image;
    // a non-null label replaces the text.
    virtual void SetItemImage(HTREEITEM item, int image, const std::wstring* label) = 0;
    virtual HTREEITEM GetRoot() = 0;                 // first top-level item
    virtual HTREEITEM GetChild(HTREEITEM item) = 0;
    virtual HTREEITEM GetNextSibling(HTREEITEM item) = 0;
    virtual HTREEITEM GetParent(HTREEITEM item) = 0;
    virtual void ScrollToTopAndRedraw() = 0;
};

// The dossier tree of the running program (null: no window, the tree operations do nothing).
extern TreeViewOps* RightTreeView;
extern bool _TreeRebuilding;
extern bool _DONT_SELECT_ROOT_NOW;

inline constexpr const wchar_t* kRootLabel = L"Регистрационное Досье";
inline constexpr wchar_t kLRE = L'\u202A';

// Shows a freshly built model: empty tree, root item, every element below it, root selected.
void ShowNewProjectTree();
void rebuild_Tree(const wchar_t* statusText);
// Empties the dossier tree (a discarded model must not stay reachable from items).
void ClearDossierTree();
// Scrolls the dossier tree to its top and redraws it.
void ScrollDossierTreeTop();
void RebuildTreeAsync();
