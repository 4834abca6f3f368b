// The dossier tree: items bound to model elements, their labels and images, rebuilds and listings.
#include "dossier/DossierTree.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include <QString>

#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/SubstanceBranches.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "resources/EmbeddedResources.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

std::atomic<bool> _TreeRebuilding{false};
std::atomic<bool> _DONT_SELECT_ROOT_NOW{false};

namespace {

constexpr const wchar_t* kRebuildText = L"Перестройка каталога...";

std::wstring Widen(const char* utf8) { return utf8 ? char2wstring(utf8) : std::wstring(); }

std::wstring LabelOf(const char* utf8)
{
    std::wstring label(1, kLRE);
    label += Widen(utf8);
    return label;
}

bool IsAtOrBelow(TreeViewOps* tree, HTREEITEM item, HTREEITEM ancestor)
{
    for (HTREEITEM cur = item; cur; cur = tree->GetParent(cur))
        if (cur == ancestor)
            return true;
    return false;
}

// Records must never keep handles of items that are gone.
void ForgetAllSubstanceItems()
{
    for (std::vector<SubstanceEntry>* list : {&_Substantion, &_Solvent})
        for (SubstanceEntry& e : *list) {
            e.item2_3_S = nullptr;
            e.item3_2_S = nullptr;
        }
}

void ForgetSubstanceItemsBelow(TreeViewOps* tree, HTREEITEM item)
{
    for (std::vector<SubstanceEntry>* list : {&_Substantion, &_Solvent})
        for (SubstanceEntry& e : *list) {
            if (e.item2_3_S && IsAtOrBelow(tree, e.item2_3_S, item))
                e.item2_3_S = nullptr;
            if (e.item3_2_S && IsAtOrBelow(tree, e.item3_2_S, item))
                e.item3_2_S = nullptr;
        }
}

void DeleteEveryItem(TreeViewOps* tree)
{
    ForgetAllSubstanceItems();
    if (tree)
        tree->DeleteAllItems();
}

// Label and icon of a document as the current submission lists it; false when the document did
// not exist in it.
bool DocumentDisplay(const XMLElement* e, std::wstring& label, int& image)
{
    const DocumentInSubmission shown = DocumentAt(e, _curSubSequenceInt);
    if (!shown.listed)
        return false;
    if (shown.file != e)
        TraceText("child != NULL. replace case\n");
    const char* subSeq = e->Attribute(kAttrSubSequenceInt);
    const int s = subSeq ? SafeAtoi(subSeq) : -1;
    const char* ext = shown.file->Attribute(kAttrExtention);
    image = (ext && s >= 0 && shown.operation) ? GetDocumentIcon(ext, s, shown.operation) : IMG_BLANK_PAGE;
    label = LabelOf(shown.file->Attribute(kAttrFileName));
    return true;
}

// Root item bound to root, the items of every element below it, root selected without
// opening the dossier properties.
void ShowModel(TreeViewOps* tree, XMLElement* root)
{
    if (!tree)
        return;
    HTREEITEM rootItem = InsertTreeItem(tree, nullptr, kRootLabel, IMG_FOLDER, NodeData(root));
    if (!rootItem)
        return;
    if (XMLElement* first = root->FirstChildElement())
        InsertElementItems(first, tree, rootItem, 0);
    // Cleared however the selection ends, or every later selection of the root would be ignored.
    struct SelectingRoot {
        SelectingRoot() { _DONT_SELECT_ROOT_NOW = true; }
        ~SelectingRoot() { _DONT_SELECT_ROOT_NOW = false; }
    } selecting;
    tree->Select(rootItem);
}

// The compared part of a label: from its second character on, or what follows the first blank
// of that part; false when the label has no such part.
bool LabelPart(TreeViewOps* tree, HTREEITEM item, bool afterFirstBlank, QString& part)
{
    TreeViewOps::ItemInfo info;
    if (!tree->GetItem(item, info) || info.label.empty())
        return false;
    part = Q(info.label);
    part.remove(0, 1);
    if (afterFirstBlank) {
        const qsizetype blank = part.indexOf(QLatin1Char(' '));
        if (blank < 0)
            return false;
        part = part.mid(blank + 1);
    }
    return true;
}

enum class LabelMatch { None, Caseless, Exact };

LabelMatch MatchLabel(const QString& part, const QString& wanted)
{
    // Texts equal but for case have the same length: the rows of other lengths, nearly all of
    // them, are passed over without folding a character.
    if (part.size() != wanted.size())
        return LabelMatch::None;
    if (part == wanted)
        return LabelMatch::Exact;
    return QString::compare(part, wanted, Qt::CaseInsensitive) == 0 ? LabelMatch::Caseless : LabelMatch::None;
}

// A branch by its name among items in walk order: the first equal one that is not taken, else
// the first one equal but for case that is not taken.
class BranchSearch {
public:
    BranchSearch(const std::wstring& text, const std::vector<HTREEITEM>* taken) : wanted_(Q(text)), taken_(taken) {}
    // True when the item is the one: nothing later can beat it.
    bool Take(HTREEITEM item, const QString& part)
    {
        switch (MatchLabel(part, wanted_)) {
        case LabelMatch::Exact: return !Taken(item);
        case LabelMatch::Caseless:
            if (!caseless_ && !Taken(item))
                caseless_ = item;
            return false;
        case LabelMatch::None: return false;
        }
        return false;
    }
    HTREEITEM Found(HTREEITEM exact) const { return exact ? exact : caseless_; }

private:
    bool Taken(HTREEITEM item) const
    {
        return taken_ && std::find(taken_->begin(), taken_->end(), item) != taken_->end();
    }

