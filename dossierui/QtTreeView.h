#pragma once
// TreeViewOps on a QTreeWidget with multi-selection.
//
// The view keeps its own item structure, which any thread reads and changes under a lock
// at the cost of a function call; the widget is a picture of it that the window thread
// brings up to date in batches (queued and coalesced, updates off while applying). A job
// that works through thousands of items therefore never waits for the window thread, and
// what it reads back is what it wrote. Selecting an item is the one operation that waits:
// the selection handler must see it while the caller's flags hold.
//
// Handles carry a slot and a generation number: a handle of a deleted item never reaches
// another item, even when its slot is reused.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include "dossier/DossierTree.h"

class QtTreeView : public TreeViewOps {
public:
    // Creates the widget on the window thread; without a parent the view owns it.
    explicit QtTreeView(QWidget* parent = nullptr);
    // Waits (keeping events flowing) until no job holds the view.
    ~QtTreeView() override;
    QtTreeView(const QtTreeView&) = delete;
    QtTreeView& operator=(const QtTreeView&) = delete;

    // Window thread: the widget, brought up to date first.
    QTreeWidget* widget();
    // Window thread: the widget item of a handle (null when it has none), up to date.
    QTreeWidgetItem* ToQt(HTREEITEM item);
    // The handle of a widget item (from a selection or a drop), null for foreign items.
    static HTREEITEM FromQt(const QTreeWidgetItem* item);
    // Window thread: applies every pending change to the widget now.
    void Flush();
    // Changes not yet shown by the widget (for tests and benchmarks).
    std::size_t PendingChanges() const;
    // How often column 0 was fitted to its contents (for tests and benchmarks).
    int ColumnFits() const { return columnFits_; }
    // Window thread: the selected items in display order, and the item at a point of the
    // widget's viewport (null: none).
    std::vector<HTREEITEM> SelectedItems();
    HTREEITEM ItemAt(const QPoint& viewportPoint);

    void DeleteAllItems() override;
    void DeleteItem(HTREEITEM item) override;
    HTREEITEM InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data) override;
    void Expand(HTREEITEM item, bool expand) override;
    void Select(HTREEITEM item) override;
    bool GetItem(HTREEITEM item, ItemInfo& info) override;
    void SetItemImage(HTREEITEM item, int image, const std::wstring* label) override;
    void SetItemText(HTREEITEM item, const std::wstring& label) override;
    void SetItemData(HTREEITEM item, void* data) override;
    HTREEITEM GetRoot() override;
    HTREEITEM GetChild(HTREEITEM item) override;
    HTREEITEM GetNextSibling(HTREEITEM item) override;
    HTREEITEM GetParent(HTREEITEM item) override;
    HTREEITEM GetLastChild(HTREEITEM item) override;
    void ScrollToTopAndRedraw() override;
    void Reserve(std::size_t items) override;

    // Item data roles of the widget items (column 0).
    enum Role : int {
        DataRole = Qt::UserRole,         // bound element or record, as quintptr
        ImageRole = Qt::UserRole + 1,    // image index
        HandleRole = Qt::UserRole + 2,   // the item's handle, as quintptr
        WidthRole = Qt::UserRole + 3,    // the row's measured width without its indent; none: not yet
    };

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Node {
        std::uint32_t gen = 1;   // bumped when the slot is freed
        bool used = false;
        std::uint32_t parent = kNone, first = kNone, last = kNone, prev = kNone, next = kNone;
        std::wstring label;
        void* data = nullptr;
        int image = -1;
        bool expanded = false;
        bool expandedOnce = false;
    };

    struct Change {
        enum Kind : std::uint8_t { Clear, Insert, Delete, SetImage, SetText, SetData, Expand, Scroll };
        explicit Change(Kind k) : kind(k) {}
        Kind kind;
        std::uint32_t slot = kNone, gen = 0;
        std::uint32_t parentSlot = kNone, parentGen = 0;
        bool flag = false;   // Insert: at front; Expand: expand; SetImage: label given
        int image = -1;
        void* data = nullptr;
        QString label;   // made where the change is: the widget takes it as it is
    };

    // What the widget shows of a slot (window thread only).
    struct Shown {
        QTreeWidgetItem* item = nullptr;
        std::uint32_t gen = 0;
    };

    // Under mutex_.
    std::uint32_t Slot(HTREEITEM item) const;   // kNone for a stale or foreign handle
    HTREEITEM Handle(std::uint32_t slot) const;
    void Unlink(std::uint32_t slot);
    void FreeSubtree(std::uint32_t slot);
    void Queue(Change change);

    // Window thread.
    QTreeWidgetItem* ShownItem(std::uint32_t slot, std::uint32_t gen) const;
    void Forget(QTreeWidgetItem* item);
    void FlushChanges(bool fromJob);
    // A new item to attach to the widget at the end of a batch.
    struct Attach {
        std::uint32_t slot, gen, parentSlot, parentGen;
        bool atFront;
    };
    // What one batch of changes leaves to do once all are applied.
    struct ApplyBatch {
        std::vector<Attach> attach;
        std::unordered_map<std::uint32_t, std::pair<std::uint32_t, bool>> expand;   // slot -> gen, expand
        // Whether the widest row may have changed: everything went, rows were shown or hidden,
        // or these items (slot, gen) were added or renamed, if they can be seen.
        bool resize = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> labelled;
        bool scroll = false;
    };

    // Applies the changes; true when the widest row may have changed.
    bool Apply(std::vector<Change>& changes);
    void ApplyChange(Change& c, ApplyBatch& batch);
    void ApplyClear(ApplyBatch& batch);
    void ApplyInsert(const Change& c, ApplyBatch& batch);
    void AttachRuns(const std::vector<Attach>& attach);
    void ApplyExpands(ApplyBatch& batch);
    // The column fitted to its widest row (QtTreeViewColumn.cpp).
    void FitColumn();
    int WidestShownRow();
    int WidestAddedRow(int widest);
    void SelectNow(std::uint32_t slot, std::uint32_t gen);
    void UserExpanded(QTreeWidgetItem* item, bool expanded);

    mutable std::mutex mutex_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_;
    std::uint32_t firstTop_ = kNone, lastTop_ = kNone;
    std::vector<Change> pending_;
    bool flushQueued_ = false;

    std::vector<Shown> shown_;
    QPointer<QTreeWidget> tree_;
    QPointer<QObject> guard_;   // receiver of the queued flushes and the widget's signals
    QPointer<QTimer> timer_;    // child of guard_
    QPointer<QTimer> settle_;   // child of guard_: fits the column when a job's flushes pause
    bool columnStale_ = false;
    int columnFits_ = 0;
    // Since the last fit: whether rows may have narrowed, gone or come into view other than by
    // being added; if not, the rows added are all a fit needs to look at beside the last width.
    bool fitWhole_ = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> addedSinceFit_;   // slot, gen
    int fittedWidth_ = 0, fittedIndent_ = -1, fittedDecorated_ = -1;
    bool owned_ = false;
};
