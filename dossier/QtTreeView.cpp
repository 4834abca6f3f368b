/*
 * A tree view over a QTreeWidget, with every operation run through RunOnWindowThread. Handles are
 * item pointers that FromQt and ToQt turn to and from Qt items. Since an item can be deleted while
 * a handle to it is still out, live_ holds the items now in the widget: it is filled on insert and
 * by the model's rowsInserted, pruned by rowsAboutToBeRemoved, and emptied on a model reset or by
 * DeleteAllItems. Each operation maps its handle through Live first, so a stale or null handle
 * makes it do nothing or give null or false. Image, caller data and an expanded-once flag live in
 * data roles of column 0.
 */
#include "dossier/QtTreeView.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QScrollBar>

#include "dossier/TreeIcons.h"
#include "windowservices/WindowThread.h"

namespace {

// QTreeWidget keeps the item-from-index lookup protected; the live-item bookkeeping needs it
// when the model reports rows that are about to go.
class ItemTree : public QTreeWidget {
public:
    using QTreeWidget::QTreeWidget;
    using QTreeWidget::itemFromIndex;
};

}  // namespace

// With no parent this object owns the widget and deletes it in the destructor; with a parent, the
// parent owns it.
QtTreeView::QtTreeView(QWidget* parent)
{
    RunOnWindowThread([&] {
        auto* tree = new ItemTree(parent);
        tree_ = tree;
        owned_ = parent == nullptr;
        tree->setColumnCount(1);
        tree->setHeaderHidden(true);
        tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
        tree->setIconSize(QSize(kTreeIconSize, kTreeIconSize));
        tree->setUniformRowHeights(true);
        tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The one column sizes to its longest label instead of stretching, so a long label brings
        // up the horizontal scroll bar.
        tree->header()->setStretchLastSection(false);
        tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

        // The bookkeeping connections end with this object (the guard goes in the destructor)
        // or with the widget (the guard is its child), whichever goes first.
        guard_ = new QObject(tree);
        // Connections with guard as their context end when guard is deleted, so these lambdas
        // capturing this never run after the destructor has removed it.
        QObject* guard = guard_;
        // Expanding by the user sets the same expanded-once flag that Expand sets.
        QObject::connect(tree, &QTreeWidget::itemExpanded, guard,
                         [](QTreeWidgetItem* item) { item->setData(0, ExpandedOnceRole, true); });

        // Items leave the tree by many roads (delete, clear, take); follow them all through the model.
        QAbstractItemModel* model = tree->model();
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, guard,
                         [this, tree](const QModelIndex& parentIndex, int first, int last) {
                             // The rows still exist when this fires, so itemFromIndex resolves
                             // them; each subtree is untracked because children go with their row.
                             for (int row = first; row <= last; ++row)
                                 Untrack(tree->itemFromIndex(tree->model()->index(row, 0, parentIndex)));
                         });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, guard,
                         [this, tree](const QModelIndex& parentIndex, int first, int last) {
                             // Tracks items added by any route, whole subtrees included; tracking
                             // an item that InsertItem already tracked does no harm.
                             for (int row = first; row <= last; ++row)
                                 Track(tree->itemFromIndex(tree->model()->index(row, 0, parentIndex)));
                         });
        // A reset reports no single rows, so the whole set is dropped.
        QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, guard, [this] { live_.clear(); });
    });
}

QtTreeView::~QtTreeView()
{
    RunOnWindowThread([&] {
        // Only our own connections go: the widget keeps its own to its model when it outlives us.
        delete guard_.data();
        if (owned_)
            delete tree_.data();
    });
}

QTreeWidgetItem* QtTreeView::Live(HTREEITEM item) const
{
    // A handle counts only while its item is in the set, so a stale or null handle gives null.
    QTreeWidgetItem* q = ToQt(item);
    return q && live_.count(q) ? q : nullptr;
}

namespace {
// Calls fn for the item and every item below it.
template <typename Fn>
void ForSubtree(QTreeWidgetItem* item, Fn fn)
{
    if (!item)
        return;
    // An explicit stack instead of recursion; the visiting order does not matter for inserting
    // into or erasing from the set.
    std::vector<QTreeWidgetItem*> stack{item};
    while (!stack.empty()) {
        QTreeWidgetItem* cur = stack.back();
        stack.pop_back();
        fn(cur);
        for (int i = 0; i < cur->childCount(); ++i)
            stack.push_back(cur->child(i));
    }
}
}  // namespace

void QtTreeView::Track(QTreeWidgetItem* item)
{
    ForSubtree(item, [this](QTreeWidgetItem* q) { live_.insert(q); });
}

void QtTreeView::Untrack(QTreeWidgetItem* item)
{
    ForSubtree(item, [this](QTreeWidgetItem* q) { live_.erase(q); });
}

void QtTreeView::DeleteAllItems()
{
    RunOnWindowThread([&] {
        if (tree_)
            tree_->clear();
        // Cleared even when the widget is already gone.
        live_.clear();
    });
}

void QtTreeView::DeleteItem(HTREEITEM item)
{
    RunOnWindowThread([&] {
        if (QTreeWidgetItem* q = Live(item)) {
            // Untracked before the delete so the set never keeps a freed pointer; the removal
            // signal untracking it again changes nothing.
            Untrack(q);
            delete q;
        }
    });
}