    QString wanted_;
    const std::vector<HTREEITEM>* taken_;
    HTREEITEM caseless_ = nullptr;
};

// Every item below the root that has a compared part, in walk order: a rebuild looks for all
// its branches in this one reading of the tree instead of walking the tree for each name.
struct LabelledItem {
    HTREEITEM item;
    QString part;
};

std::vector<LabelledItem> LabelledItems(TreeViewOps* tree)
{
    std::vector<LabelledItem> items;
    WalkBelow(tree, tree->GetRoot(), [&](HTREEITEM cur) {
        QString part;
        if (LabelPart(tree, cur, false, part))
            items.push_back({cur, std::move(part)});
        return false;
    });
    return items;
}

HTREEITEM FindBranch(const std::vector<LabelledItem>& items, const std::wstring& text,
                     const std::vector<HTREEITEM>* taken)
{
    BranchSearch search(text, taken);
    for (const LabelledItem& i : items)
        if (search.Take(i.item, i.part))
            return i.item;
    return search.Found(nullptr);
}

int CountLabel(const std::vector<LabelledItem>& items, const std::wstring& text)
{
    const QString wanted = Q(text);
    return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const LabelledItem& i) {
        return MatchLabel(i.part, wanted) != LabelMatch::None;
    }));
}

// Binds every record of a list to its two branches again. A record never takes an item that
// another record already holds, and a copy is found by the name it was given: copies of an
// anonymous record are named "prefix []", while the template's own branch keeps the bare
// prefix. When there are fewer such copies than anonymous records, the first anonymous record
// stands for the template's own branch.
void FindBranchItems(const std::vector<LabelledItem>& items, std::vector<SubstanceEntry>& list, bool solvent)
{
    int anonymous = 0;
    for (const SubstanceEntry& e : list)
        anonymous += MakeSubstanceLabel(e.rec).empty() ? 1 : 0;
    for (bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        const std::wstring copyName = AnonymousCopyName(prefix);
        const bool ownIsAnonymous = anonymous > 0 && CountLabel(items, copyName) < anonymous;
        bool ownGiven = false;
        std::vector<HTREEITEM> taken;
        for (SubstanceEntry& e : list) {
            const std::wstring label = MakeSubstanceLabel(e.rec);
            std::vector<std::wstring> names;
            if (!label.empty()) {
                names = {BranchName(prefix, label)};
            } else if (ownIsAnonymous && !ownGiven) {
                names = {prefix, copyName};
                ownGiven = true;
            } else {
                names = {copyName, prefix};
            }
            HTREEITEM found = nullptr;
            for (const std::wstring& name : names)
                if ((found = FindBranch(items, name, &taken)))
                    break;
            if (found) {
                (second ? e.item3_2_S : e.item2_3_S) = found;
                taken.push_back(found);
            } else {
                TraceFormatW(L"ERROR! rebuild_Tree: branch not found: %s\n", names.front().c_str());
            }
        }
    }
}

}   // namespace

