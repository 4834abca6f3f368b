// The tree-view operations on a QTreeWidget with multi-selection, readable from any thread.
#include "dossierui/QtTreeView.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dossierui/TreeIcons.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowThread.h"

namespace {

// Changes made on a job thread reach the widget at most this often: often enough to be
// seen moving, rarely enough that the widget's work does not grow with each item.
constexpr int kJobFlushIntervalMs = 40;
// A job's flushes come one after another; the column is fitted to its contents once they have
// paused this long, not on each of them (fitting measures the rows, which costs more than
// showing a batch).
constexpr int kColumnSettleMs = 150;

// Calls fn for the item and every item below it.
template <typename Fn>
void ForSubtree(QTreeWidgetItem* item, Fn fn)
{
    if (!item)
        return;
    std::vector<QTreeWidgetItem*> stack{item};
    while (!stack.empty()) {
        QTreeWidgetItem* cur = stack.back();
        stack.pop_back();
        fn(cur);
        for (int i = 0; i < cur->childCount(); ++i)
            stack.push_back(cur->child(i));
    }
}

// A row of the view: its own values (element, image, handle, measured width) are members, not
// entries of the item's role list, which costs allocations for every value of every row.
class ViewItem final : public QTreeWidgetItem {
public:
    ViewItem(quintptr data, int image, quintptr handle)
        : QTreeWidgetItem(UserType), data_(data), handle_(handle), image_(image)
    {
    }
    QTreeWidgetItem* clone() const override { return new ViewItem(*this); }

    QVariant data(int column, int role) const override
    {
        if (column == 0) {
            switch (role) {
            case QtTreeView::DataRole: return QVariant::fromValue(data_);
            case QtTreeView::ImageRole: return image_;
            case QtTreeView::HandleRole: return QVariant::fromValue(handle_);
            case QtTreeView::WidthRole: return width_ >= 0 ? QVariant(width_) : QVariant();
            default: break;
            }
        }
        return QTreeWidgetItem::data(column, role);
    }

    void setData(int column, int role, const QVariant& value) override
    {
        if (column == 0) {
            switch (role) {
            case QtTreeView::DataRole: Change(data_, value.value<quintptr>()); return;
            case QtTreeView::ImageRole: Change(image_, value.toInt()); return;
            case QtTreeView::HandleRole: Change(handle_, value.value<quintptr>()); return;
            case QtTreeView::WidthRole:
                // The view's own cache: nothing shown changes with it.
                width_ = value.isValid() ? value.toInt() : -1;
                return;
            default: break;
            }
        }
        QTreeWidgetItem::setData(column, role, value);
    }

private:
    ViewItem(const ViewItem&) = default;

    template <typename T>
    void Change(T& member, T value)
    {
        if (member == value)
            return;
        member = value;
        emitDataChanged();
    }

    quintptr data_, handle_;
    int image_;
    int width_ = -1;   // none: not measured yet
};

}   // namespace

// ---- Construction ----

QtTreeView::QtTreeView(QWidget* parent)
{
    RunOnWindowThread([&] {
        auto* tree = new QTreeWidget(parent);
        tree_ = tree;
        owned_ = parent == nullptr;
        tree->setColumnCount(1);
        tree->setHeaderHidden(true);
        tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
        tree->setIconSize(QSize(kTreeIconSize, kTreeIconSize));
        tree->setUniformRowHeights(true);
        tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The width is settled once per batch of changes, never by measuring rows on each change.
        tree->header()->setStretchLastSection(false);
        tree->header()->setSectionResizeMode(0, QHeaderView::Interactive);

        // The connections end with this object (the guard goes in the destructor) or with the
        // widget (the guard is its child), whichever goes first.
        guard_ = new QObject(tree);
        timer_ = new QTimer(guard_);
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, guard_, [this] { FlushChanges(timer_->interval() > 0); });
        settle_ = new QTimer(guard_);
        settle_->setSingleShot(true);
        QObject::connect(settle_, &QTimer::timeout, guard_, [this] { FitColumn(); });
        QObject::connect(tree, &QTreeWidget::itemExpanded, guard_,
                         [this](QTreeWidgetItem* item) { UserExpanded(item, true); });
        QObject::connect(tree, &QTreeWidget::itemCollapsed, guard_,
                         [this](QTreeWidgetItem* item) { UserExpanded(item, false); });
    });
}

