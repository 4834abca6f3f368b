#pragma once
// A fixture for the model's tests of the dossier tree: a tree kept in memory installed as
// RightTreeView, with what every dossier-tree fixture has (support/TreeFixture.h).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "support/EventWait.h"
#include "support/MemoryTreeView.h"
#include "support/TreeFixture.h"

class TreeFixture : public TreeFixtureOn<MemoryTreeView> {
protected:
    // Every row below item (null: whole tree) in tree order, depth relative to item's children.
    std::vector<TreeRow> Rows(HTREEITEM item = nullptr) const
    {
        std::vector<TreeRow> rows;
        struct Entry {
            HTREEITEM item;
            int depth;
        };
        std::vector<Entry> stack;
        auto pushChildren = [&](HTREEITEM first, int depth) {
            std::vector<HTREEITEM> children;
            for (HTREEITEM c = first; c; c = view->GetNextSibling(c))
                children.push_back(c);
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                stack.push_back({*it, depth});
        };
        pushChildren(item ? view->GetChild(item) : view->GetRoot(), 0);
        while (!stack.empty()) {
            Entry e = stack.back();
            stack.pop_back();
            TreeViewOps::ItemInfo info;
            view->GetItem(e.item, info);
            rows.push_back({e.depth, info.label, info.image});
            pushChildren(view->GetChild(e.item), e.depth + 1);
        }
        return rows;
    }

    int ItemCount() const { return static_cast<int>(Rows().size()); }

    // The image, label and number of children of an item.
    int ImageOf(HTREEITEM item) const { return Info(item).image; }
    std::wstring LabelOf(HTREEITEM item) const { return item ? Info(item).label : L"(none)"; }
    int ChildCount(HTREEITEM item) const
    {
        int count = 0;
        for (HTREEITEM c = view->GetChild(item); c; c = view->GetNextSibling(c))
            ++count;
        return count;
    }

    // Labels of the children of the item bound to the element, in tree order.
    std::vector<std::wstring> TreeChildren(tinyxml2::XMLElement* parent)
    {
        std::vector<std::wstring> labels;
        HTREEITEM item = ItemOf(parent);
        for (HTREEITEM c = item ? view->GetChild(item) : nullptr; c; c = view->GetNextSibling(c))
            labels.push_back(LabelOf(c));
        return labels;
    }

private:
    TreeViewOps::ItemInfo Info(HTREEITEM item) const
    {
        TreeViewOps::ItemInfo info;
        view->GetItem(item, info);
        return info;
    }
};

using StoredProjectFixture = StoredProjectOn<TreeFixture>;
