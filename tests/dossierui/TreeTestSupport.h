#pragma once
// A fixture for tests of the dossier tree widget: the Qt tree view installed as RightTreeView,
// with what every dossier-tree fixture has (support/TreeFixture.h).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "dossierui/QtTreeView.h"
#include "support/EventWait.h"
#include "support/TreeFixture.h"

// The width column 0 needs to show every row that can be seen (not below a collapsed item)
// whole: its indentation, icon and text.
inline int ColumnNeeded(QTreeWidget* tree)
{
    int needed = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QRect rect = tree->visualItemRect(*it);
        if (rect.isValid())
            needed = std::max(needed, rect.left() + tree->horizontalScrollBar()->value() +
                                          tree->sizeHintForIndex(tree->indexFromItem(*it)).width());
    }
    return needed;
}

class TreeFixture : public TreeFixtureOn<QtTreeView> {
protected:
    QTreeWidget* W() const { return view->widget(); }
    QTreeWidgetItem* Q(HTREEITEM item) const { return view->ToQt(item); }
    static HTREEITEM H(QTreeWidgetItem* item) { return QtTreeView::FromQt(item); }

    // Every row below item (null: whole tree) in display order, depth relative to item's children.
    std::vector<TreeRow> Rows(QTreeWidgetItem* item = nullptr) const
    {
        std::vector<TreeRow> rows;
        struct Entry {
            QTreeWidgetItem* item;
            int depth;
        };
        std::vector<Entry> stack;
        if (item) {
            for (int i = item->childCount() - 1; i >= 0; --i)
                stack.push_back({item->child(i), 0});
        } else {
            for (int i = W()->topLevelItemCount() - 1; i >= 0; --i)
                stack.push_back({W()->topLevelItem(i), 0});
        }
        while (!stack.empty()) {
            Entry e = stack.back();
            stack.pop_back();
            rows.push_back({e.depth, e.item->text(0).toStdWString(), e.item->data(0, QtTreeView::ImageRole).toInt()});
            for (int i = e.item->childCount() - 1; i >= 0; --i)
                stack.push_back({e.item->child(i), e.depth + 1});
        }
        return rows;
    }

    int ItemCount() const { return static_cast<int>(Rows().size()); }

    static int Image(QTreeWidgetItem* item) { return item->data(0, QtTreeView::ImageRole).toInt(); }

    // Labels of the children of the item bound to the element, in tree order.
    std::vector<std::wstring> TreeChildren(tinyxml2::XMLElement* parent)
    {
        std::vector<std::wstring> labels;
        QTreeWidgetItem* item = Q(ItemOf(parent));
        for (int i = 0; item && i < item->childCount(); ++i)
            labels.push_back(item->child(i)->text(0).toStdWString());
        return labels;
    }
    std::wstring LabelOf(HTREEITEM item) { return item ? Q(item)->text(0).toStdWString() : L"(none)"; }
};

using StoredProjectFixture = StoredProjectOn<TreeFixture>;
