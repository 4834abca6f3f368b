// The import's applying of an element's operation to the dossier: sections and branches found,
// documents added, replaced and withdrawn.
#include "exchange/import/ImportRun.h"

#include <fstream>
#include <sys/stat.h>

#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/SubstanceBranches.h"
#include "dossier/Submissions.h"
#include "foundation/Format.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

namespace importrun {

namespace {

constexpr int kSubstanceFirstBranchCode = 9003;

constexpr int kSolventFirstBranchCode = 9011;

constexpr const wchar_t* kNoTypeReason = L"у имени документа нет типа файла (расширения).";

std::wstring OutsideProjectReason(const std::wstring& path)
{
    return L"файл документа оказался бы вне папки проекта: " + QuoteForMessage(path);
}

// A substance's or solvent's name as a file writes it: name, comma, producer.
std::wstring RecordText(const TSubstantion& rec)
{
    const std::wstring name = FieldToWide(rec.Name, std::size(rec.Name));
    const std::wstring producer = FieldToWide(rec.Producer, std::size(rec.Producer));
    return QuoteForMessage(producer.empty() ? name : name + L"," + producer);
}

// A name the section holds already (in either Unicode form), or the same but for letter case,
// which the add refuses in the add mode "new": why the element is left out; empty when the
// section has no such name.
std::wstring SameNameHeld(XMLElement* section, const std::wstring& dest)
{
    const std::string now = WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    const XMLElement* same = now.empty() || !section ? nullptr : FindSameDocument(section, now.c_str());
    if (!same)
        return {};
    const std::string held = StoredPath(same);
    return L"в разделе уже есть документ «" + QuoteForMessage(held) +
           (SameName(held, now)
                ? std::wstring(L"». Документ не добавлен повторно.")
                : std::wstring(L"», имя которого отличается от этого только регистром букв. Документ не "
                               L"добавлен."));
}

// Whether two files hold the same bytes.
bool SameBytes(const std::wstring& a, const std::wstring& b)
{
    std::error_code error;
    const fs::path pa = WidePath(a), pb = WidePath(b);
    if (fs::file_size(pa, error) != fs::file_size(pb, error) || error)
        return false;
    std::ifstream fa(pa, std::ios::binary), fb(pb, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

// An element whose section the dossier lacks is passed over when its code is one the import
// ignores; adding and withdrawing decide it alike.
bool IgnoredSectionCode(int code)
{
    TraceText("curItem = NULL, check ImportIgnoreItems");
    if (!ImportIgnoreItems.count(code))
        return false;
    TraceFormat("docCode %d is found in ImportIgnoreItems, Ignore", code);
    return true;
}

// Such an element is passed over all the same, and the user learns that it did not come in.
std::wstring IgnoredReason(int code) { return L"раздел с кодом " + SectionCode(code) + L" не входит в шаблон досье"; }

// A folder at path itself (a link is no folder).
bool IsFolder(const std::wstring& path)
{
    struct stat st;
    return !path.empty() && ::lstat(WideToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing at all at path, not even a dangling link.
bool IsFree(const std::wstring& path)
{
    struct stat st;
    return ::lstat(WideToUtf8(path).c_str(), &st) != 0 && errno == ENOENT;
}

}   // namespace

std::int32_t ImportRun::BranchHolding(const std::vector<const std::string*>& ids, int code, bool solvent)
{
    const std::vector<SubstanceEntry>& list = SubstanceList(solvent);
    for (const std::string* id : ids) {
        for (HTREEITEM item : index_.DocIdItems(id->c_str())) {
            const XMLElement* doc = TreeView_GetNode(tree_, item);
            if (!doc || getItemCode(doc) != code)
                continue;
            for (std::size_t i = 0; i < list.size(); ++i)
                if ((list[i].item2_3_S && index_.IsBelow(item, list[i].item2_3_S)) ||
                    (list[i].item3_2_S && index_.IsBelow(item, list[i].item3_2_S)))
                    return static_cast<std::int32_t>(i) + 1;
        }
    }
    return 0;
}

void ImportRun::RenameBranches(const std::vector<ImportBranchName>& names)
{
    for (const ImportBranchName& n : names) {
        if (_break_background_thread)
            return;
        const std::vector<std::wstring> parts = SplitByComma(Utf8ToWide(n.text));
        const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
        const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();
        if (FindSubstance(name.c_str(), producer.c_str(), n.solvent))
            continue;
        std::vector<const std::string*> ids;
        for (const std::string& id : n.ids)
            ids.push_back(&id);
        if (const std::int32_t number = BranchHolding(ids, n.code, n.solvent)) {
            TraceFormatW(L"branch %d takes the name %s\n", number, Utf8ToWide(n.text).c_str());
            NoteRename(n.solvent, RecordText(SubstanceList(n.solvent)[static_cast<std::size_t>(number) - 1].rec),
                       n.text, QuoteForMessage(n.docName), Utf8ToWide(n.submission));
            AddOrUpdateSubstance(number, name.c_str(), producer.c_str(), tree_, n.solvent);
            index_.TreeChanged();
        }
    }
}

bool ImportRun::ResolvePending(ElementValues& v)
{
    for (const bool solvent : {false, true}) {
        if (!(solvent ? v.solventPending : v.substancePending))
            continue;
        const std::string& text = solvent ? *v.solvent : *v.api;
        const std::vector<std::wstring> parts = SplitByComma(Utf8ToWide(text));
        const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
        const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();
        if (!Settle())
            return false;
        std::vector<SubstanceEntry>& list = SubstanceList(solvent);
        // A replacement or withdrawal sent after the branch was renamed: the branch that holds
        // the document, in a section of the element's code, takes the name the sender gave it.
        std::vector<const std::string*> ids;
        if (v.operation == L"replace" && v.modDocId)
            ids.push_back(&*v.modDocId);
        if ((v.operation == L"replace" || v.operation == L"delete") && v.docId)
            ids.push_back(&*v.docId);
        std::int32_t number = BranchHolding(ids, v.code, solvent);
        if (number) {
            TraceFormatW(L"branch %d takes the name %s\n", number, Utf8ToWide(text).c_str());
            NoteRename(solvent, RecordText(list[static_cast<std::size_t>(number) - 1].rec), text,
                       QuoteForMessage(v.shownName), StrFormatW(L"%04d", SubmissionNumber()));
        } else {
            const bool oneAnonymous = list.size() == 1 && MakeSubstanceLabel(list.front().rec).empty();
            number = oneAnonymous ? 1 : static_cast<std::int32_t>(list.size()) + 1;
        }
        AddOrUpdateSubstance(number, name.c_str(), producer.c_str(), tree_, solvent);
        index_.TreeChanged();
        // Looked for again by its name: a record that could not be made must not lend another
        // record's branches.
        SubstanceEntry* record = FindSubstance(name.c_str(), producer.c_str(), solvent);
        if (!record) {
            TraceText("curent substance = NULL!\n");
            return Stop(v, (solvent ? L"растворитель «" : L"активное вещество «") + QuoteForMessage(text) +
                               L"» не может быть создан.");
        }
        (solvent ? v.solventPending : v.substancePending) = false;
        (solvent ? v.solventFirst : v.substanceFirst) = record->item2_3_S;
        (solvent ? v.solventSecond : v.substanceSecond) = record->item3_2_S;
    }
    return true;
}

int ImportRun::MissingSubmission(int number)
{
    if (_Submissions.size() >= static_cast<std::size_t>(kMaxSubmissionCount))
        return -1;
    for (int n = 0; n <= number; ++n)
        if (std::none_of(_Submissions.begin(), _Submissions.end(), [n](const TSubmission& s) { return s.Number == n; }))
            return n;
    return -1;
}

void ImportRun::EnsureSubmission(int number)
{
    // Every number up to this one gets its record: a submission's number is its place in the list.
    for (int n; (n = MissingSubmission(number)) >= 0;) {
        TSubmission rec;
        InitSubmission(rec);
        rec.Number = n;
        _Submissions.push_back(rec);
        if (n != number)
            emptySubmissions_.insert(n);
    }
}

HTREEITEM ImportRun::ParentBranch(const ElementValues& v) const
{
    // Later rules win: with both texts the solvent's branch is taken.
    const unsigned code = static_cast<unsigned>(v.code);
    HTREEITEM parent = nullptr;
    if (v.substanceFirst && code < 12000)
        parent = v.substanceFirst;
    if (v.substanceSecond && code >= 12000)
        parent = v.substanceSecond;
    if (v.solventFirst && code < 13000)
        parent = v.solventFirst;
    if (v.solventSecond && code >= 13000)
        parent = v.solventSecond;
    return parent;
}

// Whether the submission before this one lists the document with the file it has now: such a
// file and its attributes are that submission's record, changed only through a withdrawn copy.
bool ImportRun::EarlierViewShowsItsFile(const XMLElement* document) const
{
    const int number = SubmissionNumber();
    return number > 0 && DocumentAt(document, number - 1).file == document;
}

bool ImportRun::Process(ElementValues& v)
{
    handed_ = false;
    // The element before is finished first: what it records is what this one finds.
    if (pending_ && !FinishPending())
        return false;
    if ((v.substancePending || v.solventPending) && !ResolvePending(v))
        return false;
    const bool adds = v.operation == L"new" || v.operation == L"append" || v.operation == L"replace";
    // Only an add goes on before its file is written; the dossier gets no new submission before.
    if ((!adds || MissingSubmission(SubmissionNumber()) >= 0) && !Settle())
        return false;
    EnsureSubmission(SubmissionNumber());
    emptySubmissions_.erase(SubmissionNumber());
    if (report_)
        report_->lastSubmission = std::max(report_->lastSubmission, SubmissionNumber());
    const bool changes = adds || v.operation == L"delete";
    if (!changes)
        return LeaveOut(v, v.code,
                        v.operation.empty()
                            ? std::wstring(L"нет операции (hcsdo:OperationAtribute). Документ не импортирован.")
                            : L"операция «" + QuoteForMessage(v.operation) +
                                  L"» не из new, append, replace, delete (они пишутся строчными буквами, без "
                                  L"пробелов). Документ не импортирован.");
    // What a closed submission listed never changes.
    if (IsSubmissionClosed(SubmissionNumber()))
        return LeaveOut(v, v.code,
                        L"последовательность подачи " + StrFormatW(L"%04d", SubmissionNumber()) +
                            L" закрыта: то, что она содержит, не изменяется. Элемент не применён.");
    // The element's operation is recorded for its own submission, as if that submission were
    // current; 0000 is current again afterwards.
    struct Current {
        int before = _curSubSequenceInt;
        explicit Current(int number) { SetCurrentSubmission(number); }
        ~Current() { SetCurrentSubmission(before); }
    } current(SubmissionNumber());
    const HTREEITEM parent = ParentBranch(v);
    return adds ? Add(v, parent) : Withdraw(v, parent);
}

bool ImportRun::Record(HTREEITEM target, XMLElement* element, int code, const std::wstring& path,
                       const wchar_t* operation, const ElementValues& v)
{
    // The section's last document before and after tells what the add did without counting
    // the section (which would make an import cost the square of a large section).
    const XMLElement* before = element ? element->LastChildElement(kTagDocument) : nullptr;
    if (!AddDoc(tree_, target, element, code, path.c_str(), submission_.c_str(), operation, v.fileInd,
                v.docId ? v.docId->c_str() : nullptr, v.creationDate ? v.creationDate->c_str() : nullptr)) {
        TraceText("Canonot AddDoc!\n");
        return false;
    }
    XMLElement* last = element ? element->LastChildElement(kTagDocument) : nullptr;
    XMLElement* added = last && last != before && last->PreviousSiblingElement(kTagDocument) == before ? last : nullptr;
    if (added)
        placedHere_.insert(added);
    // The identifier of the document it replaced stays with what is imported.
    if (v.modDocId && added)
        added->SetAttribute(kAttrModDocId, v.modDocId->c_str());
    index_.DocumentAdded(target, element, code, added);
    return true;
}

void ImportRun::FillCreationDate(ElementValues& v)
{
    if (v.creationDate && !v.creationDate->empty())
        return;
    // Without a date the document would be left out of every export.
    const std::string today = GetCurrentDateTime().substr(0, 10);
    TraceFormatW(L"WARNING! CreationDate is empty for document %s, the date of the import %S is set\n",
                 Widen(v.shownName).c_str(), today.c_str());
    v.creationDate = today;
    if (report_) {
        report_->fillDate = today;
        report_->datesFilled.Add(Shown(v, ordinal_));
    }
}

bool ImportRun::Addable(const ElementValues& v)
{
    if (v.tempPath.empty() && v.sourcePath.empty()) {
        TraceText("tmpFullPath.length <=0 !\n");
        return Stop(v, L"в элементе нет файла документа (ни hcsdo:DocCopyBinaryText, ни пути к файлу).");
    }
    if (v.code == 0) {
        TraceText("ERROR! docCode<=0!\n");
        return Stop(v, L"код документа (hcsdo:DrugRegistrationDocCode) не задан.");
    }
    // The names that the program attaches, and no others, enter the project.
    std::string extention;
    if (v.docName && !DocumentExtension(*v.docName, extention))
        return Stop(v, kNoTypeReason);
    return true;
}

ImportRun::Step ImportRun::FindTarget(ElementValues& v, HTREEITEM parent, int& code, HTREEITEM& target, bool& existing)
{
    const bool onBranch = v.substanceFirst && code == kSubstanceFirstBranchCode;
    if (onBranch)
        target = v.substanceFirst;
    if (v.solventFirst && code == kSolventFirstBranchCode)
        return (target = v.solventFirst), Step::Go;
    if (v.operation == L"replace") {
        const Target replaced = targets_.Replaced(v, SubmissionNumber(), parent, code, onBranch);
        if (replaced.kind == Target::Kind::LeftOut)
            return LeaveOut(v, replaced.code, replaced.why) ? Step::Skip : Step::Stop;
        // A replacement whose document is not in the dossier is added as new, to the branch
        // itself when its code names the branch.
        if (replaced.kind == Target::Kind::Found) {
            target = replaced.item;
            existing = true;
        } else {
            v.addedAsNew = replaced.why;
        }
    }
    if (!target)
        target = targets_.FindSection(parent, code, v);
    if (target)
        return Step::Go;
    if (IgnoredSectionCode(code))
        return LeaveOut(v, code, IgnoredReason(code) + L"; документ не импортирован.") ? Step::Skip : Step::Stop;
    TraceFormat("!!! docCode %d is not found in ImportIgnoreItems!!!", code);
    TraceFormat("TreeView_FindCode cannot find code %d !\n", code);
    Stop(v, L"в досье нет раздела с кодом " + StrFormatW(L"%05d", code) + L".");
    return Step::Stop;
}

bool ImportRun::Add(ElementValues& v, HTREEITEM parent)
{
    if (!Addable(v))
        return false;
    int code = v.code;
    HTREEITEM target = nullptr;
    bool existing = false;
    if (const Step step = FindTarget(v, parent, code, target, existing); step != Step::Go)
        return step == Step::Skip;
    XMLElement* element = TreeView_GetNode(tree_, target);
    if (!element) {
        TraceText("cannot get node from treeItem!\n");
        return Stop(v, L"раздел досье не найден.");
    }
    // Refused before any file is written.
    const XMLElement* section = existing ? element->Parent()->ToElement() : element;
    if (const std::wstring again =
            targets_.SameAgain(v, SubmissionNumber(), section, existing ? target : nullptr, v.sharedDocId);
        !again.empty())
        return LeaveOut(v, code, again);
    // A folder that the import makes is made once the file is known to be written.
    std::wstring folderFailure;
    std::wstring dest = makeImportPath(
        element, existing, v.docNameW, submission_, code, v.api ? v.api->c_str() : nullptr,
        v.solvent ? v.solvent->c_str() : nullptr, &madeFolders_, [this] { return Settle(); }, &folderFailure);
    if (failed_)
        return false;
    if (dest.empty() && !folderFailure.empty())
        return Stop(v, folderFailure);
    return Place(v, AddPlace{code, target, existing, element, dest});
}

bool ImportRun::Place(ElementValues& v, AddPlace add)
{
    // The common case, a new name in a folder already found inside the project, is settled by
    // the move itself: it refuses a name that is taken, and nothing else looks first.
    const bool moveFirst = v.sourcePath.empty() && !add.dest.empty() && !tempAcrossDevices_ &&
                           insideFolders_.count(PathToWide(WidePath(add.dest).parent_path()));
    if (moveFirst && v.writing) {
        // Moved on the lane while the next element is read; finished after it.
        placing_.Move(v.writing, WidePath(add.dest));
        const std::uint64_t doneFrom = TextsMark();
        pending_.emplace(Pending{std::move(v), std::move(add), ordinal_, submission_, 0, doneFrom});
        current_ = nullptr;
        handed_ = true;
        return true;
    }
    if (!Settle())
        return false;
    int moved = -1;
    if (moveFirst)
        moved = RenameNoReplace(WidePath(v.tempPath), WidePath(add.dest));
    return FinishAdd(v, add, moved);
}

void ImportRun::AvoidTakenPlace(const ElementValues& v, bool existing, bool ownFile, std::wstring& dest, bool& destFree)
{
    const std::string rel = WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    // A file that no document lists is kept too: the imported bytes go beside it unless they are
    // the same. A folder in the file's place is passed the same way.
    const std::wstring& incoming = v.sourcePath.empty() ? v.tempPath : v.sourcePath;
    const bool taken =
        (!destFree && IsFolder(dest)) ||
        (existing ? !ownFile && !destFree && FileExists(dest)
                  : v.docName && !destFree && FileExists(dest) &&
                        (index_.AnotherDocumentLists(v.docName->c_str(), rel, v.docId ? v.docId->c_str() : nullptr) ||
                         (!index_.AnyDocumentLists(v.docName->c_str(), rel) && !SameBytes(incoming, dest))));
    if (dest.empty() || rel.empty() || !taken)
        return;
    const std::size_t slash = dest.find_last_of(L'/');
    const std::wstring distinct = DistinctPlace(dest.substr(0, slash + 1), dest.substr(slash + 1), places_);
    TraceFormatW(L"%s is another document's file, this one goes to %s\n", dest.c_str(), distinct.c_str());
    dest = distinct;
    destFree = !dest.empty() && IsFree(dest);
}

XMLElement* ImportRun::HeldAtPlace(XMLElement* section, const std::wstring& dest) const
{
    const std::string rel = dest.empty() ? std::string() : WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    XMLElement* same = rel.empty() || !section ? nullptr : FindSameDocument(section, rel.c_str());
    if (!same || placedHere_.count(same) || IsWithdrawnDocument(same))
        return nullptr;
    // A file an earlier submission lists stays that submission's: it is never written over.
    const int number = SubmissionNumber();
    return number > 0 && DocumentAt(same, number - 1).listed && EarlierViewShowsItsFile(same) ? nullptr : same;
}

bool ImportRun::FinishAdd(ElementValues& v, AddPlace& add, int moved)
{
    const int code = add.code;
    const HTREEITEM target = add.target;
    const bool existing = add.existing;
    XMLElement* element = add.element;
    std::wstring& dest = add.dest;
    Placement placement;
    const bool placed = moved == 0;
    if (moved >= 0)
        tempAcrossDevices_ = moved == EXDEV;
    if (placed) {
        v.tempGone = true;
        placement.Created(WidePath(dest));
    }
    // Nothing there yet is otherwise seen with one look that follows no link.
    bool destFree = placed || (!dest.empty() && IsFree(dest));
    // A replacement takes the found document's own file only within that document's submission.
    const std::string rel = WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    const bool ownFile = existing && SameStoredPath(element->Attribute(kAttrFilePath), rel) &&
                         ElementSubmission(element) >= SubmissionNumber() && !EarlierViewShowsItsFile(element);
    // The user's own document where the file goes: refused in the add mode "new", asked about by
    // the add in "append"; the user's file takes the new bytes only after a Yes.
    const bool modeDecides = _curOperationAtt == L"new" || _curOperationAtt == L"append";
    XMLElement* own = existing || !modeDecides ? nullptr : HeldAtPlace(element, dest);
    if (own && _curOperationAtt == L"new")
        return LeaveOut(v, code, SameNameHeld(element, dest));
    if (own) {
        const std::wstring held = AddTrailingSlash(_ProjectFolder) + Utf8ToWide(StoredPath(own));
        if (placed && held != dest)
            placement.Staged(WidePath(dest), WidePath(held));
        dest = held;
        destFree = placed || IsFree(dest);
    } else {
        AvoidTakenPlace(v, existing, ownFile, dest, destFree);
    }
    // A folder of the project may be a link to elsewhere: the file must land inside it all the same.
    if (!dest.empty() && !InsideProject(dest, destFree))
        return Stop(v, OutsideProjectReason(dest));
    // Left out here, saying which it is; in the add mode "append" the add asks about the user's
    // own document, never about one this file brought.
    if (!existing && modeDecides && !own)
        if (const std::wstring why = SameNameHeld(element, dest); !why.empty())
            return LeaveOut(v, code, why);

    if (!v.sourcePath.empty()) {
        if (!PlaceFromSource(v.sourcePath, dest, placement, v))
            return false;
    } else if (!PlaceFromTemporary(v.tempPath, dest, placement, existing || own, v, destFree, placed)) {
        return false;
    }

    element = TreeView_GetNode(tree_, target);
    const std::wstring ownPath = own ? QuoteForMessage(StoredPath(own)) : std::wstring();
    if (own) {
        // The add asks; No leaves the user's document and file as they were.
        if (!Record(target, element, code, dest, v.operation.c_str(), v))
            return LeaveOut(v, code,
                            L"в разделе уже есть документ «" + ownPath +
                                L"»; на вопрос о замене дан ответ «Нет». Документ не добавлен.");
        // What the file says of the document is what it is now.
        if (v.docId)
            own->SetAttribute(kAttrDocId, v.docId->c_str());
        placedHere_.insert(own);
    } else if (!existing) {
        FillCreationDate(v);
        if (!Record(target, element, code, dest, v.operation.c_str(), v))
            return Stop(v, L"документ не принят в досье.");
    } else if (const std::wstring why = Replace(target, element, dest, ownFile, v); !why.empty()) {
        return Stop(v, why);
    }
    placement.Commit();
    CompareDigest(v);
    Counted();
    if (existing) {
        targets_.TookReplacement(target);
        placedHere_.insert(element);
    }
    if (own)
        LeaveOut(v, code,
                 L"в разделе уже есть документ «" + ownPath + L"»; по ответу «Да» он заменён этим (операция replace).");
    if (!v.addedAsNew.empty())
        LeaveOut(v, code, v.addedAsNew);
    if (v.sharedDocId && report_)
        report_->sharedDocIds.Add(Shown(v, ordinal_) + L" (DocId «" + QuoteForMessage(*v.docId) + L"»)");
    return true;
}

std::wstring ImportRun::Replace(HTREEITEM target, XMLElement* found, const std::wstring& dest, bool ownFile,
                                const ElementValues& v)
{
    TraceText("need change icon");
    const std::wstring refused = L"документ не заменён в досье.";
    const std::string rel = WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    if (!found || !v.docName || rel.empty())
        return refused;
    if (ownFile) {
        // The new bytes take the place of the document's own file (once it is "replace").
        SetDocOperation(tree_, target, found, "replace", false, nullptr);
    } else if (ElementSubmission(found) < SubmissionNumber() || EarlierViewShowsItsFile(found)) {
        // A follow-up: the dossier's replacement, which keeps the former file for the earlier
        // submission in a withdrawn copy.
        if (!ReplaceDocument(tree_, target, found, dest.c_str()))
            return refused;
    } else {
        // Within the document's own submission there is no history to keep: the document takes
        // the new file; the former one stays on the disk.
        if (!ReplaceWithinSubmission(tree_, target, found, rel, dest))
            return refused;
    }
    // What the file says of the document is what it is now. A replacement sent without a
    // "ModDocId" names no replaced document: the dossier's own replacement may have taken the
    // identifier of the one it found, which need not be the one the sender replaced.
    if (v.docId)
        found->SetAttribute(kAttrDocId, v.docId->c_str());
    if (v.modDocId)
        found->SetAttribute(kAttrModDocId, v.modDocId->c_str());
    else
        found->DeleteAttribute(kAttrModDocId);
    if (v.creationDate && !v.creationDate->empty())
        found->SetAttribute(kAttrCreationDate, v.creationDate->c_str());
    found->SetAttribute(kAttrFileInd, std::to_string(v.fileInd).c_str());
    index_.DocumentChanged(target, found);
    // The duplicate check of the adds that follow knows the path the document has now.
    if (const tinyxml2::XMLNode* section = found->Parent())
        NoteDocumentAppended(section->ToElement(), found->Attribute(kAttrFilePath));
    return {};
}

ImportRun::Step ImportRun::RecordWithdrawal(ElementValues& v, HTREEITEM target, XMLElement* element, int code)
{
    TraceText("need add dummy");
    // The record is there already (this file imported again): the add in the mode "new" would
    // refuse it.
    if (_curOperationAtt == L"new" && v.docName)
        if (const XMLElement* same = FindSameDocument(element, v.docName->c_str()))
            return LeaveOut(v, code,
                            IsWithdrawnDocument(same)
                                ? L"документ" + Quoted(same) + L" уже отозван в последовательности подачи " +
                                      StrFormatW(L"%04d", ElementSubmission(same)) + L". Ничего не изменено."
                                : L"в разделе уже есть документ «" + QuoteForMessage(StoredPath(same)) +
                                      L"»; запись об отзыве не добавлена." + kNotWithdrawn)
                       ? Step::Skip
                       : Step::Stop;
    FillCreationDate(v);
    if (!Record(target, element, code, v.docNameW, L"delete", v)) {
        Stop(v, L"документ не принят в досье.");
        return Step::Stop;
    }
    if (report_)
        report_->unknownWithdrawals.Add(Shown(v, ordinal_));
    return Step::Go;
}

bool ImportRun::Withdraw(ElementValues& v, HTREEITEM parent)
{
    TraceText("delete node\n");
    int code = v.code;
    HTREEITEM target = nullptr;
    bool dummy = false;
    if (v.docId || v.docName) {
        const Target withdrawn = targets_.Withdrawn(v, SubmissionNumber(), parent, code);
        if (withdrawn.kind == Target::Kind::LeftOut)
            return LeaveOut(v, withdrawn.code, withdrawn.why);
        target = withdrawn.item;
    }
    if (!target && code != 0) {
        dummy = true;
        // A branch's own code names the branch, as when adding.
        if (v.substanceFirst && code == kSubstanceFirstBranchCode)
            target = v.substanceFirst;
        else if (v.solventFirst && code == kSolventFirstBranchCode)
            target = v.solventFirst;
        else
            target = targets_.FindSection(parent, code, v);
    }
    if (!target) {
        if (IgnoredSectionCode(code))
            return LeaveOut(v, code, IgnoredReason(code) + L"." + kNotWithdrawn);
        const std::wstring name = QuoteForMessage(v.docNameW);
        const std::wstring text =
            v.docId ? L"Документ " + name + L" с ID: " + QuoteForMessage(*v.docId) +
                          L" не найден в досье и не может быть удален!\nХотите продолжить процесс импорта?"
                    : L"Документ " + name +
                          L" не найден в досье и не может быть удален!\nХотите продолжить процесс импорта?";
        if (AppMessageBox(text, MB_YESNO | MB_ICONWARNING) != IDYES) {
            TraceText("NO Pressed");
            return Stop(v, L"документ не найден в досье и не может быть удален, импорт прерван.");
        }
        TraceText("curItem is null\n");
        ShowFilesCount();
        return true;
    }

    XMLElement* element = TreeView_GetNode(tree_, target);
    if (!element) {
        TraceText("cannot get node from treeItem!\n");
        return Stop(v, L"раздел досье не найден.");
    }
    if (!dummy) {
        TraceText("need change icon");
        SetDocOperation(tree_, target, element, "delete", false, nullptr);
    } else if (const Step step = RecordWithdrawal(v, target, element, code); step != Step::Go) {
        return step == Step::Skip;
    }
    Counted();
    // The count follows the dossier (the operation and the record keep it): only shown here.
    ShowFilesCount();
    return true;
}

}   // namespace importrun
