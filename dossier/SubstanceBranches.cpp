// Branches of active substances and solvents: copies of the built-in branch, named and kept in step.
#include "dossier/SubstanceBranches.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string_view>

#include <QString>

#include "dossier/DossierModel.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "resources/EmbeddedResources.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Parsed copies of the built-in branches that InsertSubstanceBranches clones from; they are filled
// only by LoadBranchTemplate.
tinyxml2::XMLDocument _SubstanceTemplateXML;
tinyxml2::XMLDocument _SolventTemplateXML;

namespace {

// Set only after a successful parse, so a failed load is tried again on the next call.
bool g_substanceTemplateLoaded = false;
bool g_solventTemplateLoaded = false;

constexpr std::size_t kNameBytes = 1024;       // a branch name in UTF-8, terminator included
constexpr std::size_t kAttributeBytes = 500;   // an "API"/"SOLVENT" value, terminator included

// Maps null to an empty string, so callers may pass a null name or producer.
std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Returns a reference to the record's first or second branch item, so callers can assign it as
// well as read it.
HTREEITEM& ItemOf(SubstanceEntry& e, bool second) { return second ? e.item3_2_S : e.item2_3_S; }

// The result is wc2char's answer for a buffer of exactly size bytes.
bool FitsUtf8(const std::wstring& text, std::size_t size)
{
    std::vector<char> buffer(size);
    return wc2char(text.c_str(), buffer.data(), buffer.size());
}

}   // namespace

const wchar_t* BranchPrefix(bool solvent, bool second)
{
    if (solvent)
        return second ? kPrefix3_2_P : kPrefix2_3_P;
    return second ? kPrefix3_2_S : kPrefix2_3_S;
}

// Example: label "X" gives "prefix [X]"; an empty label gives the bare prefix.
std::wstring BranchName(const wchar_t* prefix, const std::wstring& label)
{
    std::wstring name(prefix);
    if (!label.empty())
        name += L" [" + label + L"]";
    return name;
}

// This differs from BranchName with an empty label, which gives the bare prefix; CandidateNames
// searches both forms.
std::wstring AnonymousCopyName(const wchar_t* prefix) { return std::wstring(prefix) + L" []"; }

bool BranchNameFits(const std::wstring& name) { return FitsUtf8(name, kNameBytes); }

std::vector<SubstanceEntry>& SubstanceList(bool solvent) { return solvent ? _Solvent : _Substantion; }

// The template is parsed once per mode; later calls return true without reading the resource
// again.
bool LoadBranchTemplate(bool solvent)
{
    bool& loaded = solvent ? g_solventTemplateLoaded : g_substanceTemplateLoaded;
    if (loaded)
        return true;
    const std::string_view bytes = FindBinResource(solvent ? IDR_SOLVENT_TEMPLATE : IDR_SUBSTANCE_TEMPLATE);
    if (bytes.empty()) {
        TraceText("CANNOT FIND XML IN RESOURCE!\n");
        return false;
    }
    tinyxml2::XMLDocument& doc = solvent ? _SolventTemplateXML : _SubstanceTemplateXML;
    // Clear discards anything left from an earlier failed parse before parsing again.
    doc.Clear();
    if (doc.Parse(bytes.data(), bytes.size()) != tinyxml2::XML_SUCCESS)
        return false;
    loaded = true;
    return true;
}

// Examples: name "A" and producer "B" give "A:B"; only producer "B" gives "B"; only a name gives
// the name; both empty give an empty label.
std::wstring MakeSubstanceLabel(const std::wstring& name, const std::wstring& producer)
{
    std::wstring label;
    if (!name.empty() && !producer.empty())
        label = name + L":" + producer;
    else if (!producer.empty())
        label = producer;
    else
        label = name;
    // Truncates to 1023 wide characters so that, with its terminator, the label fits a
    // kSubstanceLabelSize buffer.
    if (label.size() > kSubstanceLabelSize - 1)
        label.resize(kSubstanceLabelSize - 1);
    return label;
}

