#pragma once
// The tree window as the model's operations see it: the operations of a tree window
// (TreeViewOps, implemented by the widget layer), what an item's data is, the tree's icons, and
// the item helpers the document operations use. The binding of the model to the tree is
// dossier/DossierTree.h.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml2.h>

#include "dossier/ProjectState.h"

// Operations of a tree window. Item data is the bound element (dossier tree) or
// the submission number (submissions tree, see SubmissionData); null when nothing is bound.
class TreeViewOps {
public:
    virtual ~TreeViewOps() = default;
    virtual void DeleteAllItems() = 0;
    virtual void DeleteItem(HTREEITEM item) = 0;
    // parent null: top level. Image is used as image and selected image.
    virtual HTREEITEM InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data) = 0;
    virtual void Expand(HTREEITEM item, bool expand) = 0;
    virtual void Select(HTREEITEM item) = 0;
    struct ItemInfo {
        std::wstring label;   // up to 1024 characters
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
    // Replaces the text only.
    virtual void SetItemText(HTREEITEM item, const std::wstring& label)
    {
        ItemInfo info;
        if (GetItem(item, info))
            SetItemImage(item, info.image, &label);
    }
    // Replaces the item data (null: the item no longer refers to anything).
    virtual void SetItemData(HTREEITEM item, void* data) = 0;
    virtual HTREEITEM GetRoot() = 0;   // first top-level item
    virtual HTREEITEM GetChild(HTREEITEM item) = 0;
    virtual HTREEITEM GetNextSibling(HTREEITEM item) = 0;
    virtual HTREEITEM GetParent(HTREEITEM item) = 0;
    // The last child of item (null: none). A view that knows it answers without walking.
    virtual HTREEITEM GetLastChild(HTREEITEM item)
    {
        HTREEITEM last = nullptr;
        for (HTREEITEM cur = GetChild(item); cur; cur = GetNextSibling(cur))
            last = cur;
        return last;
    }
    virtual void ScrollToTopAndRedraw() = 0;
    // About this many items are inserted next (a rebuild): a view that keeps its items in
    // arrays makes room for them at once.
    virtual void Reserve([[maybe_unused]] std::size_t items) {}

    // A job that goes on using the view holds it; the view's owner waits for the holds to go
    // before it destroys the view.
    void Hold() { holds_.fetch_add(1); }
    void Release() { holds_.fetch_sub(1); }
    int Holds() const { return holds_.load(); }

private:
    std::atomic<int> holds_{0};
};

// The dossier tree of the running program (null: no window, the tree operations do nothing).
extern TreeViewOps* RightTreeView;

inline constexpr wchar_t kLRE = L'\u202A';

// Item data of the dossier tree is the bound node as tinyxml2::XMLNode* (cast to
// void*); of the submissions tree the submission's number (plus one, so that
// submission 0 is not taken for "nothing bound"). Items never point into
// _Submissions: the vector moves when it grows and is replaced on Cancel.
inline void* NodeData(tinyxml2::XMLNode* node) { return static_cast<void*>(node); }
inline tinyxml2::XMLNode* DataNode(void* data) { return static_cast<tinyxml2::XMLNode*>(data); }
inline void* SubmissionData(int number) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(number) + 1); }
inline int DataSubmission(void* data) { return static_cast<int>(reinterpret_cast<std::intptr_t>(data) - 1); }

// Image indices of the tree icons (one list of 31).
enum TreeImage : int {
    IMG_FOLDER = 0,
    IMG_FOLDER_OPEN = 1,
    IMG_SECTION = 2,
    IMG_WORD = 3,
    IMG_PDF = 4,
    IMG_SECTION_WITH_DOC = 5,
    IMG_BLANK_PAGE = 6,
    IMG_PDF_APPEND = 7,
    IMG_PDF_DELETE = 8,
    IMG_PDF_REPLACE = 9,
    IMG_PDF_SIGNED = 10,   // 10..13: new, append, delete, replace
    IMG_PDF_LOCKED = 14,   // 14..17
    IMG_WORD_APPEND = 18,
    IMG_WORD_DELETE = 19,
    IMG_WORD_REPLACE = 20,
    IMG_WORD_SIGNED = 21,   // 21..24
    IMG_WORD_LOCKED = 25,   // 25..28
    IMG_NOT_VERIFIED = 29,
    IMG_VERIFIED = 30,
    IMG_COUNT = 31,
};

// Inserts an item (end of the parent's children, or front) and expands the parent.
HTREEITEM InsertTreeItem(TreeViewOps* tree, HTREEITEM parent, const std::wstring& label, int image, void* data,
                         bool atFront = false);
// Sets the three images to one index and clears the state image; a label replaces the text.
void SetTreeItemImage(TreeViewOps* tree, HTREEITEM item, int image, const wchar_t* label = nullptr);

// The next item of a pre-order walk below start (null start: the whole tree), or null.
HTREEITEM TreeView_NextBelow(TreeViewOps* tree, HTREEITEM cur, HTREEITEM start);

// Calls fn(item) for every item below start, pre-order, until fn returns true; returns that item.
template <typename Fn>
HTREEITEM WalkBelow(TreeViewOps* tree, HTREEITEM start, Fn&& fn)
{
    if (!tree)
        return nullptr;
    HTREEITEM cur = start ? tree->GetChild(start) : tree->GetRoot();
    while (cur) {
        if (fn(cur))
            return cur;
        cur = TreeView_NextBelow(tree, cur, start);
    }
    return nullptr;
}

// The item bound to node below item (null: the whole tree), pre-order; null when none is.
HTREEITEM TreeView_FindNode(TreeViewOps* tree, HTREEITEM item, const tinyxml2::XMLNode* node);
