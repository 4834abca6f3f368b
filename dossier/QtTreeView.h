#pragma once
// TreeViewOps on a QTreeWidget with multi-selection. Every operation runs on the window
// thread (a job's calls wait there, as sent window messages do). Handles are the
// QTreeWidgetItem pointers; a handle of an item that is no longer in the tree is refused
// (reads fail, changes do nothing) instead of being followed.
#include <unordered_set>

#include <QPointer>
#include <QTreeWidget>

#include "dossier/DossierTree.h"

class QtTreeView : public TreeViewOps {
public:
    // Creates the widget on the window thread; without a parent the view owns it.
    explicit QtTreeView(QWidget* parent = nullptr);
    ~QtTreeView() override;
    QtTreeView(const QtTreeView&) = delete;
    QtTreeView& operator=(const QtTreeView&) = delete;

    QTreeWidget* widget() const { return tree_; }
    static QTreeWidgetItem* ToQt(HTREEITEM item) { return reinterpret_cast<QTreeWidgetItem*>(item); }
    static HTREEITEM FromQt(QTreeWidgetItem* item) { return reinterpret_cast<HTREEITEM>(item); }

    void DeleteAllItems() override;
    void DeleteItem(HTREEITEM item) override;
    HTREEITEM InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data) override;
    void Expand(HTREEITEM item, bool expand) override;
    void Select(HTREEITEM item) override;
    bool GetItem(HTREEITEM item, ItemInfo& info) override;
    void SetItemImage(HTREEITEM item, int image, const std::wstring* label) override;
    void SetItemText(HTREEITEM item, const std::wstring& label) override;
    HTREEITEM GetRoot() override;
    HTREEITEM GetChild(HTREEITEM item) override;
    HTREEITEM GetNextSibling(HTREEITEM item) override;
    HTREEITEM GetParent(HTREEITEM item) override;
    void ScrollToTopAndRedraw() override;

    // Item data roles (column 0).
    enum Role : int {
        DataRole = Qt::UserRole,          // bound element or record, as quintptr
        ImageRole = Qt::UserRole + 1,     // image index
        ExpandedOnceRole = Qt::UserRole + 2,
    };

private:
    // Window thread only.
    QTreeWidgetItem* Live(HTREEITEM item) const;
    void Track(QTreeWidgetItem* item);
    void Untrack(QTreeWidgetItem* item);

    QPointer<QTreeWidget> tree_;
    QPointer<QObject> guard_;   // receiver of the bookkeeping connections
    bool owned_ = false;
    std::unordered_set<QTreeWidgetItem*> live_;
};