std::wstring MakeSubstanceLabel(const TSubstantion& rec)
{
    return MakeSubstanceLabel(FieldToWide(rec.Name, std::size(rec.Name)),
                              FieldToWide(rec.Producer, std::size(rec.Producer)));
}

// out must hold kSubstanceLabelSize wide characters; the copy includes the terminator, so at most
// 1024 are written.
void MakeSubstanceLabel(wchar_t* out, const wchar_t* name, const wchar_t* producer)
{
    if (!out)
        return;
    const std::wstring label = MakeSubstanceLabel(Text(name), Text(producer));
    std::wmemcpy(out, label.c_str(), label.size() + 1);
}

bool SetModulName(XMLElement* element, const wchar_t* text)
{
    // It only renames: an element that is not a modul, or a modul without a name attribute, is
    // left as it is.
    if (!IsTag(element, kTagModul)) {
        TraceText("IT IS NOT MODUL!\n");
        return false;
    }
    if (!element->Attribute(kAttrName)) {
        TraceText("name IS NOT FOUND!\n");
        return false;
    }
    char buffer[kNameBytes];
    // A null text, or one that fails conversion into 1024 bytes, leaves the attribute unchanged.
    if (!text || !wc2char(text, buffer, sizeof buffer))
        return false;
    element->SetAttribute(kAttrName, buffer);
    return true;
}

namespace {
// Pre-order: the element, its descendants, then its next siblings; elements in skip are passed over.
XMLElement* FindNamed(XMLElement* first, const char* name, const std::vector<XMLElement*>* skip)
{
    // A null name never matches anything.
    if (!name)
        return nullptr;
    // An explicit stack replaces recursion, so deep trees do not grow the call stack.
    std::vector<XMLElement*> stack;
    if (first)
        stack.push_back(first);
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        stack.pop_back();
        const char* value = e->Attribute(kAttrName);
        // The match is an exact, case-sensitive byte comparison of the name attribute; listed
        // elements are passed over, but their subtrees are still searched.
        if (value && std::strcmp(value, name) == 0 &&
            (!skip || std::find(skip->begin(), skip->end(), e) == skip->end()))
            return e;
        // The sibling is pushed before the child, so the child is popped first and the whole
        // subtree is searched before the next sibling.
        if (XMLElement* next = e->NextSiblingElement())
            stack.push_back(next);
        if (XMLElement* child = e->FirstChildElement())
            stack.push_back(child);
    }
    return nullptr;
}
}   // namespace

// With no skip list, the first match in pre-order is returned.
XMLElement* FindElementByName(XMLElement* first, const char* name) { return FindNamed(first, name, nullptr); }

namespace {

// Items of the mode's other records for one branch: a search must never take them.
std::vector<HTREEITEM> ItemsOfOthers(bool solvent, bool second, const SubstanceEntry* except)
{
    // Collects the non-null item of the chosen branch for every record except `except`; a null
    // `except` collects them for all records.
    std::vector<HTREEITEM> items;
    for (SubstanceEntry& e : SubstanceList(solvent))
        if (&e != except && ItemOf(e, second))
            items.push_back(ItemOf(e, second));
    return items;
}

// Names under which the branch of a record with this label may stand: the name given to
// it, then, for an empty label, the other form (bare prefix or "prefix []").
std::vector<std::wstring> CandidateNames(const wchar_t* prefix, const std::wstring& label, bool bareFirst)
{
    // A non-empty label has one candidate. For an empty label, bareFirst true gives {prefix,
    // "prefix []"}, and false gives the reverse order.
    if (!label.empty())
        return {std::wstring(prefix) + L" [" + label + L"]"};
    if (bareFirst)
        return {prefix, AnonymousCopyName(prefix)};
    return {AnonymousCopyName(prefix), prefix};
}

// The model element of a branch by name, for a branch the tree filter hides; elements
// bound to other records' items are skipped.
XMLElement* FindBranchElement(const std::string& name, const std::vector<XMLElement*>& taken)
{
    // The search starts at the first child of the document's first element, so that element itself
    // is never matched.
    XMLElement* root = _ProjectXML.FirstChildElement();
    return FindNamed(root ? root->FirstChildElement() : nullptr, name.c_str(), &taken);
}

}   // namespace

