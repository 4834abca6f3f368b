#include "dossier/SubstanceBranches.h"

#include <cstring>
#include <string_view>

#include "dossier/DossierModel.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "resources/EmbeddedResources.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

tinyxml2::XMLDocument _SubstanceTemplateXML;
tinyxml2::XMLDocument _SolventTemplateXML;

namespace {

bool g_substanceTemplateLoaded = false;
bool g_solventTemplateLoaded = false;

constexpr std::size_t kNameBytes = 1024;      // a branch name in UTF-8, terminator included
constexpr std::size_t kAttributeBytes = 500;  // an "API"/"SOLVENT" value, terminator included

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

HTREEITEM& ItemOf(SubstanceEntry& e, bool second) { return second ? e.item3_2_S : e.item2_3_S; }

bool FitsUtf8(const std::wstring& text, std::size_t size)
{
    std::vector<char> buffer(size);
    return wc2char(text.c_str(), buffer.data(), buffer.size());
}

}  // namespace

const wchar_t* BranchPrefix(bool solvent, bool second)
{
    if (solvent)
        return second ? kPrefix3_2_P : kPrefix2_3_P;
    return second ? kPrefix3_2_S : kPrefix2_3_S;
}

std::wstring BranchName(const wchar_t* prefix, const std::wstring& label)
{
    std::wstring name(prefix);
    if (!label.empty())
        name += L" [" + label + L"]";
    return name;
}

std::vector<SubstanceEntry>& SubstanceList(bool solvent) { return solvent ? _Solvent : _Substantion; }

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
    doc.Clear();
    if (doc.Parse(bytes.data(), bytes.size()) != tinyxml2::XML_SUCCESS)
        return false;
    loaded = true;
    return true;
}

std::wstring MakeSubstanceLabel(const std::wstring& name, const std::wstring& producer)
{
    std::wstring label;
    if (!name.empty() && !producer.empty())
        label = name + L":" + producer;
    else if (!producer.empty())
        label = producer;
    else
        label = name;
    if (label.size() > kSubstanceLabelSize - 1)
        label.resize(kSubstanceLabelSize - 1);
    return label;
}

std::wstring MakeSubstanceLabel(const TSubstantion& rec)
{
    return MakeSubstanceLabel(FieldToWide(rec.Name, std::size(rec.Name)),
                              FieldToWide(rec.Producer, std::size(rec.Producer)));
}

void MakeSubstanceLabel(wchar_t* out, const wchar_t* name, const wchar_t* producer)
{
    if (!out)
        return;
    const std::wstring label = MakeSubstanceLabel(Text(name), Text(producer));
    std::wmemcpy(out, label.c_str(), label.size() + 1);
}

bool SetModulName(XMLElement* element, const wchar_t* text)
{
    if (!IsTag(element, kTagModul)) {
        TraceText("IT IS NOT MODUL!\n");
        return false;
    }
    if (!element->Attribute(kAttrName)) {
        TraceText("name IS NOT FOUND!\n");
        return false;
    }
    char buffer[kNameBytes];
    if (!text || !wc2char(text, buffer, sizeof buffer))
        return false;
    element->SetAttribute(kAttrName, buffer);
    return true;
}

XMLElement* FindElementByName(XMLElement* first, const char* name)
{
    if (!name)
        return nullptr;
    // Pre-order: the element, its descendants, then its next siblings.
    std::vector<XMLElement*> stack;
    if (first)
        stack.push_back(first);
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        stack.pop_back();
        const char* value = e->Attribute(kAttrName);
        if (value && std::strcmp(value, name) == 0)
            return e;
        if (XMLElement* next = e->NextSiblingElement())
            stack.push_back(next);
        if (XMLElement* child = e->FirstChildElement())
            stack.push_back(child);
    }
    return nullptr;
}