QtTreeView::~QtTreeView()
{
    // A job that still holds the view may be waiting for the window thread; keep events flowing.
    while (Holds() > 0) {
        if (IsWindowThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RunOnWindowThread([&] {
        // A widget that outlives us shows what was done to it.
        if (!owned_ && tree_) {
            Flush();
            FitColumn();
        }
        // Only our own connections go: the widget keeps its own when it outlives us.
        delete guard_.data();
        if (owned_)
            delete tree_.data();
    });
}

// ---- Handles and the item structure (under mutex_) ----

std::uint32_t QtTreeView::Slot(HTREEITEM item) const
{
    const auto value = reinterpret_cast<std::uintptr_t>(item);
    if (value == 0)
        return kNone;
    const std::uint64_t v = static_cast<std::uint64_t>(value);
    const std::uint32_t slot = static_cast<std::uint32_t>(v & 0xFFFFFFFFu) - 1;
    const std::uint32_t gen = static_cast<std::uint32_t>(v >> 32);
    if (slot >= nodes_.size() || !nodes_[slot].used || nodes_[slot].gen != gen)
        return kNone;
    return slot;
}

HTREEITEM QtTreeView::Handle(std::uint32_t slot) const
{
    static_assert(sizeof(std::uintptr_t) >= 8, "handles carry a slot and a generation");
    if (slot == kNone)
        return nullptr;
    const std::uint64_t v =
        (static_cast<std::uint64_t>(nodes_[slot].gen) << 32) | (static_cast<std::uint64_t>(slot) + 1);
    return reinterpret_cast<HTREEITEM>(static_cast<std::uintptr_t>(v));
}

void QtTreeView::Unlink(std::uint32_t slot)
{
    Node& n = nodes_[slot];
    std::uint32_t& first = n.parent == kNone ? firstTop_ : nodes_[n.parent].first;
    std::uint32_t& last = n.parent == kNone ? lastTop_ : nodes_[n.parent].last;
    if (n.prev != kNone)
        nodes_[n.prev].next = n.next;
    else
        first = n.next;
    if (n.next != kNone)
        nodes_[n.next].prev = n.prev;
    else
        last = n.prev;
    if (n.parent != kNone && nodes_[n.parent].first == kNone)
        nodes_[n.parent].expanded = false;   // an item without children is not expanded
    n.parent = n.prev = n.next = kNone;
}

void QtTreeView::FreeSubtree(std::uint32_t slot)
{
    std::vector<std::uint32_t> stack{slot};
    while (!stack.empty()) {
        const std::uint32_t cur = stack.back();
        stack.pop_back();
        for (std::uint32_t c = nodes_[cur].first; c != kNone; c = nodes_[c].next)
            stack.push_back(c);
        Node fresh;
        fresh.gen = nodes_[cur].gen + 1 == 0 ? 1 : nodes_[cur].gen + 1;
        nodes_[cur] = std::move(fresh);
        free_.push_back(cur);
    }
}

void QtTreeView::Queue(Change change)
{
    // A redraw is asked for at the end of a bulk change: it is shown at once.
    const bool now = change.kind == Change::Scroll;
    pending_.push_back(std::move(change));
    if (flushQueued_ && !now)
        return;
    flushQueued_ = true;
    QObject* guard = guard_.data();
    if (!guard)
        return;
    const int delay = now || IsWindowThread() ? 0 : kJobFlushIntervalMs;
    if (IsWindowThread()) {
        if (timer_)
            timer_->start(delay);
    } else {
        QMetaObject::invokeMethod(
            guard,
            [this, delay] {
                if (timer_ && (!timer_->isActive() || delay == 0))
                    timer_->start(delay);
            },
            Qt::QueuedConnection);
    }
}

// ---- Operations (any thread) ----

void QtTreeView::DeleteAllItems()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint32_t s = firstTop_; s != kNone;) {
        const std::uint32_t next = nodes_[s].next;
        FreeSubtree(s);
        s = next;
    }
    firstTop_ = lastTop_ = kNone;
    // Nothing queued before a clear matters any more.
    pending_.clear();
    Queue(Change(Change::Clear));
}

