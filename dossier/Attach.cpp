// Attaching document files that already lie in the project folder to sections: AddDoc, the
// document dialogs, the multi-file add and the drop. Nothing is copied or moved.
#include "dossier/Attach.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DocumentIcons.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/SignedNames.h"
#include "foundation/ProjectPaths.h"
#include "preview/Raster.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// The relative path, the file name and the submission text must each encode to fewer than 1024
// UTF-8 bytes; the operation text must encode to fewer than 32.
constexpr std::size_t kPathBytes = 1024;   // relative path, file name, submission text
constexpr std::size_t kOperationBytes = 32;

// UTF-8 of a text that must fit a buffer of that many bytes with its terminator.
bool ToUtf8Within(const std::wstring& text, std::size_t bytes, std::string& out)
{
    out = WideToUtf8(text);
    // The terminator needs the last byte: with 1024, a 1023-byte encoding passes and a 1024-byte
    // one fails. out is filled in either case.
    return out.size() < bytes;
}

// With question set, the text asks whether to replace (the append path). Without it, the text
// refuses a repeat (the new path).
std::wstring DuplicateText(const std::wstring& rel, bool question)
{
    return question
               ? L"Документ \"" + rel + L"\" уже представлен в этом разделе. Хотите заменить его!\n"
               : L"Документ \"" + rel + L"\" уже был представлен в этом разделе и не может быть добавлен повторно!\n";
}

// An int in decimal, as "%d" prints it, without a string made for every attribute of every file.
struct Decimal {
    // to_chars may use at most 15 bytes, which leaves room for the terminator; the longest int,
    // "-2147483648", needs 11. The terminator goes at ptr, just past the last digit, so
    // Decimal(42).text is "42".
    explicit Decimal(int value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0'; }
    char text[16];
};

std::wstring WithdrawnText(const std::wstring& rel)
{
    return L"Документ \"" + rel + L"\" отозван в этом разделе; отозванный документ не может быть заменён!\n";
}

// A new identifier and the file's date, when the date can be read.
void DateAndIdentifier(const std::wstring& path, std::string& date, std::string& id)
{
    // Both outputs start empty. An identifier is made only when the creation date could be read,
    // so an unreadable file leaves both empty.
    date.clear();
    id.clear();
    if (GetCreationDate(path, date, true))
        id = GenerateUUID(GetCurrentDateTime().c_str());
}

}   // namespace

// Requests an asynchronous raster of the file for the project folder, with a trailing slash added.
// A std::exception from starting the request is traced and swallowed, so a failed preview never
// stops the attachment.
void RequestDocumentRaster(const std::wstring& path)
{
    TraceText("ShowPreview on\n");
    TraceText("before try COMMFC_Raster_Doc_or_Pdf_async\n");
    try {
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(path, AddTrailingSlash(_ProjectFolder), NotifyWindow::None);
    } catch (const std::exception& e) {
        TraceText("try COMMFC_Raster_Doc_or_Pdf_async EXCETION!\n");
        // The message is traced only when it is non-empty.
        if (e.what() && *e.what()) {
            TraceText(e.what());
            TraceText("\n");
        }
    }
}

