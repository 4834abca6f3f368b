#include "dossier/DocumentOperations.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <strings.h>

#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "dossier/Attach.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

bool CurrentClosed() { return IsSubmissionClosed(_curSubSequenceInt); }

// The submission an element belongs to; the current one when the element has none.
int ElementSubmission(const XMLNode* node)
{
    const char* value = getAttributeValue(node, kAttrSubSequenceInt);
    if (!value || !*value)
        return _curSubSequenceInt;
    const int s = SafeAtoi(value);
    return s == -1 ? _curSubSequenceInt : s;
}

// "OperationAtt" present with a value that is not "delete" (letter case ignored).
bool HasLiveOperation(const XMLNode* node)
{
    const char* op = getAttributeValue(node, kAttrOperationAtt);
    if (!op || !*op)
        return false;
    return strcasecmp(op, "delete") != 0;
}

}  // namespace

int LastSubmission()
{
    return _Submissions.empty() ? 0 : static_cast<int>(_Submissions.size()) - 1;
}

bool IsSubmissionClosed(int number)
{
    if (number < 0 || static_cast<std::size_t>(number) >= _Submissions.size())
        return false;
    return _Submissions[static_cast<std::size_t>(number)].Closed != 0;
}

DocSubmissionState GetDocSubmissionState(const XMLNode* node)
{
    const int current = _curSubSequenceInt;
    const int last = LastSubmission();
    const bool closed = CurrentClosed();

    DocSubmissionState state;
    state.followUp = current > 0 && current == last && !closed;
    // As the tree's icons see it: while an earlier submission is shown, a document of a later
    // one stands as it stood then, locked like everything of that submission.
    state.locked = std::min(ElementSubmission(node), current) < last || closed;
    return state;
}

bool CanDeleteDocument(const XMLNode* node)
{
    if (!node)
        return false;
    const int code = getItemCode(node);
    TraceFormat("ITEM CODE=%d\n", code);
    if (code < 1 || !IsTag(node, kTagDocument))
        return false;
    // Locked documents stay; in a follow-up they are withdrawn or replaced, not removed.
    const DocSubmissionState state = GetDocSubmissionState(node);
    if (state.locked || state.followUp)
        return false;
    return HasLiveOperation(node);
}

bool IsCountedDocument(const XMLNode* node)
{
    return IsTag(node, kTagDocument) && getItemCode(node) >= 1 && HasLiveOperation(node);
}