void QtTreeView::DeleteItem(HTREEITEM item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone)
        return;
    Change change{Change::Delete};
    change.slot = slot;
    change.gen = nodes_[slot].gen;
    Unlink(slot);
    FreeSubtree(slot);
    Queue(std::move(change));
}

HTREEITEM QtTreeView::InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!guard_)
        return nullptr;   // the widget is gone
    std::uint32_t parentSlot = kNone;
    if (parent) {
        parentSlot = Slot(parent);
        if (parentSlot == kNone)
            return nullptr;
    }
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    Node& n = nodes_[slot];
    n.used = true;
    n.parent = parentSlot;
    n.label = label;
    n.image = image;
    n.data = data;
    std::uint32_t& first = parentSlot == kNone ? firstTop_ : nodes_[parentSlot].first;
    std::uint32_t& last = parentSlot == kNone ? lastTop_ : nodes_[parentSlot].last;
    if (atFront) {
        n.next = first;
        if (first != kNone)
            nodes_[first].prev = slot;
        first = slot;
        if (last == kNone)
            last = slot;
    } else {
        n.prev = last;
        if (last != kNone)
            nodes_[last].next = slot;
        last = slot;
        if (first == kNone)
            first = slot;
    }

    Change change{Change::Insert};
    change.slot = slot;
    change.gen = n.gen;
    if (parentSlot != kNone) {
        change.parentSlot = parentSlot;
        change.parentGen = nodes_[parentSlot].gen;
    }
    change.flag = atFront;
    change.image = image;
    change.data = data;
    change.label = Q(label);
    Queue(std::move(change));
    return Handle(slot);
}

void QtTreeView::Expand(HTREEITEM item, bool expand)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone)
        return;
    Node& n = nodes_[slot];
    if (n.first == kNone)   // an item without children has nothing to expand
        return;
    if (expand)
        n.expandedOnce = true;
    if (n.expanded == expand)
        return;
    n.expanded = expand;
    Change change{Change::Expand};
    change.slot = slot;
    change.gen = n.gen;
    change.flag = expand;
    Queue(std::move(change));
}

void QtTreeView::Select(HTREEITEM item)
{
    std::uint32_t slot, gen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = Slot(item);
        if (slot == kNone)
            return;
        gen = nodes_[slot].gen;
    }
    RunOnWindowThread([&] { SelectNow(slot, gen); });
}

bool QtTreeView::GetItem(HTREEITEM item, ItemInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone)
        return false;
    const Node& n = nodes_[slot];
    info.label = n.label.size() > 1024 ? n.label.substr(0, 1024) : n.label;
    info.data = n.data;
    info.hasChildren = n.first != kNone;
    info.expanded = info.hasChildren && n.expanded;
    info.expandedOnce = n.expandedOnce;
    info.image = n.image;
    return true;
}

void QtTreeView::SetItemImage(HTREEITEM item, int image, const std::wstring* label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone)
        return;
    Node& n = nodes_[slot];
    if (n.image == image && (!label || *label == n.label))
        return;
    n.image = image;
    Change change{Change::SetImage};
    change.slot = slot;
    change.gen = n.gen;
    change.image = image;
    if (label) {
        n.label = *label;
        change.flag = true;
        change.label = Q(*label);
    }
    Queue(std::move(change));
}

void QtTreeView::SetItemText(HTREEITEM item, const std::wstring& label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone || nodes_[slot].label == label)
        return;
    nodes_[slot].label = label;
    Change change{Change::SetText};
    change.slot = slot;
    change.gen = nodes_[slot].gen;
    change.label = Q(label);
    Queue(std::move(change));
}

void QtTreeView::SetItemData(HTREEITEM item, void* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    if (slot == kNone || nodes_[slot].data == data)
        return;
    nodes_[slot].data = data;
    Change change(Change::SetData);
    change.slot = slot;
    change.gen = nodes_[slot].gen;
    change.data = data;
    Queue(std::move(change));
}

HTREEITEM QtTreeView::GetRoot()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Handle(firstTop_);
}