namespace {

// Runs its refusals before touching the model: null path, project not created or stored, no
// folder, unsafe path, an overlong text, a duplicate, no extension. Only then does it add the
// element, set its attributes and count it. It returns true even when the filter keeps the
// document out of the tree.
bool AddDocChecked(TreeViewOps* tree, HTREEITEM item, XMLNode* node, int code, const wchar_t* docPath,
                   const wchar_t* subSequence, const wchar_t* operation, int fileInd, const char* docId,
                   const char* creationDate)
{
    TraceFormatW(L"AddDoc %s\n", docPath ? docPath : L"");
    if (!docPath) {
        TraceText("aDocPath is NULL!\n");
        return false;
    }
    if (!ProjectOpenAndStored())
        return false;
    if (_ProjectFolder.empty()) {
        TraceText("_ProjectFolder len = 0!\n");
        return false;
    }
    const std::wstring path(docPath);
    const std::wstring op = operation ? operation : L"";
    // For a withdrawn record, the path is used as given rather than made relative to the folder.
    // The new-name rules and the preview are skipped for it.
    const bool withdrawn = op == L"delete";

    // A withdrawn document's record is given its stored path itself.
    if (!withdrawn)
        TraceText("operationAtt != delete\n");
    const std::wstring rel = withdrawn ? path : ProjectRelativePath(_ProjectFolder, path);
    std::string relUtf8;
    // Whether the path fits is worked out here but tested after the path check, so an unsafe path
    // gets its own message before an overlong one is refused.
    const bool fits = ToUtf8Within(rel, kPathBytes, relUtf8);
    if (!IsAcceptableDocumentPath(relUtf8, !withdrawn, "document is not inside project folder(2)\n"))
        return false;
    const std::string fileName = StoredFileName(relUtf8);
    std::string subUtf8, opUtf8;
    if (!fits || !ToUtf8Within(subSequence ? subSequence : L"", kPathBytes, subUtf8) ||
        !ToUtf8Within(op, kOperationBytes, opUtf8)) {
        TraceText("AddDoc: a text does not fit its field, the file is refused\n");
        return false;
    }

    // Duplicates among the section's own documents, Latin letters compared without case.
    if (XMLElement* existing = FindSameDocument(node ? node->ToElement() : nullptr, relUtf8.c_str())) {
        if (_curOperationAtt == L"new") {
            TraceText("doc already in the list!\n");
            AppMessageBox(DuplicateText(rel, false), MB_ICONINFORMATION);
            return false;
        }
        if (_curOperationAtt == L"append") {
            TraceText("during append we found same doc\n");
            // A withdrawn document is not replaced, by the replace command or by a join of its file.
            if (IsWithdrawnDocument(existing)) {
                AppMessageBox(WithdrawnText(rel), MB_ICONINFORMATION);
                return false;
            }
            // Only a yes answer goes on. The outcome then is whatever ReplaceByJoin returns, and
            // no new element is added.
            if (AppMessageBox(DuplicateText(rel, true), MB_YESNO | MB_ICONINFORMATION) != IDYES) {
                TraceText("no chosen break\n");
                return false;
            }
            TraceText("yes chosen, replace\n");
            return ReplaceByJoin(tree, item, existing, path);
        }
    }
    TraceText("after comparing existed paths\n");

    // The name rules come before the element exists, so a refusal leaves nothing behind.
    std::string extention;
    // A path with no usable extension is refused here, before an element exists.
    if (!DocumentExtension(relUtf8, extention))
        return false;

    // A preview is requested only when _ShowPreview is on and the document is not withdrawn.
    if (_ShowPreview && !withdrawn)
        RequestDocumentRaster(path);

    XMLElement* parent = node ? node->ToElement() : nullptr;
    if (!parent) {
        TraceText("Cannot convert to element!\n");
        return false;
    }
    XMLElement* e = _ProjectXML.NewElement(kTagDocument);
    if (!e) {
        TraceText("Cannot create new node!\n");
        return false;
    }
    // The element is inserted before its attributes are set. NoteDocumentAppended is called with
    // the parent and the path as soon as the path attribute is in place.
    parent->InsertEndChild(e);
    e->SetAttribute(kAttrFilePath, relUtf8.c_str());
    NoteDocumentAppended(parent, relUtf8.c_str());
    e->SetAttribute(kAttrFileName, fileName.c_str());
    e->SetAttribute(kAttrExtention, extention.c_str());
    // The submission text is stored as given, and its SafeAtoi value is stored beside it; that
    // value also chooses the icon.
    const int subSequenceInt = SafeAtoi(subUtf8.c_str());
    e->SetAttribute(kAttrCode, Decimal(code).text);
    e->SetAttribute(kAttrSubSequence, subUtf8.c_str());
    e->SetAttribute(kAttrSubSequenceInt, Decimal(subSequenceInt).text);
    e->SetAttribute(kAttrOperationAtt, opUtf8.c_str());
    e->SetAttribute(kAttrFileInd, Decimal(fileInd).text);
    if (docId)
        e->SetAttribute(kAttrDocId, docId);
    if (creationDate)
        e->SetAttribute(kAttrCreationDate, creationDate);
    if (const char* api = parent->Attribute(kAttrAPI))
        e->SetAttribute(kAttrAPI, api);
    if (const char* solvent = parent->Attribute(kAttrSOLVENT))
        e->SetAttribute(kAttrSOLVENT, solvent);
    if (!withdrawn)
        TraceText("operation!=delete\n");
    // The running count follows the same rule as a recount of the model.
    if (IsCountedDocument(e)) {
        ++_NFiles;
        ShowFilesCount();
    }
    // The attribute name comes from the global _curSubSequenceInt, not from the submission text
    // passed in.
    e->SetAttribute(SeqOprName(_curSubSequenceInt).c_str(), opUtf8.c_str());

    bool hidden = false;
    // A filtered or hidden document stays in the model with no tree row, and the attach still
    // counts as a success.
    if (!checkFilter(e, hidden) || hidden) {
        TraceText("checkFilter false!\n");
        return true;
    }
    const int image = GetDocumentIcon(extention.c_str(), subSequenceInt, opUtf8.c_str());
    // The label is the file name prefixed with kLRE. The icon comes from the extension, the
    // submission number and the operation.
    InsertTreeItem(tree, item, std::wstring(1, kLRE) + Utf8ToWide(fileName), image, NodeData(e));
    // Only an Item parent gets its icon changed: a verified section shows IMG_VERIFIED, and any
    // other shows IMG_SECTION_WITH_DOC.
    if (IsTag(parent, kTagItem))
        SetTreeItemImage(tree, item, parent->Attribute(kAttrVerified) ? IMG_VERIFIED : IMG_SECTION_WITH_DOC);
    return true;
}

// The title follows _curOperationAtt: "new" adds, "replace" replaces, and any other value joins.
// multi picks the plural wording.
FileDialogRequest DocumentDialog(FileDialogRequest::Kind kind, bool multi, const DocumentFolder& folder)
{
    FileDialogRequest request;
    request.kind = kind;
    request.folder = folder.path;
    request.folderSeen = folder.seen;
    const std::wstring& mode = _curOperationAtt;
    if (mode == L"new")
        request.title = multi ? L"Выберите файл(ы) для добавления в регистрационное досье"
                              : L"Выберите файл для добавления в регистрационное досье";
    else if (mode == L"replace")
        request.title = multi ? L"Выберите файл(ы) для замены существующего в регистрационном досье"
                              : L"Выберите файл для замены существующего в регистрационном досье";
    else
        request.title = multi ? L"Выберите файл(ы) для присоединения к регистрационному досье"
                              : L"Выберите файл для присоединения к регистрационному досье";
    // File names are case-sensitive here: both cases of each type are offered.
    request.filters = {{L"All", L"*.*"}, {L"Текстовые документы", DocumentFilePatterns()}};
    // Index 1 preselects the document-type filter rather than "All".
    request.selectedFilter = 1;
    return request;
}

}   // namespace