namespace {

// The running file count follows a change of one document as a recount would.
void FollowCount(bool countedBefore, const XMLNode* node)
{
    const bool countedAfter = IsCountedDocument(node);
    if (countedBefore == countedAfter)
        return;
    _NFiles = std::max(0, _NFiles + (countedAfter ? 1 : -1));
    ShowFilesCount();
}

// Whether a document of the model, outside except's subtree, refers to the file.
bool FileReferencedElsewhere(const std::string& filePath, const XMLNode* except)
{
    auto same = [&](const char* other) {
        if (!other || std::strlen(other) != filePath.size())
            return false;
        for (std::size_t i = 0; i < filePath.size(); ++i) {
            const char a = filePath[i] == '\\' ? '/' : filePath[i];
            const char b = other[i] == '\\' ? '/' : other[i];
            if (a != b)
                return false;
        }
        return true;
    };
    std::vector<const XMLElement*> stack;
    if (const XMLElement* root = _ProjectXML.FirstChildElement())
        stack.push_back(root);
    while (!stack.empty()) {
        const XMLElement* e = stack.back();
        stack.pop_back();
        if (except && e == except)
            continue;
        if (IsTag(e, kTagDocument) && same(e->Attribute(kAttrFilePath)))
            return true;
        for (const XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    return false;
}

std::wstring DocumentLabel(const std::string& fileName) { return std::wstring(1, kLRE) + Utf8ToWide(fileName); }

std::string FileNameOf(const std::string& rel)
{
    const std::size_t slash = rel.find_last_of("/\\");
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

void RemoveDocumentFile(const char* filePath, const XMLNode* except)
{
    if (!filePath || !*filePath)
        return;
    TraceFormat("file %s will be deleted\n", filePath);
    std::filesystem::path full;
    if (!ProjectFilePath(_ProjectFolder, filePath, full)) {
        TraceFormat("WARNING! the file %s is not inside the project folder and stays\n", filePath);
        return;
    }
    // Two documents may share one file: it goes only with the last of them.
    if (FileReferencedElsewhere(filePath, except)) {
        TraceFormat("the file %s is still used by another document and stays\n", filePath);
        return;
    }
    std::error_code error;
    if (!std::filesystem::remove(full, error) && error)
        TraceFormat("WARNING! cannot delete %s: %s\n", filePath, error.message().c_str());
}

void SetDocOperation(TreeViewOps* tree, HTREEITEM item, XMLNode* node, const char* operation, bool search,
                     const wchar_t* label)
{
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("Cannot convert to element!\n");
        return;
    }
    const bool countedBefore = IsCountedDocument(e);
    const std::string current = StrFormat("%d", _curSubSequenceInt);
    int previous = -1;
    if (const char* s = e->Attribute(kAttrSubSequenceInt)) {
        previous = SafeAtoi(s);
        if (previous < 0)
            previous = 0;
    } else {
        TraceText("cannot get SUBSEQUENCE_STR_INT");
    }
    e->SetAttribute(kAttrSubSequenceInt, current.c_str());
    if (const char* old = e->Attribute(kAttrOperationAtt)) {
        if (*old && previous >= 0) {
            const std::string kept(old);
            e->SetAttribute(SeqOprName(previous).c_str(), kept.c_str());
        }
    } else {
        TraceText("cannot find OPERATIONATT_STR!\n");
    }
    e->SetAttribute(kAttrOperationAtt, operation ? operation : "");
    if (!e->Attribute(kAttrSubSequence))
        TraceText("cannot get SUBSEQUENCE_STR");
    std::string sub = WideToUtf8(_curSubSequence);
    if (sub.size() > 15)
        sub.resize(15);
    e->SetAttribute(kAttrSubSequence, sub.c_str());
    FollowCount(countedBefore, e);

    const int image = GetElementIcon(e);
    if (image < 0 || !tree)
        return;
    HTREEITEM target = search ? TreeView_FindNode(tree, item, e) : item;
    if (!target)
        return;
    SetTreeItemImage(tree, target, image, label);
}

bool ReplaceDocument(TreeViewOps* tree, HTREEITEM item, XMLNode* node, const wchar_t* docPath)
{
    if (!docPath) {
        TraceText("aDocPath is NULL!\n");
        return false;
    }
    if (_ProjectFolder.empty()) {
        TraceText("_ProjectFolder len = 0!\n");
        return false;
    }
    const std::wstring path(docPath);
    std::wstring rel;
    if (path.size() >= _ProjectFolder.size() && path.compare(0, _ProjectFolder.size(), _ProjectFolder) == 0) {
        rel = path.substr(_ProjectFolder.size());
        if (!rel.empty() && (rel.front() == L'/' || rel.front() == L'\\'))
            rel.erase(0, 1);
    }
    const std::string relUtf8 = WideToUtf8(rel);
    if (rel.empty() || !IsSafeRelativePath(relUtf8)) {
        AppMessageBox(kNotInsideProjectFolder, MB_ICONWARNING);
        TraceText("document is not inside project folder(1)\n");
        return false;
    }
    if (!IsAcceptableNewDocumentPath(relUtf8))
        return false;
    if (relUtf8.size() >= 1024) {
        TraceText("ReplaceDocument: the path does not fit its field\n");
        return false;
    }
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("Cannot convert to element!\n");
        return false;
    }
    const char* existPath = e->Attribute(kAttrFilePath);
    if (!existPath) {
        TraceText("cannot get att FILEPATH_STR\n");
        return false;
    }
    if (!*existPath) {
        TraceText("existPath not exist!\n");
        return false;
    }
    const char* subSeq = e->Attribute(kAttrSubSequenceInt);
    if (!subSeq) {
        TraceText("cannot get att SUBSEQUENCE_INT_STR\n");
        return false;
    }
    const std::string oldPath(existPath);
    const int d = SafeAtoi(subSeq);
    const int c = _curSubSequenceInt;
    enum { CaseA, CaseB, CaseC } kind;
    std::string oldOperation;
    if (d == c) {
        const char* op = e->Attribute(kAttrOperationAtt);
        if (!op) {
            TraceText("cannot get att OPERATIONATT_STR\n");
            return false;
        }
        if (!*op) {
            TraceText("Cannot get old operation srt!\n");
            return false;
        }
        oldOperation = op;
        if (oldOperation == "replace" || oldOperation == "append") {
            TraceText("old operation is new or replace and subsequence is current");
            TraceText("just replace");
            kind = CaseA;
        } else {
            TraceFormat("suspition operation %s", op);
            kind = CaseB;
        }
    } else {
        kind = CaseC;
        if (const char* op = e->Attribute(kAttrOperationAtt))
            oldOperation = op;
    }
    const bool hadOperation = e->Attribute(kAttrOperationAtt) != nullptr;

    // Both refusals come before anything is written.
    if (relUtf8 == oldPath) {
        TraceText("doc already in the list!\n");
        AppMessageBox(L"Документ \"" + rel + L"\" уже представлен в этом разделе и не может быть добавлен повторно!",
                      MB_ICONINFORMATION);
        return false;
    }
    std::string extention;
    if (!DocumentExtension(relUtf8, extention))
        return false;

    const std::string newName = FileNameOf(relUtf8);
    e->SetAttribute(kAttrFilePath, relUtf8.c_str());
    if (kind != CaseA) {
        if (const char* oldName = e->Attribute(kAttrFileName)) {
            const std::string kept(oldName);
            e->SetAttribute(SeqNameName(c - 1).c_str(), kept.c_str());
        } else {
            TraceText("!!! OldFileNAme=NULL!\n");
        }
        if (hadOperation)
            e->SetAttribute(SeqOprName(c - 1).c_str(), oldOperation.c_str());
        else
            TraceText("!!! OldOperation=NULL!\n");
    }
    e->SetAttribute(kAttrFileName, newName.c_str());
    e->SetAttribute(kAttrExtention, extention.c_str());
    const std::wstring label = DocumentLabel(newName);

    if (kind == CaseA) {
        if (_ShowPreview)
            RequestDocumentRaster(path);
        if (tree && item)
            tree->SetItemText(item, label);
    } else if (hadOperation && oldOperation != "append") {
        const char* oldId = e->Attribute(kAttrDocId);
        const std::string keptId = oldId ? oldId : "";
        if (oldId) {
            e->SetAttribute(kAttrModDocId, keptId.c_str());
        } else {
            TraceText("Current DocID is NULL!!!!");
            AppMessageBox(kNoUuidWarning, MB_ICONWARNING);
        }
        if (kind == CaseC &&
            !AddDoc(tree, item, e, getItemCode(e), Utf8ToWide(oldPath).c_str(), _curSubSequence.c_str(), L"delete", 1,
                    oldId ? keptId.c_str() : nullptr, ""))
            TraceText("Cannot add deleted replaced doc");
    }
    std::string date;
    if (GetCreationDate(path, date, true)) {
        e->SetAttribute(kAttrDocId, GenerateUUID(GetCurrentDateTime().c_str()).c_str());
        TraceText("generate new UUID");
    }
    if (kind != CaseA)
        SetDocOperation(tree, item, e, "replace", false, label.c_str());
    if (kind != CaseC &&
        AppMessageBox(L"Удалить предыдущий файл с диска (кнопка \"Да\") или оставить его в папке проекта (кнопка \"Нет\")?",
                      MB_YESNO) == IDYES)
        RemoveDocumentFile(oldPath.c_str(), e);
    return true;
}

bool DeleteReplaced(TreeViewOps* tree, XMLNode* node, HTREEITEM item)
{
    HTREEITEM child = tree && item ? tree->GetChild(item) : nullptr;
    if (!child) {
        TraceText("DeleteReplaced has not child. just delete");
        return false;
    }
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("[ERROR] DeleteReplaced: toElement = NULL!\n");
        return false;
    }
    TraceText("deleteReplaced\n");
    const std::string seqName = SeqNameName(_curSubSequenceInt - 1);
    const char* oldName = e->Attribute(seqName.c_str());
    TraceFormat("oldFileName =%s for SeqName %s\n", oldName ? oldName : "", seqName.c_str());
    const char* modId = e->Attribute(kAttrModDocId);
    TraceFormat("curDocID = %s\n", modId ? modId : "");
    if (modId) {
        const std::string kept(modId);
        e->SetAttribute(kAttrDocId, kept.c_str());
    }
    // The withdrawn copy holds the former file: its path comes back with the name, and the copy
    // leaves the model with its item.
    XMLElement* withdrawn = nullptr;
    for (XMLElement* c = e->FirstChildElement(kTagDocument); c; c = c->NextSiblingElement(kTagDocument)) {
        const char* op = c->Attribute(kAttrOperationAtt);
        if (op && std::strcmp(op, "delete") == 0)
            withdrawn = c;
    }
    if (withdrawn && withdrawn->Attribute(kAttrFilePath)) {
        const std::string oldPath(withdrawn->Attribute(kAttrFilePath));
        e->SetAttribute(kAttrFilePath, oldPath.c_str());
    }
    if (oldName) {
        const std::string name(oldName);
        e->SetAttribute(kAttrFileName, name.c_str());
        std::string extention;
        if (DocumentExtension(name, extention))
            e->SetAttribute(kAttrExtention, extention.c_str());
    }
    tree->DeleteItem(child);
    if (withdrawn)
        e->DeleteChild(withdrawn);
    return true;
}

void DeleteDocument(TreeViewOps* tree, XMLNode* node, HTREEITEM item, int answer, std::vector<HTREEITEM>* collected)
{
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e)
        return;
    XMLNode* parent = e->Parent();
    const HTREEITEM parentItem = tree && item ? tree->GetParent(item) : nullptr;
    if (tree && item) {
        if (collected) {
            collected->push_back(item);
            tree->SetItemData(item, nullptr);
        } else {
            tree->DeleteItem(item);
            checkAndChangeParentIcon(tree, parentItem);
        }
    }
    if (answer != IDYES && answer != IDNO)
        answer = AppMessageBox(L"Удалить файл с диска (нажмите \"Да\")\nили оставить его в папке проекта (нажмите \"Нет\")?",
                               MB_YESNO);
    if (answer == IDYES)
        RemoveDocumentFile(e->Attribute(kAttrFilePath), e);
    // A withdrawn document was not counted: the count follows the recount's rule.
    if (IsCountedDocument(e))
        _NFiles = std::max(0, _NFiles - 1);
    ShowFilesCount();
    if (parent)
        parent->DeleteChild(e);
    else
        TraceText("SOME WRONG! node->Parent = NULL!\n");
}

void checkAndChangeParentIcon(TreeViewOps* tree, HTREEITEM parentItem)
{
    if (!tree || !parentItem) {
        TraceText("SOME WRONG! TreeView_GetParent return NULL!\n");
        return;
    }
    TreeViewOps::ItemInfo info;
    if (!tree->GetItem(parentItem, info) || !info.data) {
        TraceText("checkAndChangeParentIcon parentNode=NULL!!\n");
        return;
    }
    const XMLElement* section = DataNode(info.data)->ToElement();
    if (!IsTag(section, kTagItem) || info.hasChildren)
        return;
    SetTreeItemImage(tree, parentItem, section->Attribute(kAttrVerified) ? IMG_NOT_VERIFIED : IMG_SECTION);
}