void InsertSubstanceBranches(SubstanceEntry* prev, SubstanceEntry* rec, std::int32_t number, const wchar_t* name,
                             const wchar_t* producer, TreeViewOps* tree, bool solvent)
{
    if (!prev || !rec || !tree) {
        TraceText("ERROR! previous item is NULL!\n");
        return;
    }
    tinyxml2::XMLDocument& templ = solvent ? _SolventTemplateXML : _SubstanceTemplateXML;
    const std::wstring label = MakeSubstanceLabel(Text(name), Text(producer));

    for (bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        HTREEITEM& prevItem = ItemOf(*prev, second);
        if (!prevItem) {
            const std::wstring prevLabel = MakeSubstanceLabel(prev->rec);
            const std::wstring text =
                solvent && prevLabel.empty() ? std::wstring(prefix) : std::wstring(prefix) + L" [" + prevLabel + L"]";
            prevItem = TreeView_FindBranch(tree, tree->GetRoot(), text);
            if (!prevItem) {
                TraceText("ERROR! previous item is NULL!\n");
                return;
            }
        }
        XMLElement* prevElement = TreeView_GetNode(tree, prevItem);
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
        XMLElement* source = FindElementByName(templ.FirstChildElement(), prefixUtf8);
        if (!source) {
            TraceText("ERROR! branch template not found!\n");
            return;
        }

        XMLNode* copy = source->DeepClone(&_ProjectXML);
        XMLElement* copyElement = copy->ToElement();
        copyElement->SetAttribute(kAttrName, WideToUtf8(std::wstring(prefix) + L" [" + label + L"]").c_str());
        parentNode->InsertAfterChild(prevElement, copy);

        // The tree gets the copy at the top of the parent's children; a rebuild shows the model's order.
        const HTREEITEM parentItem = tree->GetParent(prevItem);
        bool hidden = false;
        HTREEITEM item = InsertElementItem(tree, parentItem, copyElement, hidden, 0, true);
        if (hidden || item == parentItem) {
            item = nullptr;   // the filter hides it: the record must not hold the parent in its place
        } else if (item) {
            if (XMLElement* child = copyElement->FirstChildElement())
                InsertElementItems(child, tree, item, 1);
        }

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
    const std::wstring newLabel = MakeSubstanceLabel(Text(name), Text(producer));
    const std::wstring old = oldLabel ? std::wstring(oldLabel) : MakeSubstanceLabel(rec.rec);
    if (old == newLabel && rec.item2_3_S && rec.item3_2_S) {
        TraceText("no need change\n");
        return;
    }
    // Model name and tree label change together or not at all, and the record keeps the label
    // its branches carry.
    for (bool second : {false, true}) {
        if (!FitsUtf8(BranchName(BranchPrefix(solvent, second), newLabel), kNameBytes)) {
            TraceText("ERROR! RelabelSubstanceBranches: new label too long, nothing changed\n");
            return;
        }
    }

    for (bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        HTREEITEM found = tree ? TreeView_FindBranch(tree, tree->GetRoot(), BranchName(prefix, old)) : nullptr;
        if (!found) {
            TraceText("! DONT FOUNT TREE LABEL!\n");
            continue;
        }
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
        if (SetModulName(element, branchName.c_str()))
            tree->SetItemText(found, std::wstring(1, kLRE) + branchName);
    }
    WideToField(rec.rec.Name, std::size(rec.rec.Name), Text(name));
    WideToField(rec.rec.Producer, std::size(rec.rec.Producer), Text(producer));
}

void AddOrUpdateSubstance(std::int32_t number, const wchar_t* name, const wchar_t* producer, TreeViewOps* tree,
                          bool solvent)
{
    std::vector<SubstanceEntry>& list = SubstanceList(solvent);
    // An empty list first gets record 1 for the template's own branches; only a number that
    // names an existing record or the next one has a previous record to work from.
    const std::size_t size = list.empty() ? 1 : list.size();
    if (number < 1 || static_cast<std::size_t>(number) > size + 1) {
        TraceText("WROND SUBSTANTION ID\n");
        return;
    }
    if (!LoadBranchTemplate(solvent)) {
        TraceText("CANNOT LOAD SUBSTANTION or Solvent TEMPLATE!\n");
        return;
    }
    if (list.empty()) {
        SubstanceEntry first{};
        first.rec.Number = 1;
        list.push_back(first);
    }
    if (static_cast<std::size_t>(number) > list.size()) {
        SubstanceEntry entry{};
        entry.rec.Number = number;
        InsertSubstanceBranches(&list[number - 2], &entry, number, name, producer, tree, solvent);
        list.push_back(entry);
    } else {
        RelabelSubstanceBranches(list[number - 1], name, producer, tree, nullptr, solvent);
    }
}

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
    const std::vector<std::wstring> parts = SplitByComma(label ? char2wstring(label) : std::wstring());
    const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
    const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();
    SubstanceEntry* found = FindSubstance(name.c_str(), producer.c_str(), solvent);
    if (!found)
        return 0;
    return static_cast<std::int32_t>(found - SubstanceList(solvent).data()) + 1;
}

void FillSubstationNames(TreeViewOps* tree, SubstanceEntry& rec, const char* attributeName)
{
    const std::wstring label = MakeSubstanceLabel(rec.rec);
    if (label.empty())
        return;
    char value[kAttributeBytes];
    if (!wc2char(label.c_str(), value, sizeof value)) {
        TraceFormatW(L"ERROR! FillSubstationNames cannot convert %s\n", label.c_str());
        return;
    }
    for (char* c = value; *c; ++c)
        if (*c == ':')
            *c = ',';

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
    stack.push_back(first->ToElement() ? first->ToElement() : first->NextSiblingElement());
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        if (!e) {
            stack.pop_back();
            continue;
        }
        e->SetAttribute(attributeName, value);
        const int code = getItemCode(e);
        const bool stop = code < 1 || code == 9003 || code == 9011;
        stack.back() = stop ? nullptr : e->NextSiblingElement();
        stack.push_back(e->FirstChildElement());
    }
}