HTREEITEM InsertElementItem(TreeViewOps* tree, HTREEITEM parent, XMLNode* node, bool& hidden,
                            [[maybe_unused]] int depth, bool atFront)
{
    if (!node)
        return nullptr;
    if (!node->Value())   // the document node itself
        return parent;

    std::wstring label;
    int image = IMG_FOLDER;
    void* data = nullptr;
    bool isDocument = false;
    if (XMLElement* e = node->ToElement()) {
        if (IsTag(e, kTagModul)) {
            label = LabelOf(e->Attribute(kAttrName));
            image = VerifiedIcon(e, IMG_FOLDER);
            data = NodeData(e);
        } else if (IsTag(e, kTagItem)) {
            label = LabelOf(e->Attribute(kAttrName));
            image = VerifiedIcon(e, IMG_SECTION);
            data = NodeData(e);
        } else if (IsTag(e, kTagDocument)) {
            if (!DocumentDisplay(e, label, image)) {
                TraceText("checkPrevSubSegs false\n");
                return nullptr;
            }
            data = NodeData(e);
            isDocument = true;
        } else {
            label = Widen(e->Name());
        }
    } else if (node->ToText()) {
        label = Widen(node->Value());
        image = IMG_SECTION;
    } else {
        return nullptr;
    }

    if (_FilterItems != 0 && !PassesFilter(getNodeFillState(node), _FilterItems)) {
        hidden = true;
        if (!isDocument)
            TraceText("WARNING! !checkFilter: return\n");
        return parent;
    }

    HTREEITEM item = InsertTreeItem(tree, parent, label, image, data, atFront);
    if (isDocument && item && parent) {
        XMLNode* up = node->Parent();
        XMLElement* section = up ? up->ToElement() : nullptr;
        if (IsTag(section, kTagItem))
            SetTreeItemImage(tree, parent, VerifiedIcon(section, IMG_SECTION_WITH_DOC));
    }
    return item;
}

void InsertElementItems(XMLNode* first, TreeViewOps* tree, HTREEITEM parent, int depth)
{
    // Each frame is the rest of one sibling chain; an explicit stack keeps deep models safe.
    struct Frame {
        XMLNode* next;
        HTREEITEM parent;
        int depth;
    };
    std::vector<Frame> stack;
    stack.push_back({first, parent, depth});
    while (!stack.empty()) {
        Frame& top = stack.back();
        XMLNode* node = top.next;
        if (!node) {
            stack.pop_back();
            continue;
        }
        top.next = node->NextSiblingElement();
        const HTREEITEM parentItem = top.parent;
        const int level = top.depth;

        // The documents of a section are walked here anyway: their paths are read for the
        // duplicate check of the adds to come on the same walk (see AttachRun.h).
        if (IsTag(node, kTagItem))
            GatherSectionPaths(node->ToElement());
        bool hidden = false;
        HTREEITEM item = InsertElementItem(tree, parentItem, node, hidden, level, false);
        ProgressStep(getLineNumber(node), _NodeCount);
        if (hidden || !item)
            continue;
        if (XMLElement* child = node->FirstChildElement())
            stack.push_back({child, item, level + 1});
    }
}