HTREEITEM QtTreeView::InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data)
{
    HTREEITEM result = nullptr;
    RunOnWindowThread([&] {
        if (!tree_)
            return;
        QTreeWidgetItem* parentItem = nullptr;
        // A null parent means top level; a stale parent makes no item and returns null.
        if (parent) {
            parentItem = Live(parent);
            if (!parentItem)
                return;
        }
        auto* item = new QTreeWidgetItem;
        item->setText(0, QString::fromStdWString(label));
        item->setIcon(0, TreeIcon(image));
        // The caller's pointer is kept as a number, and GetItem gives it back unchanged.
        item->setData(0, DataRole, QVariant::fromValue(reinterpret_cast<quintptr>(data)));
        item->setData(0, ImageRole, image);
        if (parentItem) {
            if (atFront)
                parentItem->insertChild(0, item);
            else
                parentItem->addChild(item);
        } else {
            if (atFront)
                tree_->insertTopLevelItem(0, item);
            else
                tree_->addTopLevelItem(item);
        }
        Track(item);
        result = FromQt(item);
    });
    return result;
}

void QtTreeView::Expand(HTREEITEM item, bool expand)
{
    RunOnWindowThread([&] {
        QTreeWidgetItem* q = Live(item);
        if (!q || q->childCount() == 0)   // an item without children has nothing to expand
            return;
        q->setExpanded(expand);
        // Expansion by the program also marks the item as expanded once.
        if (expand)
            q->setData(0, ExpandedOnceRole, true);
    });
}

void QtTreeView::Select(HTREEITEM item)
{
    RunOnWindowThread([&] {
        if (QTreeWidgetItem* q = Live(item)) {
            // Replaces the whole extended selection with this one item.
            tree_->setCurrentItem(q, 0, QItemSelectionModel::ClearAndSelect);
            tree_->scrollToItem(q);
        }
    });
}

bool QtTreeView::GetItem(HTREEITEM item, ItemInfo& info)
{
    bool ok = false;
    RunOnWindowThread([&] {
        QTreeWidgetItem* q = Live(item);
        if (!q)
            return;
        info.label = q->text(0).toStdWString();
        info.data = reinterpret_cast<void*>(q->data(0, DataRole).value<quintptr>());
        info.hasChildren = q->childCount() > 0;
        // Reported as collapsed whenever there are no children, whatever Qt's flag says.
        info.expanded = info.hasChildren && q->isExpanded();
        info.expandedOnce = q->data(0, ExpandedOnceRole).toBool();
        const QVariant image = q->data(0, ImageRole);
        // -1 when no image was stored.
        info.image = image.isValid() ? image.toInt() : -1;
        ok = true;
    });
    return ok;
}

void QtTreeView::SetItemImage(HTREEITEM item, int image, const std::wstring* label)
{
    RunOnWindowThread([&] {
        QTreeWidgetItem* q = Live(item);
        if (!q)
            return;
        q->setIcon(0, TreeIcon(image));
        q->setData(0, ImageRole, image);
        if (label)
            q->setText(0, QString::fromStdWString(*label));
    });
}

void QtTreeView::SetItemText(HTREEITEM item, const std::wstring& label)
{
    RunOnWindowThread([&] {
        if (QTreeWidgetItem* q = Live(item))
            q->setText(0, QString::fromStdWString(label));
    });
}

HTREEITEM QtTreeView::GetRoot()
{
    HTREEITEM result = nullptr;
    RunOnWindowThread([&] {
        // The first top-level item; any further top-level items come through GetNextSibling.
        if (tree_ && tree_->topLevelItemCount() > 0)
            result = FromQt(tree_->topLevelItem(0));
    });
    return result;
}

HTREEITEM QtTreeView::GetChild(HTREEITEM item)
{
    HTREEITEM result = nullptr;
    RunOnWindowThread([&] {
        QTreeWidgetItem* q = Live(item);
        if (q && q->childCount() > 0)
            result = FromQt(q->child(0));
    });
    return result;
}

HTREEITEM QtTreeView::GetNextSibling(HTREEITEM item)
{
    HTREEITEM result = nullptr;
    RunOnWindowThread([&] {
        QTreeWidgetItem* q = Live(item);
        if (!q)
            return;
        // Children and top-level items are indexed differently; a top-level item has no parent.
        if (QTreeWidgetItem* parent = q->parent()) {
            const int index = parent->indexOfChild(q);
            if (index + 1 < parent->childCount())
                result = FromQt(parent->child(index + 1));
        } else if (tree_) {
            const int index = tree_->indexOfTopLevelItem(q);
            // indexOfTopLevelItem gives -1 for an item that is not at the top level here, and then
            // the result stays null.
            if (index >= 0 && index + 1 < tree_->topLevelItemCount())
                result = FromQt(tree_->topLevelItem(index + 1));
        }
    });
    return result;
}

HTREEITEM QtTreeView::GetParent(HTREEITEM item)
{
    HTREEITEM result = nullptr;
    RunOnWindowThread([&] {
        if (QTreeWidgetItem* q = Live(item))
            result = FromQt(q->parent());
    });
    return result;
}

void QtTreeView::ScrollToTopAndRedraw()
{
    RunOnWindowThread([&] {
        if (!tree_)
            return;
        // Back to the top and the left edge, then the viewport is repainted.
        tree_->scrollToTop();
        if (QScrollBar* bar = tree_->horizontalScrollBar())
            bar->setValue(bar->minimum());
        tree_->viewport()->update();
    });
}
