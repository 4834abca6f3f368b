// The dossier-tree searches of one import, answered from an index built once.
#include "exchange/import/ImportIndex.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"

using tinyxml2::XMLElement;

namespace {

const XMLElement* BoundElement(TreeViewOps* tree, HTREEITEM item)
{
    TreeViewOps::ItemInfo info;
    if (!tree->GetItem(item, info) || !info.data)
        return nullptr;
    return DataNode(info.data)->ToElement();
}

// The item after cur in a pre-order walk below start (no start: the whole tree), or null.
HTREEITEM NextBelow(TreeViewOps* tree, HTREEITEM cur, HTREEITEM start)
{
    if (HTREEITEM child = tree->GetChild(cur))
        return child;
    while (cur && cur != start && !tree->GetNextSibling(cur))
        cur = tree->GetParent(cur);
    return cur && cur != start ? tree->GetNextSibling(cur) : nullptr;
}

}   // namespace

ImportIndex::Codes& ImportIndex::CodesBelow(HTREEITEM start)
{
    const auto found = codes_.find(start);
    if (found != codes_.end())
        return found->second;
    Codes& codes = codes_[start];
    // Pre-order below start (no start: the whole tree), as TreeView_FindCode walks.
    for (HTREEITEM cur = start ? tree_->GetChild(start) : tree_->GetRoot(); cur; cur = NextBelow(tree_, cur, start))
        if (const XMLElement* e = BoundElement(tree_, cur))
            codes.first.emplace(getItemCode(e), cur);
    return codes;
}

HTREEITEM ImportIndex::FindCode(HTREEITEM start, int code)
{
    if (!tree_)
        return nullptr;
    Codes& codes = CodesBelow(start);
    if (codes.stale.erase(code)) {
        HTREEITEM item = TreeView_FindCode(tree_, start, code);
        if (item)
            codes.first[code] = item;
        else
            codes.first.erase(code);
        return item;
    }
    const auto found = codes.first.find(code);
    return found != codes.first.end() ? found->second : nullptr;
}

bool ImportIndex::IsBelow(HTREEITEM item, HTREEITEM start) const
{
    if (!start)
        return true;
    for (HTREEITEM cur = tree_->GetParent(item); cur; cur = tree_->GetParent(cur))
        if (cur == start)
            return true;
    return false;
}

void ImportIndex::Take(HTREEITEM item, const XMLElement* e)
{
    if (!IsTag(e, kTagDocument))
        return;
    // A withdrawn copy keeps a replaced file for an earlier submission: it is history, never a
    // document that an element replaces or withdraws, but its file is listed all the same.
    if (IsTag(e->Parent(), kTagDocument)) {
        if (const char* name = e->Attribute(kAttrFileName))
            copyNames_[NameKeyOf(name)].push_back(item);
        return;
    }
    if (const char* id = e->Attribute(kAttrDocId))
        docIds_[id].push_back(item);
    if (const char* id = e->Attribute(kAttrModDocId))
        modDocIds_[id].push_back(item);
    if (const char* name = e->Attribute(kAttrFileName))
        fileNames_[NameKeyOf(name)].push_back(item);
}

const std::string& ImportIndex::NameKeyOf(const char* name)
{
    const std::string_view text(name);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii_.assign(text);
        return ascii_;
    }
    // Each name is put in its composed form once, not at every rebuild of the index.
    auto found = nameKeys_.find(text);
    if (found == nameKeys_.end())
        found = nameKeys_.emplace(std::string(text), NameKey(text)).first;
    return found->second;
}

void ImportIndex::Build()
{
    docIds_.clear();
    modDocIds_.clear();
    fileNames_.clear();
    copyNames_.clear();
    // Pre-order over every item, as the tree searches go.
    for (HTREEITEM cur = tree_->GetRoot(); cur; cur = NextBelow(tree_, cur, nullptr))
        Take(cur, BoundElement(tree_, cur));
    built_ = true;
}

HTREEITEM ImportIndex::FindDocument(Items& index, const char* attribute, HTREEITEM start, const char* value,
                                    bool byName, int code, const std::unordered_set<std::string>* claimed)
{
    const std::vector<HTREEITEM> below = FindDocuments(index, attribute, start, value, byName, code, claimed);
    return below.empty() ? nullptr : below.front();
}

std::vector<HTREEITEM> ImportIndex::FindDocuments(Items& index, const char* attribute, HTREEITEM start,
                                                  const char* value, bool byName, int code,
                                                  const std::unordered_set<std::string>* claimed)
{
    std::vector<HTREEITEM> below;
    if (!tree_ || !value)
        return below;
    if (!built_)
        Build();
    // Names are found in either Unicode form; identifiers as they are.
    const std::string key = byName ? NameKeyOf(value) : std::string(value);
    const auto found = index.find(key);
    if (found == index.end())
        return below;
    for (HTREEITEM item : found->second) {
        const XMLElement* e = BoundElement(tree_, item);
        const char* now = e ? e->Attribute(attribute) : nullptr;
        if (!now || (byName ? NameKeyOf(now) != key : std::strcmp(now, value) != 0) || !IsBelow(item, start))
            continue;
        if (byName) {
            if ((code >= 0 && getItemCode(e) != code) || IsWithdrawnDocument(e))
                continue;
            const char* id = e->Attribute(kAttrDocId);
            if (claimed && id && *id && std::strcmp(id, "0") != 0 && claimed->count(id))
                continue;
        }
        below.push_back(item);
    }
    // An item indexed twice (its document changed) counts once.
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    // Several documents share the value: in the tree's order, as a walk finds them.
    return InTreeOrder(below, start);
}