// Checks each '/'-separated component with IsSafeDocumentName: "a/b/c.pdf" checks "a", then "b",
// then "c.pdf". The first failing component is shown to the user, with the backslash message if it
// contains '\\'.
bool IsAcceptableNewDocumentPath(const std::string& rel)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part =
            std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!IsSafeDocumentName(part)) {
            const bool backslash = part.find('\\') != std::string_view::npos;
            TraceFormat("the name %s is not a safe document name, the file is refused\n", std::string(part).c_str());
            AppMessageBox(StrFormatW(backslash ? kBackslashInName : kUnsafeName, Utf8ToWide(part).c_str()),
                          MB_ICONWARNING);
            return false;
        }
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The path has to stay inside the folder in every case. The per-component name rules apply only to
// new files.
bool IsAcceptableDocumentPath(const std::string& rel, bool newFile, const char* outsideTrace)
{
    // The text prefix alone would let "folder/../x" through: the rest must be a plain relative
    // path that stays inside the folder.
    if (!IsSafeRelativePath(rel)) {
        AppMessageBox(kNotInsideProjectFolder, MB_ICONWARNING);
        TraceText(outsideTrace);
        return false;
    }
    return !newFile || IsAcceptableNewDocumentPath(rel);
}

// Refuses a project that has not been created, or one whose _ProjectSaved is -1.
bool ProjectOpenAndStored()
{
    if (!_ProjectCreated) {
        TraceText("Document is not yet created!\n");
        return false;
    }
    if (_ProjectSaved == -1) {
        TraceText("Project was not yet stored!\n");
        return false;
    }
    return true;
}