void RefreshTreeIcons(TreeViewOps* tree, HTREEITEM item, bool submissionsMode)
{
    WalkBelow(tree, item, [&](HTREEITEM cur) {
        TreeViewOps::ItemInfo info;
        if (!tree->GetItem(cur, info) || !info.data)
            return false;
        const int icon =
            submissionsMode ? GetSubmissionIcon(DataSubmission(info.data)) : GetElementIcon(DataNode(info.data));
        if (icon >= 0)
            tree->SetItemImage(cur, icon, nullptr);
        return false;
    });
}

HTREEITEM TreeView_FindLabel(TreeViewOps* tree, HTREEITEM item, const std::wstring& text, bool afterFirstBlank)
{
    const QString wanted = Q(text);
    return WalkBelow(tree, item, [&](HTREEITEM cur) {
        QString part;
        return LabelPart(tree, cur, afterFirstBlank, part) && QString::compare(part, wanted, Qt::CaseInsensitive) == 0;
    });
}

HTREEITEM TreeView_FindBranch(TreeViewOps* tree, HTREEITEM item, const std::wstring& text,
                              const std::vector<HTREEITEM>* taken)
{
    BranchSearch search(text, taken);
    HTREEITEM exact = WalkBelow(tree, item, [&](HTREEITEM cur) {
        QString part;
        return LabelPart(tree, cur, false, part) && search.Take(cur, part);
    });
    return search.Found(exact);
}

HTREEITEM TreeView_FindCode(TreeViewOps* tree, HTREEITEM item, int code)
{
    return WalkBelow(tree, item, [&](HTREEITEM cur) {
        XMLElement* e = TreeView_BoundElement(tree, cur);
        return e && getItemCode(e) == code;
    });
}

namespace {
// The first document below item whose attribute has the value, as same compares them.
template <typename Same>
HTREEITEM FindDocumentBy(TreeViewOps* tree, HTREEITEM item, const char* attribute, const char* value, Same same)
{
    if (!value)
        return nullptr;
    return WalkBelow(tree, item, [&](HTREEITEM cur) {
        XMLElement* e = TreeView_BoundElement(tree, cur);
        if (!IsTag(e, kTagDocument))
            return false;
        const char* v = e->Attribute(attribute);
        return v && same(v);
    });
}
}   // namespace

HTREEITEM TreeView_FindDocId(TreeViewOps* tree, HTREEITEM item, const char* docId)
{
    return FindDocumentBy(tree, item, kAttrDocId, docId, [docId](const char* v) { return std::strcmp(v, docId) == 0; });
}

HTREEITEM TreeView_FindFileName(TreeViewOps* tree, HTREEITEM item, const char* fileName)
{
    // A name in another Unicode form is the same name.
    const std::string key = fileName ? NameKey(fileName) : std::string();
    return FindDocumentBy(tree, item, kAttrFileName, fileName, [&key](const char* v) { return NameKey(v) == key; });
}

XMLElement* TreeView_BoundElement(TreeViewOps* tree, HTREEITEM item)
{
    TreeViewOps::ItemInfo info;
    if (!tree || !item || !tree->GetItem(item, info) || !info.data)
        return nullptr;
    return DataNode(info.data)->ToElement();
}

XMLElement* TreeView_GetNode(TreeViewOps* tree, HTREEITEM item)
{
    TreeViewOps::ItemInfo info;
    if (!tree || !item || !tree->GetItem(item, info)) {
        TraceText("CANNOT GET Node!\n");
        return nullptr;
    }
    return info.data ? DataNode(info.data)->ToElement() : nullptr;
}

int TreeView_GetCode(TreeViewOps* tree, HTREEITEM item)
{
    TreeViewOps::ItemInfo info;
    if (!tree || !item || !tree->GetItem(item, info) || !info.data)
        return 0;
    return getItemCode(DataNode(info.data));
}

void TreeView_DeleteNode(TreeViewOps* tree, HTREEITEM item)
{
    TreeViewOps::ItemInfo info;
    if (!tree || !item || !tree->GetItem(item, info)) {
        TraceText("CANNOT GET Node!\n");
        return;
    }
    ForgetSubstanceItemsBelow(tree, item);
    // The items go first: a selection handler that runs while they go may still read their elements.
    tree->DeleteItem(item);
    if (info.data) {
        XMLNode* node = DataNode(info.data);
        if (XMLNode* parent = node->Parent()) {
            // The branch's documents leave the count with it, by the recount's rule.
            if (const int files = CountFilesBelow(node)) {
                _NFiles = std::max(0, _NFiles - files);
                ShowFilesCount();
            }
            parent->DeleteChild(node);
        }
    }
}