void InsertSubstanceBranches(SubstanceEntry* prev, SubstanceEntry* rec, std::int32_t number, const wchar_t* name,
                             const wchar_t* producer, TreeViewOps* tree, bool solvent)
{
    // Any null argument stops the call before anything changes.
    if (!prev || !rec || !tree) {
        TraceText("ERROR! previous item is NULL!\n");
        return;
    }
    tinyxml2::XMLDocument& templ = solvent ? _SolventTemplateXML : _SubstanceTemplateXML;
    const std::wstring label = MakeSubstanceLabel(Text(name), Text(producer));
    // A name that a later relabel would refuse is refused here too.
    for (bool second : {false, true}) {
        if (!BranchNameFits(std::wstring(BranchPrefix(solvent, second)) + L" [" + label + L"]")) {
            TraceText("ERROR! InsertSubstanceBranches: label too long, nothing inserted\n");
            return;
        }
    }

    // For each branch: find the previous record's branch as a tree item or a model element, clone
    // the template branch after it, show the clone in the tree, and store its item in rec.
    for (bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        HTREEITEM& prevItem = ItemOf(*prev, second);
        XMLElement* prevElement = nullptr;
        // If the previous record has no item for this branch, the tree is searched by its
        // candidate names, skipping the items of other records.
        if (!prevItem) {
            const std::wstring prevLabel = MakeSubstanceLabel(prev->rec);
            // The mode flag is passed as bareFirst: solvents try the bare prefix first, substances
            // try "prefix []" first.
            const std::vector<std::wstring> names = CandidateNames(prefix, prevLabel, solvent);
            const std::vector<HTREEITEM> taken = ItemsOfOthers(solvent, second, prev);
            for (const std::wstring& text : names)
                if ((prevItem = TreeView_FindBranch(tree, tree->GetRoot(), text, &taken)))
                    break;
            if (!prevItem) {
                // The tree filter may hide the branch: the model still has it.
                std::vector<XMLElement*> takenElements;
                // The other records' items are turned into their elements, so the model search
                // skips the same branches.
                for (HTREEITEM item : taken)
                    if (XMLElement* e = TreeView_GetNode(tree, item))
                        takenElements.push_back(e);
                for (const std::wstring& text : names)
                    if ((prevElement = FindBranchElement(WideToUtf8(text), takenElements)))
                        break;
                if (!prevElement) {
                    TraceText("ERROR! previous item is NULL!\n");
                    return;
                }
            }
        }
        // When an item is known, its bound element is the reference point; otherwise the element
        // from the model search is used.
        if (prevItem)
            prevElement = TreeView_GetNode(tree, prevItem);
        // The copy goes under the same parent as the previous branch.
        XMLNode* parentNode = prevElement ? prevElement->Parent() : nullptr;
        if (!parentNode) {
            TraceText("Parent Node NULL!!!\n");
            return;
        }
        char prefixUtf8[kNameBytes];
        if (!wc2char(prefix, prefixUtf8, sizeof prefixUtf8)) {
            TraceText("CANOT convert prefix!\n");
            return;
        }
        // The template's branch is found by the prefix name. If LoadBranchTemplate has not
        // succeeded for this mode, the template document is empty, the search gets a null start,
        // and the call stops here.
        XMLElement* source = FindElementByName(templ.FirstChildElement(), prefixUtf8);
        if (!source) {
            TraceText("ERROR! branch template not found!\n");
            return;
        }

        // The copy is cloned into _ProjectXML so it belongs to the document it is inserted into.
        XMLNode* copy = source->DeepClone(&_ProjectXML);
        XMLElement* copyElement = copy->ToElement();
        // The name is always "prefix [label]", so an empty label gives the "prefix []" form, not
        // the bare prefix.
        copyElement->SetAttribute(kAttrName, WideToUtf8(std::wstring(prefix) + L" [" + label + L"]").c_str());
        // Inserted directly after the previous branch, which keeps the records' branches in their
        // list order in the model.
        parentNode->InsertAfterChild(prevElement, copy);

        // The tree gets the copy at the top of the parent's children; a rebuild shows the model's order.
        // Without a shown parent (the filter hides it) the copy has no item.
        const HTREEITEM parentItem =
            prevItem ? tree->GetParent(prevItem) : TreeView_FindNode(tree, nullptr, parentNode);
        HTREEITEM item = nullptr;
        if (parentItem) {
            bool hidden = false;
            item = InsertElementItem(tree, parentItem, copyElement, hidden, 0, true);
            // Both a hidden result and getting the parent item back mean the copy has no item of
            // its own.
            if (hidden || item == parentItem) {
                item = nullptr;   // the filter hides it: the record must not hold the parent in its place
            } else if (item) {
                // The copy's child elements are added under its new item.
                if (XMLElement* child = copyElement->FirstChildElement())
                    InsertElementItems(child, tree, item, 1);
            }
        }

        // The number, names and first item are stored only in the first pass. A return during the
        // second pass leaves the record with its first item and a null second item.
        if (!second) {
            rec->rec.Number = number;
            WideToField(rec->rec.Name, std::size(rec->rec.Name), Text(name));
            WideToField(rec->rec.Producer, std::size(rec->rec.Producer), Text(producer));
            rec->item2_3_S = item;
        } else {
            rec->item3_2_S = item;
        }
    }
}

