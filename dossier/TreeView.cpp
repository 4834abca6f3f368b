// The tree window's item helpers.
#include "dossier/TreeView.h"

using tinyxml2::XMLNode;

TreeViewOps* RightTreeView = nullptr;

// The next item of a pre-order walk below start (null start: the whole tree), or null.
// Iterative, so a deep tree cannot exhaust the stack.
HTREEITEM TreeView_NextBelow(TreeViewOps* tree, HTREEITEM cur, HTREEITEM start)
{
    if (HTREEITEM child = tree->GetChild(cur))
        return child;
    while (cur && cur != start) {
        if (HTREEITEM sibling = tree->GetNextSibling(cur))
            return sibling;
        cur = tree->GetParent(cur);
    }
    return nullptr;
}

HTREEITEM InsertTreeItem(TreeViewOps* tree, HTREEITEM parent, const std::wstring& label, int image, void* data,
                         bool atFront)
{
    if (!tree)
        return nullptr;
    HTREEITEM item = tree->InsertItem(parent, atFront, label, image, data);
    if (item && parent)
        tree->Expand(parent, true);
    return item;
}

void SetTreeItemImage(TreeViewOps* tree, HTREEITEM item, int image, const wchar_t* label)
{
    if (!tree || !item)
        return;
    if (label) {
        const std::wstring text(label);
        tree->SetItemImage(item, image, &text);
    } else {
        tree->SetItemImage(item, image, nullptr);
    }
}

HTREEITEM TreeView_FindNode(TreeViewOps* tree, HTREEITEM item, const XMLNode* node)
{
    if (!node)
        return nullptr;
    return WalkBelow(tree, item, [&](HTREEITEM cur) {
        TreeViewOps::ItemInfo info;
        return tree->GetItem(cur, info) && info.data && DataNode(info.data) == node;
    });
}