void TreeView_ExpandAll(TreeViewOps* tree, HTREEITEM item, bool expand)
{
    WalkBelow(tree, item, [&](HTREEITEM cur) {
        tree->Expand(cur, expand);
        return false;
    });
}

ExpandedCounts TreeView_CountExpanded(TreeViewOps* tree, HTREEITEM item)
{
    ExpandedCounts counts;
    WalkBelow(tree, item, [&](HTREEITEM cur) {
        TreeViewOps::ItemInfo info;
        if (tree->GetItem(cur, info) && info.hasChildren) {
            if (info.expanded)
                ++counts.expanded;
            else if (info.expandedOnce)
                ++counts.collapsedOnce;
        }
        return false;
    });
    return counts;
}

bool CreateNewProject() { return CreateNewProjectFromTemplate(FindBinResource(IDR_DOSSIER_TEMPLATE)); }

bool CreateNewProjectFromTemplate(std::string_view xml)
{
    if (xml.empty()) {
        TraceText("CANNOT FIND XML IN RESOURCE!\n");
        return false;
    }

    _NFiles = 0;
    ShowFilesCount();

    if (_ProjectXML.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        TraceFormat("ERROR! %s\n", _ProjectXML.ErrorStr());
        return false;
    }

    _NodeCount = SetLineNumbers(_ProjectXML);
    ProgressStart(_NodeCount, L"Создание нового проекта...");

    ShowNewProjectTree();
    return true;
}

void ShowNewProjectTree()
{
    TreeViewOps* tree = RightTreeView;
    DeleteEveryItem(tree);
    if (XMLElement* root = _ProjectXML.FirstChildElement())
        ShowModel(tree, root);
}

namespace {
void RebuildOn(TreeViewOps* tree, const wchar_t* statusText)
{
    _TreeRebuilding = true;
    struct ClearFlag {
        ~ClearFlag() { _TreeRebuilding = false; }
    } clearFlag;

    _NodeCount = SetLineNumbers(_ProjectXML);
    ProgressStart(_NodeCount, statusText);

    // Every item goes, so no record may keep one; the search below binds them again.
    DeleteEveryItem(tree);
    if (tree)
        tree->Reserve(static_cast<std::size_t>(std::max(0, _NodeCount)));

    XMLElement* root = _ProjectXML.FirstChildElement();
    if (!root) {
        TraceText("rebuild_Tree, rootNode = NULL\n");
        return;
    }
    ShowModel(tree, root);
    if (tree) {
        const std::vector<LabelledItem> items = LabelledItems(tree);
        FindBranchItems(items, _Substantion, false);
        FindBranchItems(items, _Solvent, true);
    }

    ProgressEnd();
    if (tree)
        tree->ScrollToTopAndRedraw();
}
}   // namespace

void rebuild_Tree(const wchar_t* statusText) { RebuildOn(RightTreeView, statusText); }

void ClearDossierTree() { DeleteEveryItem(RightTreeView); }

void ScrollDossierTreeTop()
{
    if (RightTreeView)
        RightTreeView->ScrollToTopAndRedraw();
}

void RebuildTreeAsync()
{
    EnableControls(false);
    // The job holds the view it works on until its end, so the view cannot go under it.
    TreeViewOps* tree = RightTreeView;
    if (tree)
        tree->Hold();
    auto release = [tree] {
        if (tree)
            tree->Release();
    };
    const bool started = StartBackgroundJob(
        nullptr, [tree] { RebuildOn(tree, kRebuildText); }, release);
    if (!started) {
        release();
        if (!_background_thread_active)
            EnableControls(true);   // nothing runs that would give the controls back
    }
}
