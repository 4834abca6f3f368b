// Rules of what may be done to a document, by submission, and the operations that follow them.
#include "dossier/DocumentOperations.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <strings.h>

#include "dossier/DocumentIcons.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "dossier/Attach.h"
#include "dossier/AttachRun.h"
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

}   // namespace

int LastSubmission() { return _Submissions.empty() ? 0 : static_cast<int>(_Submissions.size()) - 1; }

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

bool IsWithdrawnDocument(const XMLElement* document)
{
    const char* op = document ? document->Attribute(kAttrOperationAtt) : nullptr;
    return op && GetOperationCode(op) == OP_DELETE;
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

namespace {

bool IsWithdrawnCopy(const XMLElement* c)
{
    const char* op = c->Attribute(kAttrOperationAtt);
    return IsTag(c, kTagDocument) && op && strcasecmp(op, "delete") == 0;
}

int RecordedSubmission(const XMLElement* e)
{
    const char* s = e->Attribute(kAttrSubSequenceInt);
    return s && *s ? SafeAtoi(s) : -1;
}

// The withdrawn copy that a replacement in that submission made, or null.
XMLElement* CopyOfSubmission(XMLElement* e, int submission)
{
    for (XMLElement* c = e->FirstChildElement(kTagDocument); c; c = c->NextSiblingElement(kTagDocument))
        if (IsWithdrawnCopy(c) && RecordedSubmission(c) == submission)
            return c;
    return nullptr;
}

// "SEQOPR" followed by digits only: the submission it records, else -1.
int SeqOprSubmission(const char* name)
{
    constexpr std::string_view prefix = "SEQOPR";
    if (std::strncmp(name, prefix.data(), prefix.size()) != 0 || !name[prefix.size()])
        return -1;
    int n = 0;
    for (const char* p = name + prefix.size(); *p; ++p) {
        if (*p < '0' || *p > '9' || n > 100000)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

}   // namespace

DocumentInSubmission DocumentAt(const XMLElement* e, int n)
{
    DocumentInSubmission at;
    if (!e)
        return at;
    const int own = RecordedSubmission(e);
    if (own <= n) {
        // The document's own operation is its newest record.
        at.listed = true;
        at.operation = e->Attribute(kAttrOperationAtt);
    } else {
        int best = -1;
        for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
            const int k = SeqOprSubmission(a->Name());
            if (k >= 0 && k <= n && k > best) {
                best = k;
                at.operation = a->Value();
            }
        }
        at.listed = best >= 0;
    }
    // The first replacement after n kept the file n listed.
    at.file = e;
    int firstAfter = -1;
    for (const XMLElement* c = e->FirstChildElement(kTagDocument); c; c = c->NextSiblingElement(kTagDocument)) {
        const int k = RecordedSubmission(c);
        if (IsWithdrawnCopy(c) && k > n && (firstAfter < 0 || k < firstAfter)) {
            firstAfter = k;
            at.file = c;
        }
    }
    return at;
}

bool ListedBefore(const XMLElement* e, int submission)
{
    return submission > 0 && DocumentAt(e, submission - 1).listed;
}

bool IsSubmissionRecord(const XMLElement* e)
{
    const int last = LastSubmission();
    return ListedBefore(e, last) || (IsSubmissionClosed(last) && DocumentAt(e, last).listed);
}

const char* ShownDocumentPath(const XMLNode* node)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    if (!IsTag(e, kTagDocument))
        return getDocPath(node);
    return getDocPath(DocumentAt(e, _curSubSequenceInt).file);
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

// Whether a document of the model other than except refers to the file (except's withdrawn copies
// are records of earlier submissions and do count).
bool FileReferencedElsewhere(const std::string& filePath, const XMLNode* except)
{
    std::vector<const XMLElement*> stack;
    if (const XMLElement* root = _ProjectXML.FirstChildElement())
        stack.push_back(root);
    while (!stack.empty()) {
        const XMLElement* e = stack.back();
        stack.pop_back();
        if (e != except && IsTag(e, kTagDocument) && SameStoredPath(e->Attribute(kAttrFilePath), filePath))
            return true;
        for (const XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    return false;
}

std::wstring DocumentLabel(const std::string& fileName) { return std::wstring(1, kLRE) + Utf8ToWide(fileName); }

// The document names the file rel (with its type already read from it); the label its item takes.
std::wstring TakeFile(XMLElement* e, const std::string& rel, const std::string& extention)
{
    const std::string name = StoredFileName(rel);
    e->SetAttribute(kAttrFilePath, rel.c_str());
    e->SetAttribute(kAttrFileName, name.c_str());
    e->SetAttribute(kAttrExtention, extention.c_str());
    NoteDocumentPathChanged(e);
    return DocumentLabel(name);
}

}   // namespace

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

namespace {

// The path the document takes, relative to the project folder; false when it cannot take it.
bool ReplacementPath(XMLNode* node, const std::wstring& path, bool join, std::wstring& rel, std::string& relUtf8)
{
    const char* ownPath = node && node->ToElement() ? node->ToElement()->Attribute(kAttrFilePath) : nullptr;
    if (join && ownPath) {
        // The join met the document's own file (the same name but for letter case): the
        // document keeps its stored path.
        rel = Utf8ToWide(ownPath);
    } else {
        rel = ProjectRelativePath(_ProjectFolder, path);
    }
    relUtf8 = WideToUtf8(rel);
    if (!IsAcceptableDocumentPath(relUtf8, !join, "document is not inside project folder(1)\n"))
        return false;
    if (relUtf8.size() >= 1024) {
        TraceText("ReplaceDocument: the path does not fit its field\n");
        return false;
    }
    return true;
}

// The document being replaced, as it stands before the replacement.
struct Replaced {
    XMLElement* e = nullptr;
    std::string oldPath;
    int c = 0;   // the current submission
    // A: replaced again in the submission that appended or replaced it; B: another operation of
    // this submission; C: listed by an earlier submission.
    enum { CaseA, CaseB, CaseC } kind = CaseC;
    std::string oldOperation;
    bool hadOperation = false;
};

// Reads the document's element; false when it lacks what a replacement needs.
bool ReadReplaced(XMLNode* node, Replaced& r)
{
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("Cannot convert to element!\n");
        return false;
    }
    r.e = e;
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
    r.oldPath = existPath;
    const int d = SafeAtoi(subSeq);
    r.c = _curSubSequenceInt;
    if (d == r.c) {
        const char* op = e->Attribute(kAttrOperationAtt);
        if (!op) {
            TraceText("cannot get att OPERATIONATT_STR\n");
            return false;
        }
        if (!*op) {
            TraceText("Cannot get old operation srt!\n");
            return false;
        }
        r.oldOperation = op;
        if (r.oldOperation == "replace" || r.oldOperation == "append") {
            TraceText("old operation is new or replace and subsequence is current");
            TraceText("just replace");
            r.kind = Replaced::CaseA;
        } else {
            TraceFormat("suspition operation %s", op);
            r.kind = Replaced::CaseB;
        }
    } else {
        r.kind = Replaced::CaseC;
        if (const char* op = e->Attribute(kAttrOperationAtt))
            r.oldOperation = op;
    }
    r.hadOperation = e->Attribute(kAttrOperationAtt) != nullptr;
    return true;
}

// The file an earlier submission listed stays with it: a withdrawn copy made when makeCopy, and
// the name and operation of the submission before kept on the element. False when the copy
// could not be made.
bool KeepForEarlierSubmission(TreeViewOps* tree, HTREEITEM docItem, const Replaced& r, bool listedBefore, bool makeCopy,
                              const char* oldId, const std::string& keptId)
{
    XMLElement* e = r.e;
    const int c = r.c;
    if (makeCopy) {
        // The copy is a record of the replaced file, never a duplicate the user adds.
        const std::wstring mode = std::exchange(_curOperationAtt, L"replace");
        const bool made = AddDoc(tree, docItem, e, getItemCode(e), Utf8ToWide(r.oldPath).c_str(),
                                 _curSubSequence.c_str(), L"delete", 1, oldId ? keptId.c_str() : nullptr, "");
        _curOperationAtt = mode;
        if (!made) {
            TraceText("Cannot add deleted replaced doc");
            return false;
        }
    }
    if (makeCopy || (listedBefore && r.kind != Replaced::CaseA)) {
        const DocumentInSubmission before = DocumentAt(e, c - 1);
        if (const char* oldName = e->Attribute(kAttrFileName)) {
            const std::string kept(oldName);
            e->SetAttribute(SeqNameName(c - 1).c_str(), kept.c_str());
        } else {
            TraceText("!!! OldFileNAme=NULL!\n");
        }
        if (before.operation) {
            const std::string kept(before.operation);
            e->SetAttribute(SeqOprName(c - 1).c_str(), kept.c_str());
        } else {
            TraceText("!!! OldOperation=NULL!\n");
        }
    }
    return true;
}

// The identifier of the document the replacement names, where it must name one.
void NameWhatIsReplaced(const Replaced& r, bool join, bool listedBefore, bool makeCopy, const char* oldId,
                        const std::string& keptId)
{
    XMLElement* e = r.e;
    // A replacement made in this submission was never sent under its own identifier: replaced
    // again, it goes on naming the document that was sent.
    const bool replacedHere = r.kind == Replaced::CaseA && r.oldOperation == "replace" && e->Attribute(kAttrModDocId);
    // A document that an earlier submission appended is named too: a replacement sent without
    // the identifier it replaces can only be matched by name, and its name may have changed.
    if (replacedHere || !(join || ((r.kind != Replaced::CaseA || makeCopy) && r.hadOperation &&
                                   (r.oldOperation != "append" || listedBefore))))
        return;
    if (oldId) {
        e->SetAttribute(kAttrModDocId, keptId.c_str());
    } else {
        TraceText("Current DocID is NULL!!!!");
        AppMessageBox(kNoUuidWarning, MB_ICONWARNING);
    }
}

// The one replacement of a document's file, for the replace command and for a join that met the
// document's own file. A file that an earlier submission listed is kept in a withdrawn copy made
// before anything of the document is written, so a refusal leaves the document as it was.
bool ReplaceFile(TreeViewOps* tree, HTREEITEM item, XMLNode* node, const std::wstring& path, bool join)
{
    std::wstring rel;
    std::string relUtf8;
    if (!ReplacementPath(node, path, join, rel, relUtf8))
        return false;
    Replaced r;
    if (!ReadReplaced(node, r))
        return false;
    XMLElement* e = r.e;
    const int c = r.c;

    // The refusals come before anything is written.
    if (!join && relUtf8 == r.oldPath) {
        TraceText("doc already in the list!\n");
        AppMessageBox(L"Документ \"" + rel + L"\" уже представлен в этом разделе и не может быть добавлен повторно!",
                      MB_ICONINFORMATION);
        return false;
    }
    std::string extention;
    if (!DocumentExtension(relUtf8, extention))
        return false;

    // The file an earlier submission listed stays with it: one withdrawn copy per submission.
    const bool listedBefore = ListedBefore(e, c);
    const bool makeCopy = listedBefore && !CopyOfSubmission(e, c);
    const HTREEITEM docItem = join && tree && item ? TreeView_FindNode(tree, item, e) : item;
    const char* oldId = e->Attribute(kAttrDocId);
    const std::string keptId = oldId ? oldId : "";
    if (!KeepForEarlierSubmission(tree, docItem, r, listedBefore, makeCopy, oldId, keptId))
        return false;
    const std::wstring label = TakeFile(e, relUtf8, extention);

    const bool becomesReplacement = join || makeCopy || r.kind != Replaced::CaseA;
    NameWhatIsReplaced(r, join, listedBefore, makeCopy, oldId, keptId);
    if (!becomesReplacement) {
        if (_ShowPreview)
            RequestDocumentRaster(path);
        if (tree && docItem)
            tree->SetItemText(docItem, label);
    }
    std::string date;
    if (GetCreationDate(path, date, true)) {
        e->SetAttribute(kAttrDocId, GenerateUUID(GetCurrentDateTime().c_str()).c_str());
        TraceText("generate new UUID");
    }
    if (becomesReplacement)
        SetDocOperation(tree, docItem, e, "replace", false, label.c_str());
    if (!join && !makeCopy && r.kind != Replaced::CaseC && r.oldPath != relUtf8 &&
        AppMessageBox(
            L"Удалить предыдущий файл с диска (кнопка \"Да\") или оставить его в папке проекта (кнопка \"Нет\")?",
            MB_YESNO) == IDYES)
        RemoveDocumentFile(r.oldPath.c_str(), e);
    return true;
}

}   // namespace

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
    return ReplaceFile(tree, item, node, docPath, false);
}

bool ReplaceByJoin(TreeViewOps* tree, HTREEITEM sectionItem, XMLElement* document, const std::wstring& path)
{
    return !_ProjectFolder.empty() && ReplaceFile(tree, sectionItem, document, path, true);
}

bool ReplaceWithinSubmission(TreeViewOps* tree, HTREEITEM item, XMLElement* document, const std::string& rel,
                             const std::wstring& path)
{
    std::string extention;
    if (!document || !DocumentExtension(rel, extention))
        return false;
    const std::wstring label = TakeFile(document, rel, extention);
    SetDocOperation(tree, item, document, "replace", false, label.c_str());
    if (_ShowPreview)
        RequestDocumentRaster(path);
    return true;
}

bool DeleteReplaced(TreeViewOps* tree, XMLNode* node, HTREEITEM item)
{
    XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("[ERROR] DeleteReplaced: toElement = NULL!\n");
        return false;
    }
    // Only the copy made in this submission holds the file the document had before it.
    XMLElement* withdrawn = CopyOfSubmission(e, _curSubSequenceInt);
    if (!withdrawn) {
        TraceText("DeleteReplaced has not child. just delete");
        return false;
    }
    TraceText("deleteReplaced\n");
    const std::string seqName = SeqNameName(_curSubSequenceInt - 1);
    const char* oldName = e->Attribute(seqName.c_str());
    TraceFormat("oldFileName =%s for SeqName %s\n", oldName ? oldName : "", seqName.c_str());
    const char* modId = e->Attribute(kAttrModDocId);
    TraceFormat("curDocID = %s\n", modId ? modId : "");
    const char* copyId = withdrawn->Attribute(kAttrDocId);
    if (const char* id = copyId ? copyId : modId) {
        const std::string kept(id);
        e->SetAttribute(kAttrDocId, kept.c_str());
    }
    for (const char* name : {kAttrFilePath, kAttrFileName, kAttrExtention}) {
        if (const char* value = withdrawn->Attribute(name)) {
            const std::string kept(value);
            e->SetAttribute(name, kept.c_str());
        }
    }
    NoteDocumentPathChanged(e);
    // The copy's own item goes with it, whichever child of the document's item it is.
    if (HTREEITEM copyItem = tree && item ? TreeView_FindNode(tree, item, withdrawn) : nullptr)
        tree->DeleteItem(copyItem);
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
        answer = AppMessageBox(
            L"Удалить файл с диска (нажмите \"Да\")\nили оставить его в папке проекта (нажмите \"Нет\")?", MB_YESNO);
    const char* stored = e->Attribute(kAttrFilePath);
    const std::string filePath = stored ? stored : "";
    // A withdrawn document was not counted: the count follows the recount's rule.
    if (IsCountedDocument(e))
        _NFiles = std::max(0, _NFiles - 1);
    ShowFilesCount();
    if (parent)
        parent->DeleteChild(e);
    else
        TraceText("SOME WRONG! node->Parent = NULL!\n");
    // The element and its subtree are gone: only the rest of the dossier may still use the file.
    if (answer == IDYES)
        RemoveDocumentFile(filePath.c_str(), nullptr);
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