void RelabelSubstanceBranches(SubstanceEntry& rec, const wchar_t* name, const wchar_t* producer, TreeViewOps* tree,
                              const wchar_t* oldLabel, bool solvent)
{
    // The old label is the one passed in, or else the one built from the record's current fields.
    const std::wstring newLabel = MakeSubstanceLabel(Text(name), Text(producer));
    const std::wstring old = oldLabel ? std::wstring(oldLabel) : MakeSubstanceLabel(rec.rec);
    // It returns early only when the label is unchanged and both items are known; an unchanged
    // label with a missing item still runs, to find that item.
    if (old == newLabel && rec.item2_3_S && rec.item3_2_S) {
        TraceText("no need change\n");
        return;
    }
    // Model name and tree label change together or not at all, and the record keeps the label
    // its branches carry.
    for (bool second : {false, true}) {
        if (!BranchNameFits(std::wstring(BranchPrefix(solvent, second)) + L" [" + newLabel + L"]")) {
            TraceText("ERROR! RelabelSubstanceBranches: new label too long, nothing changed\n");
            return;
        }
    }

    // The record lives in its list (or in a dialog's copy of it): only items of the list's
    // other records are out of reach.
    const std::vector<SubstanceEntry>& list = SubstanceList(solvent);
    // Pointer range test: a dialog's copy lies outside the list, so it excludes no record, and
    // every list record's items, including its own original, stay out of the search.
    const bool inList = &rec >= list.data() && &rec < list.data() + list.size();
    for (bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        // Renaming always tries the bare prefix first for an empty old label.
        const std::vector<std::wstring> names = CandidateNames(prefix, old, true);
        HTREEITEM found = nullptr;
        // The record's own item, when it still carries the old name, is its branch.
        if (HTREEITEM own = ItemOf(rec, second); own && tree) {
            TreeViewOps::ItemInfo info;
            // Tree labels start with the kLRE character, which substr(1) removes; the names are
            // compared case-insensitively, and any match makes the own item the branch.
            if (tree->GetItem(own, info) && info.label.size() > 1) {
                const QString part = QString::fromStdWString(info.label.substr(1));
                for (const std::wstring& text : names)
                    if (QString::compare(part, QString::fromStdWString(text), Qt::CaseInsensitive) == 0)
                        found = own;
            }
        }
        if (!found && tree) {
            const std::vector<HTREEITEM> taken = ItemsOfOthers(solvent, second, inList ? &rec : nullptr);
            for (const std::wstring& text : names)
                if ((found = TreeView_FindBranch(tree, tree->GetRoot(), text, &taken)))
                    break;
        }
        // A branch that is not found is skipped; the other branch may still be renamed.
        if (!found) {
            TraceText("! DONT FOUNT TREE LABEL!\n");
            continue;
        }
        // The record takes the found item even if a later step for this branch fails.
        ItemOf(rec, second) = found;
        TreeViewOps::ItemInfo info;
        if (!tree->GetItem(found, info)) {
            TraceText("! CANNOT GET ITEM!\n");
            continue;
        }
        XMLElement* element = info.data ? DataNode(info.data)->ToElement() : nullptr;
        if (!element) {
            TraceText("node = NULL!!!\n");
            continue;
        }
        const std::wstring branchName = BranchName(prefix, newLabel);
        // The tree text changes only when the model rename succeeds, so model and tree keep the
        // same name; the text gets the kLRE prefix like other labels.
        if (SetModulName(element, branchName.c_str()))
            tree->SetItemText(found, std::wstring(1, kLRE) + branchName);
    }
    // The record's fields are updated even when a branch was not found or not renamed.
    WideToField(rec.rec.Name, std::size(rec.rec.Name), Text(name));
    WideToField(rec.rec.Producer, std::size(rec.rec.Producer), Text(producer));
}