// Takes the text after the last significant dot: "a.docx" gives "docx". For a signed file the end
// moves to that dot and the start to the inner one, so "x.pdf.sig" gives "pdf".
bool DocumentExtension(const std::string& rel, std::string& extention)
{
    const SigDots dots = FindSigDots(rel, SigScope::WholePath);
    std::size_t dot = dots.last;
    if (dot == std::string::npos) {
        TraceText("Extention is NULL!\n");
        return false;
    }
    std::size_t end = rel.size();
    if (dots.isSigned) {
        TraceText("extention is .sig\n");
        end = dot;
        dot = dots.inner;
        if (dot == std::string::npos) {
            TraceText("umcnpwn base ext for .sig!\n");
            return false;
        }
    }
    // The length end − dot − 1 drops both the dot itself and anything from end onwards.
    extention = rel.substr(dot + 1, end - dot - 1);
    return true;
}

bool AddDoc(TreeViewOps* tree, HTREEITEM item, XMLNode* node, int code, const wchar_t* docPath,
            const wchar_t* subSequence, const wchar_t* operation, int fileInd, const char* docId,
            const char* creationDate)
{
    // Any std::exception from the checks or the model becomes a plain refusal for the caller.
    try {
        return AddDocChecked(tree, item, node, code, docPath, subSequence, operation, fileInd, docId, creationDate);
    } catch (const std::exception& e) {
        TraceFormat("AddDoc EXCETION! %s\n", e.what());
        return false;
    }
}

// With no section, the answer is the project folder. Otherwise the answer is the folder of the
// latest document whose stored path resolves and whose folder exists, marked as seen; failing
// that, the project folder.
DocumentFolder DocumentDialogFolder(const XMLNode* section)
{
    if (!section)
        return {_ProjectFolder};
    // From the last document back: documents are appended, so the first that qualifies is the
    // latest, and a large section usually costs one look at the disk.
    for (const XMLElement* e = section->LastChildElement(kTagDocument); e;
         e = e->PreviousSiblingElement(kTagDocument)) {
        const char* stored = e->Attribute(kAttrFilePath);
        std::filesystem::path file;
        std::error_code error;
        if (stored && ProjectFilePath(_ProjectFolder, stored, file) &&
            std::filesystem::is_directory(file.parent_path(), error))
            return {PathToWide(file.parent_path()), true};
    }
    return {_ProjectFolder};
}

bool ChooseDocumentFile(std::wstring& path, const DocumentFolder& folder)
{
    const FileDialogResult result = ShowFileDialog(DocumentDialog(FileDialogRequest::OpenFile, false, folder));
    // Only the first chosen path is used. A path of 1024 or more wide characters is refused along
    // with a cancel.
    if (!result.accepted || result.paths.empty() || result.paths.front().size() >= 1024)
        return false;
    path = result.paths.front();
    TraceFormatW(L"Will process %s file\n", path.c_str());
    return true;
}