std::vector<HTREEITEM> ImportIndex::InTreeOrder(const std::vector<HTREEITEM>& found, HTREEITEM start)
{
    if (found.size() <= 1)
        return found;
    std::set<HTREEITEM> candidates(found.begin(), found.end());
    std::vector<HTREEITEM> ordered;
    HTREEITEM top = start ? start : tree_->GetRoot();
    for (HTREEITEM cur = top; cur && !candidates.empty(); cur = NextBelow(tree_, cur, start))
        if (candidates.erase(cur))
            ordered.push_back(cur);
    return ordered;
}

std::vector<HTREEITEM> ImportIndex::Holding(Items& index, const char* attribute, const char* value)
{
    std::vector<HTREEITEM> items;
    if (!tree_ || !value)
        return items;
    if (!built_)
        Build();
    const auto found = index.find(value);
    if (found == index.end())
        return items;
    std::set<HTREEITEM> seen;
    for (HTREEITEM item : found->second) {
        const XMLElement* e = BoundElement(tree_, item);
        const char* now = e ? e->Attribute(attribute) : nullptr;
        if (now && std::strcmp(now, value) == 0 && seen.insert(item).second)
            items.push_back(item);
    }
    return items;
}

std::vector<HTREEITEM> ImportIndex::DocIdItems(const char* docId) { return Holding(docIds_, kAttrDocId, docId); }

std::vector<HTREEITEM> ImportIndex::ModDocIdItems(const char* modDocId)
{
    return Holding(modDocIds_, kAttrModDocId, modDocId);
}

HTREEITEM ImportIndex::FindFileName(HTREEITEM start, const char* fileName, int code,
                                    const std::unordered_set<std::string>* claimed)
{
    return FindDocument(fileNames_, kAttrFileName, start, fileName, true, code, claimed);
}

std::vector<HTREEITEM> ImportIndex::FileNameItems(HTREEITEM start, const char* fileName, int code,
                                                  const std::unordered_set<std::string>* claimed)
{
    return FindDocuments(fileNames_, kAttrFileName, start, fileName, true, code, claimed);
}

bool ImportIndex::AnotherDocumentLists(const char* fileName, const std::string& rel, const char* docId)
{
    if (!tree_ || !fileName)
        return false;
    if (!built_)
        Build();
    const std::string key = NameKeyOf(fileName);
    auto listing = [&](const Items& index, bool history) {
        const auto found = index.find(key);
        if (found == index.end())
            return false;
        for (HTREEITEM item : found->second) {
            const XMLElement* e = BoundElement(tree_, item);
            if (!e || !SameStoredPath(e->Attribute(kAttrFilePath), rel))
                continue;
            // The file an earlier submission keeps is never another's to take.
            if (history)
                return true;
            const char* id = e->Attribute(kAttrDocId);
            const bool same = (!id && !docId) || (id && docId && std::strcmp(id, docId) == 0);
            if (!same)
                return true;
        }
        return false;
    };
    return listing(fileNames_, false) || listing(copyNames_, true);
}

bool ImportIndex::AnyDocumentLists(const char* fileName, const std::string& rel)
{
    if (!tree_ || !fileName)
        return false;
    if (!built_)
        Build();
    const std::string key = NameKeyOf(fileName);
    for (const Items* index : {&fileNames_, &copyNames_}) {
        const auto found = index->find(key);
        if (found == index->end())
            continue;
        for (HTREEITEM item : found->second) {
            const XMLElement* e = BoundElement(tree_, item);
            if (e && SameStoredPath(e->Attribute(kAttrFilePath), rel))
                return true;
        }
    }
    return false;
}

void ImportIndex::DocumentAdded(HTREEITEM parent, XMLElement* section, int code, const XMLElement* added)
{
    // Below the receiving item the new document may now be the first of its code.
    codes_.erase(parent);
    // A document whose section has another code may come before every earlier answer for its code.
    if (getItemCode(section) != code)
        for (auto& [start, codes] : codes_)
            codes.stale.insert(code);
    if (!built_ || !tree_)
        return;
    if (!added) {
        // An existing document was changed in place (its identifier with it): read everything again.
        built_ = false;
        return;
    }
    const HTREEITEM last = parent ? tree_->GetLastChild(parent) : nullptr;
    if (last && BoundElement(tree_, last) == added)
        Take(last, added);
    else if (last || parent)
        built_ = false;   // not shown where expected: found again by a walk
}

void ImportIndex::DocumentChanged(HTREEITEM item, const XMLElement* document)
{
    // The old answers are checked against the element when they are read: only the new ones
    // are added.
    if (built_ && tree_)
        Take(item, document);
}

void ImportIndex::TreeChanged()
{
    codes_.clear();
    built_ = false;
}