void AddOrUpdateSubstance(std::int32_t number, const wchar_t* name, const wchar_t* producer, TreeViewOps* tree,
                          bool solvent)
{
    // Examples: an empty solvent list allows numbers 1 and 2; an empty substance list allows only
    // 1; a list of 3 allows numbers 1 to 4.
    std::vector<SubstanceEntry>& list = SubstanceList(solvent);
    // An empty solvent list first gets record 1 for the product's own branches, so 1 and 2 name
    // a record or the next one; an empty substance list only takes record 1, which the
    // template's own branches stand for. Any other number has no previous record to work from.
    const std::size_t size = list.empty() && solvent ? 1 : list.size();
    const std::size_t highest = list.empty() && !solvent ? 1 : size + 1;
    if (number < 1 || static_cast<std::size_t>(number) > highest) {
        TraceText("WROND SUBSTANTION ID\n");
        return;
    }
    const std::wstring label = MakeSubstanceLabel(Text(name), Text(producer));
    for (bool second : {false, true}) {
        if (!BranchNameFits(std::wstring(BranchPrefix(solvent, second)) + L" [" + label + L"]")) {
            TraceText("ERROR! AddOrUpdateSubstance: label too long, nothing changed\n");
            return;
        }
    }
    if (!LoadBranchTemplate(solvent)) {
        TraceText("CANNOT LOAD SUBSTANTION or Solvent TEMPLATE!\n");
        return;
    }
    // The placeholder record 1 is added only after the checks pass; it starts with null items.
    if (list.empty()) {
        SubstanceEntry first{};
        first.rec.Number = 1;
        list.push_back(first);
    }
    // Only number == size + 1 reaches here, so list[number - 2] exists. The new entry is filled
    // while it is still a local and is pushed afterwards, because push_back may reallocate the
    // list and invalidate the prev pointer.
    if (static_cast<std::size_t>(number) > list.size()) {
        SubstanceEntry entry{};
        entry.rec.Number = number;
        InsertSubstanceBranches(&list[number - 2], &entry, number, name, producer, tree, solvent);
        list.push_back(entry);
    } else {
        // An existing number renames record number - 1 by position in the list.
        RelabelSubstanceBranches(list[number - 1], name, producer, tree, nullptr, solvent);
    }
}