HTREEITEM QtTreeView::GetChild(HTREEITEM item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    return slot == kNone ? nullptr : Handle(nodes_[slot].first);
}

HTREEITEM QtTreeView::GetNextSibling(HTREEITEM item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    return slot == kNone ? nullptr : Handle(nodes_[slot].next);
}

HTREEITEM QtTreeView::GetLastChild(HTREEITEM item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    return slot == kNone ? nullptr : Handle(nodes_[slot].last);
}

HTREEITEM QtTreeView::GetParent(HTREEITEM item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(item);
    return slot == kNone ? nullptr : Handle(nodes_[slot].parent);
}

void QtTreeView::ScrollToTopAndRedraw()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Queue(Change(Change::Scroll));
}

void QtTreeView::Reserve(std::size_t items)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Freed slots are taken first. Each insert queues a change, and a first child or a document
    // one more for its parent (expanded, a new image): room that is never written costs nothing.
    nodes_.reserve(nodes_.size() + (items > free_.size() ? items - free_.size() : 0));
    pending_.reserve(pending_.size() + 2 * items);
}

std::size_t QtTreeView::PendingChanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

HTREEITEM QtTreeView::FromQt(const QTreeWidgetItem* item)
{
    if (!item)
        return nullptr;
    return reinterpret_cast<HTREEITEM>(static_cast<std::uintptr_t>(item->data(0, HandleRole).value<quintptr>()));
}

// ---- The widget (window thread) ----

std::vector<HTREEITEM> QtTreeView::SelectedItems()
{
    CheckWindowThread("QtTreeView::SelectedItems");
    Flush();
    std::vector<HTREEITEM> items;
    if (!tree_)
        return items;
    // Display order: a pre-order walk of the widget, not the order of selecting.
    std::vector<QTreeWidgetItem*> stack;
    for (int i = tree_->topLevelItemCount() - 1; i >= 0; --i)
        stack.push_back(tree_->topLevelItem(i));
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty())
        return items;
    while (!stack.empty()) {
        QTreeWidgetItem* q = stack.back();
        stack.pop_back();
        if (q->isSelected())
            if (HTREEITEM h = FromQt(q))
                items.push_back(h);
        for (int i = q->childCount() - 1; i >= 0; --i)
            stack.push_back(q->child(i));
    }
    return items;
}

HTREEITEM QtTreeView::ItemAt(const QPoint& viewportPoint)
{
    CheckWindowThread("QtTreeView::ItemAt");
    Flush();
    return tree_ ? FromQt(tree_->itemAt(viewportPoint)) : nullptr;
}

QTreeWidget* QtTreeView::widget()
{
    CheckWindowThread("QtTreeView::widget");
    Flush();
    return tree_;
}

QTreeWidgetItem* QtTreeView::ToQt(HTREEITEM item)
{
    CheckWindowThread("QtTreeView::ToQt");
    Flush();
    std::uint32_t slot, gen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = Slot(item);
        if (slot == kNone)
            return nullptr;
        gen = nodes_[slot].gen;
    }
    return ShownItem(slot, gen);
}

QTreeWidgetItem* QtTreeView::ShownItem(std::uint32_t slot, std::uint32_t gen) const
{
    if (slot == kNone || slot >= shown_.size() || shown_[slot].gen != gen)
        return nullptr;
    return shown_[slot].item;
}

// The items of a subtree that goes: their elements may be gone already, so a handler that
// runs while they go must find nothing in them.
void QtTreeView::Forget(QTreeWidgetItem* item)
{
    ForSubtree(item, [this](QTreeWidgetItem* q) {
        q->setData(0, DataRole, QVariant::fromValue(quintptr(0)));
        const auto v = static_cast<std::uint64_t>(q->data(0, HandleRole).value<quintptr>());
        const std::uint32_t slot = static_cast<std::uint32_t>(v & 0xFFFFFFFFu) - 1;
        if (slot < shown_.size() && shown_[slot].item == q)
            shown_[slot] = Shown{};
    });
}

void QtTreeView::Flush() { FlushChanges(false); }

