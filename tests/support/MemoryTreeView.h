/*
 * Items live in a map keyed by an id that is also the handle, cast to a pointer. Ids come from a
 * counter that only grows from 1, so no handle is null and none is handed out twice. Each item's
 * children form a doubly linked list through prev and next, anchored in the parent's first and
 * last; the top-level list is anchored in first_ and last_. Each operation holds mutex_
 * throughout, and an unknown handle makes getters return null or false and setters do nothing.
 */
#pragma once
// The tree operations of a window kept in memory: what the dossier model asks of its tree view,
// without a widget. Any thread may call it (a rebuild job does). A handle is never reused, so a
// handle of a deleted item finds nothing, as with the real view.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "dossier/DossierTree.h"
#include "windowservices/WindowThread.h"

class MemoryTreeView : public TreeViewOps {
public:
    MemoryTreeView() = default;
    MemoryTreeView(const MemoryTreeView&) = delete;
    MemoryTreeView& operator=(const MemoryTreeView&) = delete;
    // A job's ending may still hold the view, and may be waiting for the window thread meanwhile.
    ~MemoryTreeView() override
    {
        while (Holds() > 0) {
            // Events are pumped only on the window thread, the one such a job may be waiting for;
            // elsewhere the loop just sleeps in 1 ms steps until Holds() reaches zero.
            if (IsWindowThread())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void DeleteAllItems() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.clear();
        // lastId_ is kept, so handles from before the clear find nothing afterwards.
        first_ = last_ = 0;
        selected_ = 0;
    }

    void DeleteItem(HTREEITEM item) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Id id = IdOf(item);
        auto it = nodes_.find(id);
        if (it == nodes_.end())
            return;
        // Only the top item is unlinked; its descendants are erased with it, so their links need
        // no repair.
        Unlink(id);
        std::vector<Id> gone{id};
        // An explicit stack replaces recursion. Deleting A with children B and C pops A, pushes B
        // and C, erases A, then treats C and B the same way. A child's next link is read while the
        // child is still in the map.
        while (!gone.empty()) {
            const Id g = gone.back();
            gone.pop_back();
            auto n = nodes_.find(g);
            for (Id c = n->second.first; c; c = nodes_.at(c).next)
                gone.push_back(c);
            // A selection anywhere in the removed subtree is cleared, so Selected then returns
            // null.
            if (selected_ == g)
                selected_ = 0;
            nodes_.erase(n);
        }
    }

    HTREEITEM InsertItem(HTREEITEM parent, bool atFront, const std::wstring& label, int image, void* data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Id parentId = parent ? IdOf(parent) : 0;
        // A stale parent handle inserts nothing; a null parent means the top level.
        if (parent && !nodes_.count(parentId))
            return nullptr;
        const Id id = ++lastId_;
        Node& n = nodes_[id];
        n.parent = parentId;
        n.label = label;
        n.image = image;
        n.data = data;
        // References to the list ends of the parent or of the top level, so both cases share the
        // linking below.
        Id& first = parentId ? nodes_.at(parentId).first : first_;
        Id& last = parentId ? nodes_.at(parentId).last : last_;
        if (atFront) {
            // In an empty list (first and last both 0) the new item becomes last as well as first;
            // otherwise the old first item takes it as prev.
            n.next = first;
            (first ? nodes_.at(first).prev : last) = id;
            first = id;
        } else {
            n.prev = last;
            (last ? nodes_.at(last).next : first) = id;
            last = id;
        }
        return Handle(id);
    }

    void Expand(HTREEITEM item, bool expand) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Node* n = Find(item);
        if (!n || !n->first)   // an item without children has nothing to expand
            return;
        if (expand)
            n->expandedOnce = true;
        n->expanded = expand;
    }

    void Select(HTREEITEM item) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Find(item))
            selected_ = IdOf(item);
    }

    bool GetItem(HTREEITEM item, ItemInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* n = Find(item);
        if (!n)
            return false;
        info.label = n->label.size() > 1024 ? n->label.substr(0, 1024) : n->label;
        info.data = n->data;
        info.hasChildren = n->first != 0;
        // An item that was expanded and then lost all its children keeps its flag but reports not
        // expanded.
        info.expanded = info.hasChildren && n->expanded;
        info.expandedOnce = n->expandedOnce;
        info.image = n->image;
        return true;
    }

    void SetItemImage(HTREEITEM item, int image, const std::wstring* label) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Node* n = Find(item)) {
            n->image = image;
            if (label)
                n->label = *label;
        }
    }

    void SetItemData(HTREEITEM item, void* data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Node* n = Find(item))
            n->data = data;
    }

    HTREEITEM GetRoot() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_ ? Handle(first_) : nullptr;
    }

    HTREEITEM GetChild(HTREEITEM item) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* n = Find(item);
        return n && n->first ? Handle(n->first) : nullptr;
    }

    HTREEITEM GetNextSibling(HTREEITEM item) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* n = Find(item);
        return n && n->next ? Handle(n->next) : nullptr;
    }

    HTREEITEM GetParent(HTREEITEM item) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* n = Find(item);
        return n && n->parent ? Handle(n->parent) : nullptr;
    }

    void ScrollToTopAndRedraw() override {}

    // The item last selected (null: none, or it is gone).
    HTREEITEM Selected()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return selected_ ? Handle(selected_) : nullptr;
    }

private:
    using Id = std::uintptr_t;
    struct Node {
        Id parent = 0;   // 0: top level
        Id first = 0, last = 0, prev = 0, next = 0;
        std::wstring label;
        void* data = nullptr;
        int image = -1;
        bool expanded = false;
        bool expandedOnce = false;
    };

    static Id IdOf(HTREEITEM item) { return reinterpret_cast<Id>(item); }
    static HTREEITEM Handle(Id id) { return reinterpret_cast<HTREEITEM>(id); }
    Node* Find(HTREEITEM item)
    {
        auto it = nodes_.find(IdOf(item));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    // Takes the item out of its parent's list of children.
    void Unlink(Id id)
    {
        // Each neighbour, or the list end where there is none, is relinked past the item; for an
        // only child both the parent's first and last become 0.
        Node& n = nodes_.at(id);
        (n.prev ? nodes_.at(n.prev).next : n.parent ? nodes_.at(n.parent).first : first_) = n.next;
        (n.next ? nodes_.at(n.next).prev : n.parent ? nodes_.at(n.parent).last : last_) = n.prev;
    }

    std::mutex mutex_;
    std::map<Id, Node> nodes_;
    Id first_ = 0, last_ = 0;   // the top-level items
    Id lastId_ = 0;
    Id selected_ = 0;
};