// Both fields must match exactly and case-sensitively; the first match in list order is returned,
// and null arguments count as empty.
SubstanceEntry* FindSubstance(const wchar_t* name, const wchar_t* producer, bool solvent)
{
    const std::wstring wantedName = Text(name);
    const std::wstring wantedProducer = Text(producer);
    for (SubstanceEntry& e : SubstanceList(solvent)) {
        if (FieldToWide(e.rec.Name, std::size(e.rec.Name)) == wantedName &&
            FieldToWide(e.rec.Producer, std::size(e.rec.Producer)) == wantedProducer)
            return &e;
    }
    return nullptr;
}

std::int32_t GetSubstanceIndex(const char* label, bool solvent)
{
    // The first comma-separated part is the name and the second the producer; further parts are
    // ignored. This reads the "name,producer" form that FillSubstationNames writes.
    const std::vector<std::wstring> parts = SplitByComma(label ? char2wstring(label) : std::wstring());
    const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
    const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();
    SubstanceEntry* found = FindSubstance(name.c_str(), producer.c_str(), solvent);
    if (!found)
        return 0;
    // The result is the 1-based position in the list, not rec.Number; 0 means not found.
    return static_cast<std::int32_t>(found - SubstanceList(solvent).data()) + 1;
}

void FillSubstationNames(TreeViewOps* tree, SubstanceEntry& rec, const char* attributeName)
{
    const std::wstring label = MakeSubstanceLabel(rec.rec);
    // An empty label writes no attributes.
    if (label.empty())
        return;
    char value[kAttributeBytes];
    // The attribute value must fit 500 bytes of UTF-8, terminator included; otherwise nothing is
    // written.
    if (!wc2char(label.c_str(), value, sizeof value)) {
        TraceFormatW(L"ERROR! FillSubstationNames cannot convert %s\n", label.c_str());
        return;
    }
    // Every ':' becomes ',', including any inside the name or producer.
    for (char* c = value; *c; ++c)
        if (*c == ':')
            *c = ',';

    // Each branch is filled on its own; a missing item is only logged.
    if (rec.item2_3_S) {
        if (XMLElement* e = TreeView_GetNode(tree, rec.item2_3_S))
            FillAttributeChain(e, value, attributeName);
    } else {
        TraceText("WARNINT! FillSubstationNames item2_3_S = NULL!\n");
    }
    if (rec.item3_2_S) {
        if (XMLElement* e = TreeView_GetNode(tree, rec.item3_2_S))
            FillAttributeChain(e, value, attributeName);
    } else {
        TraceText("WARNINT! FillSubstationNames item3_2_S = NULL!\n");
    }
}

void FillAttributeChain(XMLNode* first, const char* value, const char* attributeName)
{
    if (!first || !value || !attributeName)
        return;
    // Each stack entry is the next element of one chain; a chain stops after an element whose
    // code is below 1, 9003 or 9011. Children are walked whatever the element's code.
    std::vector<XMLElement*> stack;
    // When first is not an element, the walk starts at its next sibling element.
    stack.push_back(first->ToElement() ? first->ToElement() : first->NextSiblingElement());
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        if (!e) {
            stack.pop_back();
            continue;
        }
        // Every element reached gets the attribute, including one that ends its chain.
        e->SetAttribute(attributeName, value);
        const int code = getItemCode(e);
        const bool stop = code < 1 || code == 9003 || code == 9011;
        // The top entry is replaced by the next sibling, or by null to end the chain, and the
        // first child is pushed above it, so children are finished before the remaining siblings;
        // a null top is popped.
        stack.back() = stop ? nullptr : e->NextSiblingElement();
        stack.push_back(e->FirstChildElement());
    }
}