void QtTreeView::FlushChanges(bool fromJob)
{
    CheckWindowThread("QtTreeView::Flush");
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changes.swap(pending_);
        flushQueued_ = false;
        if (shown_.size() < nodes_.size())
            shown_.resize(nodes_.size());
    }
    if (timer_)
        timer_->stop();
    if (changes.empty() || !tree_)
        return;
    columnStale_ = Apply(changes) || columnStale_;
    if (!columnStale_)
        addedSinceFit_.clear();   // none of them can be seen
    // While a job's flushes go on, the column waits for them to pause; a change made on the
    // window thread alone is fitted at once.
    if (fromJob || (settle_ && settle_->isActive())) {
        if (columnStale_ && settle_)
            settle_->start(kColumnSettleMs);
    } else {
        FitColumn();
    }
}

namespace {

// Whether the item can be seen: every item above it is expanded.
bool Seen(const QTreeWidgetItem* item)
{
    bool seen = true;
    for (const QTreeWidgetItem* p = item->parent(); p && seen; p = p->parent())
        seen = p->isExpanded();
    return seen;
}

}   // namespace

bool QtTreeView::Apply(std::vector<Change>& changes)
{
    QTreeWidget* tree = tree_;
    tree->setUpdatesEnabled(false);
    ApplyBatch batch;
    batch.attach.reserve(changes.size());
    batch.labelled.reserve(changes.size());
    for (Change& c : changes)
        ApplyChange(c, batch);
    AttachRuns(batch.attach);
    ApplyExpands(batch);
    // An item below a collapsed one takes no room.
    for (std::size_t i = 0; i < batch.labelled.size() && !batch.resize; ++i) {
        QTreeWidgetItem* q = ShownItem(batch.labelled[i].first, batch.labelled[i].second);
        if (q && q->treeWidget())
            batch.resize = Seen(q);
    }
    if (batch.scroll) {
        tree->scrollToTop();
        if (QScrollBar* bar = tree->horizontalScrollBar())
            bar->setValue(bar->minimum());
    }
    tree->setUpdatesEnabled(true);
    tree->viewport()->update();
    return batch.resize;
}

void QtTreeView::ApplyChange(Change& c, ApplyBatch& batch)
{
    switch (c.kind) {
    case Change::Clear: ApplyClear(batch); break;
    case Change::Insert: ApplyInsert(c, batch); break;
    case Change::Delete:
        if (QTreeWidgetItem* q = ShownItem(c.slot, c.gen)) {
            // The widest row may go: the column may narrow.
            const bool seen = q->treeWidget() != nullptr && Seen(q);
            batch.resize = batch.resize || seen;
            fitWhole_ = fitWhole_ || seen;
            Forget(q);
            delete q;
        }
        break;
    case Change::SetImage:
        if (QTreeWidgetItem* q = ShownItem(c.slot, c.gen)) {
            q->setIcon(0, TreeIcon(c.image));
            q->setData(0, ImageRole, c.image);
            if (c.flag) {
                q->setText(0, c.label);
                q->setData(0, WidthRole, QVariant());
                batch.labelled.emplace_back(c.slot, c.gen);
                fitWhole_ = true;   // a shorter name may narrow the column
            }
        }
        break;
    case Change::SetText:
        if (QTreeWidgetItem* q = ShownItem(c.slot, c.gen)) {
            q->setText(0, c.label);
            q->setData(0, WidthRole, QVariant());
            batch.labelled.emplace_back(c.slot, c.gen);
            fitWhole_ = true;
        }
        break;
    case Change::SetData:
        if (QTreeWidgetItem* q = ShownItem(c.slot, c.gen))
            q->setData(0, DataRole, QVariant::fromValue(reinterpret_cast<quintptr>(c.data)));
        break;
    case Change::Expand: batch.expand[c.slot] = {c.gen, c.flag}; break;
    case Change::Scroll: batch.scroll = true; break;
    }
}

void QtTreeView::ApplyClear(ApplyBatch& batch)
{
    QTreeWidget* tree = tree_;
    // Detached new items go with the widget's own.
    for (const Attach& a : batch.attach)
        if (QTreeWidgetItem* q = ShownItem(a.slot, a.gen); q && !q->parent() && !q->treeWidget())
            delete q;
    batch.attach.clear();
    batch.expand.clear();
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        Forget(tree->topLevelItem(i));
    tree->clear();
    std::fill(shown_.begin(), shown_.end(), Shown{});
    batch.resize = true;
    fitWhole_ = true;
}