bool ChooseDocumentFiles(std::vector<std::wstring>& paths, const DocumentFolder& folder)
{
    FileDialogResult result = ShowFileDialog(DocumentDialog(FileDialogRequest::OpenFiles, true, folder));
    if (!result.accepted || result.paths.empty())
        return false;
    TraceText("files selected\n");
    // A line for every chosen file: written together, not one write each.
    const LogTextsHeld held;
    int number = 0;
    for (const std::wstring& p : result.paths) {
        if (number == 0) {
            // The folder is taken once, from the first path up to its last '/', and is empty when
            // the path has no slash.
            const std::size_t slash = p.find_last_of(L'/');
            TraceFormatW(L"Directory path: %s\n", slash == std::wstring::npos ? L"" : p.substr(0, slash).c_str());
        }
        TraceFormatW(L"%d: %s\n", ++number, p.c_str());
    }
    // The caller receives the dialog's paths moved out, in the order the dialog returned them.
    paths = std::move(result.paths);
    TraceFormat("selected %i files\n", number);
    return true;
}

bool ChooseAndAddDocumentMulti(TreeViewOps* tree, HTREEITEM item, XMLNode* node, int code)
{
    TraceText("ChooseAndAddDocumentMulti>>>\n");
    if (!ProjectOpenAndStored())
        return false;
    std::vector<std::wstring> paths;
    if (!ChooseDocumentFiles(paths, DocumentDialogFolder(node))) {
        TraceText("Added doc was not chosen\n");
        return false;
    }
    // Every file gets its own date and identifier, fileInd 1, and the current submission and
    // operation. The loop stops at the first refusal.
    AttachRun run;
    for (const std::wstring& path : paths) {
        TraceFormatW(L"will try add %s\n", path.c_str());
        std::string date, id;
        DateAndIdentifier(path, date, id);
        if (!AddDoc(tree, item, node, code, path.c_str(), _curSubSequence.c_str(), _curOperationAtt.c_str(), 1,
                    id.c_str(), date.c_str())) {
            TraceText("Cannot AddDoc!\n");
            // Files attached before the refused one stay: the project has changed all the same.
            if (&path != &paths.front())
                MarkProjectModified();
            return false;
        }
    }
    return true;
}

// Handles a drop onto the tree. The loop climbs from a document item to its section and repeats
// every check there. A closed submission is refused unless it takes a follow-up, and so is a code
// below 1.
bool AddDocInTree(HTREEITEM item, const wchar_t* path)
{
    TreeViewOps* tree = RightTreeView;
    TraceText("AddDocInTree>>>>>\n");
    for (;;) {
        if (!item || !tree) {
            TraceText("item is NULL!\n");
            return false;
        }
        TreeViewOps::ItemInfo info;
        if (!tree->GetItem(item, info) || !info.data)
            return false;
        XMLNode* node = DataNode(info.data);
        const int code = getItemCode(node);
        TraceFormat("ITEM CODE=%d\n", code);
        const DocSubmissionState state = GetDocSubmissionState(node);
        if (state.locked && !state.followUp) {
            TraceText("Submission is closed!\n");
            return false;
        }
        if (code < 1)
            return false;
        TraceText("doc code!=0\n");
        if (IsTag(node, kTagDocument)) {
            TraceText("Tre AddDoc in parent folder\n");
            // The continue re-reads the code and submission state of the parent item.
            item = tree->GetParent(item);
            if (!item) {
                TraceText("TreeView_GetParent fail\n");
                return false;
            }
            continue;
        }
        TraceText("Try AddDoc in folder after Drag and Drop\n");
        std::string date, id;
        // A null path still gets empty date and identifier here; AddDoc then refuses it.
        DateAndIdentifier(path ? path : L"", date, id);
        // This choice decides how AddDoc treats a duplicate: a follow-up asks to replace, while a
        // new submission refuses.
        _curOperationAtt = state.followUp ? L"append" : L"new";
        if (AddDoc(tree, item, node, code, path, _curSubSequence.c_str(), _curOperationAtt.c_str(), 1, id.c_str(),
                   date.c_str())) {
            MarkProjectModified();
            TraceText("AddDoc Success\n");
            return true;
        }
        TraceText("Cannot AddDoc!\n");
        return false;
    }
}