// New items are built detached from the widget and attached at the end, a run of siblings at a
// time: the widget then does its bookkeeping once per run, not per item.
void QtTreeView::ApplyInsert(const Change& c, ApplyBatch& batch)
{
    QTreeWidgetItem* parent = nullptr;
    if (c.parentSlot != kNone) {
        parent = ShownItem(c.parentSlot, c.parentGen);
        if (!parent)
            return;   // the parent went before it was shown
    }
    const std::uint64_t handle = (static_cast<std::uint64_t>(c.gen) << 32) | (static_cast<std::uint64_t>(c.slot) + 1);
    auto* q = new ViewItem(reinterpret_cast<quintptr>(c.data), c.image, static_cast<quintptr>(handle));
    q->setText(0, c.label);
    q->setIcon(0, TreeIcon(c.image));
    shown_[c.slot] = Shown{q, c.gen};
    const bool parentDetached = parent && !parent->treeWidget();
    if (parentDetached) {
        if (c.flag)
            parent->insertChild(0, q);
        else
            parent->addChild(q);
    } else {
        batch.attach.push_back({c.slot, c.gen, c.parentSlot, c.parentGen, c.flag});
    }
    batch.labelled.emplace_back(c.slot, c.gen);
    addedSinceFit_.emplace_back(c.slot, c.gen);
}

// Attaches the detached runs in order; consecutive items for the same parent and end go together.
void QtTreeView::AttachRuns(const std::vector<Attach>& attach)
{
    QTreeWidget* tree = tree_;
    for (std::size_t i = 0; i < attach.size();) {
        const Attach& a = attach[i];
        QTreeWidgetItem* parent = a.parentSlot == kNone ? nullptr : ShownItem(a.parentSlot, a.parentGen);
        QList<QTreeWidgetItem*> run;
        std::size_t j = i;
        for (; j < attach.size(); ++j) {
            const Attach& b = attach[j];
            if (b.parentSlot != a.parentSlot || b.parentGen != a.parentGen || b.atFront != a.atFront)
                break;
            QTreeWidgetItem* q = ShownItem(b.slot, b.gen);
            if (!q || q->treeWidget())
                continue;   // deleted before it was shown
            if (a.parentSlot != kNone && !parent) {
                // The parent went in this batch: so did the item.
                Forget(q);
                delete q;
                continue;
            }
            if (b.atFront)
                run.prepend(q);
            else
                run.append(q);
        }
        if (!run.isEmpty()) {
            if (parent) {
                if (a.atFront)
                    parent->insertChildren(0, run);
                else
                    parent->addChildren(run);
            } else if (a.atFront) {
                tree->insertTopLevelItems(0, run);
            } else {
                tree->addTopLevelItems(run);
            }
        }
        i = j;
    }
}

void QtTreeView::ApplyExpands(ApplyBatch& batch)
{
    for (const auto& [slot, state] : batch.expand)
        if (QTreeWidgetItem* q = ShownItem(slot, state.first);
            q && q->childCount() > 0 && q->isExpanded() != state.second) {
            q->setExpanded(state.second);
            batch.resize = true;
            fitWhole_ = true;
        }
}

void QtTreeView::SelectNow(std::uint32_t slot, std::uint32_t gen)
{
    CheckWindowThread("QtTreeView::Select");
    Flush();
    QTreeWidgetItem* q = ShownItem(slot, gen);
    if (!q || !tree_)
        return;
    tree_->setCurrentItem(q, 0, QItemSelectionModel::ClearAndSelect);
    tree_->scrollToItem(q);
}

void QtTreeView::UserExpanded(QTreeWidgetItem* item, bool expanded)
{
    // Rows came into view or left it: the next fit looks at every row.
    fitWhole_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t slot = Slot(FromQt(item));
    if (slot == kNone)
        return;
    nodes_[slot].expanded = expanded;
    if (expanded)
        nodes_[slot].expandedOnce = true;
}
