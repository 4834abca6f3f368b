// The import of the documents of one R.022 file into the dossier: checks, files and tree items.
#include "exchange/Import.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>

#include "dossier/Attach.h"
#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "dossier/SubstanceBranches.h"
#include "dossier/Submissions.h"
#include "exchange/ExportZIP.h"
#include "exchange/ImportFiles.h"
#include "exchange/ImportIndex.h"
#include "exchange/ImportReader.h"
#include "foundation/Base64.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;
namespace fs = std::filesystem;

const std::set<int> ImportIgnoreItems = {4029, 13043, 4027, 4028};

namespace {

constexpr const char* kDocDetails = "hccdo:RegistrationDossierDocDetails";
constexpr int kSubstanceFirstBranchCode = 9003;
constexpr int kSolventFirstBranchCode = 9011;
constexpr int kCodeByTitle = 99999;

// A document found by its name alone must stand in the element's section: the same name in
// another section is another document. A section named by its title has its code only once
// it is found.
int NameSearchCode(int code) { return code == kCodeByTitle ? -1 : code; }

// The longest submission text taken: a number, never a path.
constexpr std::size_t kMaxSubmissionDigits = 9;

bool NameIs(const XMLElement* e, const char* name) { return e->Name() && std::strcmp(e->Name(), name) == 0; }

std::wstring Widen(const std::string& utf8) { return Utf8ToWide(utf8); }

// Why an element stops the import, as the user reads it after "Ошибка импорта данных из XML!".
// The box names the document first: the reasons about its name do not repeat it.
constexpr const wchar_t* kUnsafeNameReason =
    L"имя документа недопустимо: имя должно быть именем файла без папок, без «/» и «\\», без управляющих символов, "
    L"не «.» и не «..», не длиннее 255 байт.";
constexpr const wchar_t* kNoTypeReason = L"у имени документа нет типа файла (расширения).";
constexpr const wchar_t* kBodyReason =
    L"содержимое файла (hcsdo:DocCopyBinaryText) не является текстом base64 или не записано во временную папку.";

std::wstring UnsafeSourceReason(const std::wstring& text)
{
    return L"путь к файлу документа «" + QuoteForMessage(text) + L"» ведёт за пределы папки XML файла.";
}

std::wstring UnsafeSubmissionReason(const std::string& text)
{
    return L"номер последовательности подачи «" + QuoteForMessage(text) +
           L"» недопустим: номер состоит только из цифр, от 0000 до 0099.";
}

std::wstring NotUtf8Reason(const char* element)
{
    return L"текст элемента " + Utf8ToWide(element) +
           L" не в кодировке UTF-8 (XML файл должен быть в кодировке UTF-8).";
}

std::wstring OutsideProjectReason(const std::wstring& path)
{
    return L"файл документа оказался бы вне папки проекта: " + QuoteForMessage(path);
}

int ElementSubmission(const XMLElement* e)
{
    const char* s = e ? e->Attribute(kAttrSubSequenceInt) : nullptr;
    return s && *s ? SafeAtoi(s) : 0;
}

// The dossier gives the element's DocId to a document already: named with its file and
// submission, so that the user finds it.
std::wstring HeldDocIdReason(const std::string& docId, const XMLElement* held)
{
    const char* path = held ? held->Attribute(kAttrFilePath) : nullptr;
    std::wstring where;
    if (path && *path)
        where = L" (файл «" + QuoteForMessage(std::string_view(path)) + L"», последовательность подачи " +
                StrFormatW(L"%04d", ElementSubmission(held)) + L")";
    return L"в досье уже есть документ с тем же DocId «" + QuoteForMessage(docId) + L"»" + where +
           L"; второй документ с этим DocId не добавляется.";
}

std::wstring SectionCode(int code) { return StrFormatW(L"%05d", code); }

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

bool IsDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What one document element says; everything but the submission text starts anew for every element.
struct ElementValues {
    int fileInd = 1;
    std::optional<std::string> docId;
    std::optional<std::string> creationDate;
    std::optional<std::string> docName;
    std::wstring docNameW;
    std::string shownName;   // the name as the file gives it, also when it is refused
    int code = 0;
    std::wstring sectionTitle;
    std::wstring operation;
    std::wstring tempPath;
    bool tempGone = false;   // the decoded file was moved into the project or removed
    std::wstring sourcePath;
    std::optional<std::string> api;
    std::optional<std::string> solvent;
    std::optional<std::string> modDocId;
    std::optional<std::string> checksum;   // "CHECKSUMM"
    // A small file is decoded and written on the placing lane (writing: its ticket, until its
    // answer is taken) and moved there into place once its place is known: the texts traced after
    // its body was read wait for that (keptFrom), and a body that cannot be decoded or written
    // stops the import as the decoding would have, named as it was then (shownAtBody).
    std::uint64_t writing = 0;
    std::uint64_t keptFrom = 0;
    std::wstring shownAtBody;
    std::string bodyDigest;                // MD5 of the decoded body
    std::uint64_t digestTicket = 0;        // or, while it is taken on the digest lane, its ticket
    bool digestQueued = false;             // the ticket waits among the comparisons
    // A substance or solvent named by a text that no record has yet: made, or found by the
    // document the element replaces or withdraws, once the operation is known.
    bool substancePending = false;
    bool solventPending = false;
    bool sharedDocId = false;   // another document has the element's DocId already
    HTREEITEM substanceFirst = nullptr;
    HTREEITEM substanceSecond = nullptr;
    HTREEITEM solventFirst = nullptr;
    HTREEITEM solventSecond = nullptr;
};

// Nothing at all at path, not even a dangling link.
bool IsFree(const std::wstring& path)
{
    struct stat st;
    return ::lstat(WideToUtf8(path).c_str(), &st) != 0 && errno == ENOENT;
}

// A file put into the project for one element. A file that was there before is replaced only
// once the dossier has taken the new one; a file that the element brought goes again when the
// dossier refuses it.
class Placement {
public:
    ~Placement() { Undo(); }

    void Created(const fs::path& dest) { created_ = dest; }
    void Pending(const fs::path& staging, const fs::path& dest)
    {
        staging_ = staging;
        dest_ = dest;
    }
    // The dossier took the document.
    void Commit()
    {
        created_.clear();
        if (staging_.empty())
            return;
        std::error_code error;
        fs::rename(staging_, dest_, error);
        if (error) {
            TraceFormat("Cannot put %s in its place: %s\n", dest_.string().c_str(), error.message().c_str());
            fs::remove(staging_, error);
        } else if (_ShowPreview) {
            // The raster asked for while the earlier file was still there is asked for again.
            RequestDocumentRaster(PathToWide(dest_));
        }
        staging_.clear();
    }
    void Undo()
    {
        std::error_code error;
        if (!staging_.empty())
            fs::remove(staging_, error);
        if (!created_.empty())
            fs::remove(created_, error);
        staging_.clear();
        created_.clear();
    }

private:
    fs::path created_;
    fs::path staging_;
    fs::path dest_;
};

class ImportRun {
public:
    ImportRun(TreeViewOps* tree, const std::wstring& xmlFolder, const ImportBodies* bodies, ImportReport* report)
        : tree_(tree), xmlFolder_(xmlFolder), bodies_(bodies), report_(report), index_(tree)
    {
    }

    enum class Read { Done, Stop, Cancelled };
    // The next document element, counted from 1 for the messages.
    void Begin()
    {
        ++ordinal_;
        handed_ = false;
    }
    Read ReadChildren(XMLElement* element, ElementValues& v);
    void RenameBranchesFirst(const std::vector<ImportBranchName>& names) { RenameBranches(names); }
    bool Process(ElementValues& v);
    bool EarlierViewShowsItsFile(const XMLElement* document) const;
    // The import stops at this element: the user is told which document and why. Whatever was
    // done ahead is settled first; when it went wrong, the import stopped there instead.
    bool Stop(const ElementValues& v, const std::wstring& reason);
    // The element being read: its decoded file may still be unwritten.
    void Reading(ElementValues* v) { current_ = v; }
    // Whether the element read last went to the placing lane: it ends once its file is in place.
    bool Handed() const { return handed_; }
    void HandedLine(int line) { pending_->line = line; }
    // Everything done ahead is confirmed: the element on the lane is finished and the file of the
    // element being read is written. False when that stopped the import.
    bool Settle();
    // The end of an element that was processed: its decoded file, if no document took it, goes;
    // its digest is let go; the progress moves on.
    void End(ElementValues& v, int line);
    // The element is done: a digest of its file that nothing compares is let go.
    void Done(ElementValues& v);
    // Compares the digests still being taken (at the end of the import).
    void Finish() noexcept;
    ~ImportRun();

private:
    // What Add decided for an element before its file goes to its place.
    struct AddPlace {
        int code = 0;
        HTREEITEM target = nullptr;
        bool existing = false;
        XMLElement* element = nullptr;
        std::wstring dest;
    };
    // An element whose file is on the placing lane, waiting for its answer to be finished.
    struct Pending {
        ElementValues v;
        AddPlace add;
        std::size_t ordinal = 0;
        std::wstring submission;
        int line = 0;
        std::uint64_t doneFrom = 0;   // the texts after this wait for the element to be finished
    };
    bool StopAs(const std::wstring& shown, const std::wstring& reason);
    // The rest of Add once the file is at hand; moved: the answer of the move into place, -1 if
    // none was tried.
    bool FinishAdd(ElementValues& v, AddPlace& add, int moved);
    // Finishes the element on the lane with its own submission and number.
    bool FinishPending();
    // Writes the decoded file of the element being read, as the decoding did.
    bool WriteNow(ElementValues& v);
    // A decoded file could not be written: the import stops at its element, told as the decoding
    // tells it; what was traced after it was decoded never happened.
    bool WriteFailed(ElementValues& v, const FileWriteFailure& failure);
    void TakeResult(ElementValues& v, PlaceResult& result);
    // Texts kept back while work done ahead is unconfirmed (positions count every text kept).
    void KeepTexts();
    std::uint64_t TextsMark() const { return keptBase_ + kept_.size(); }
    void ReleaseTexts(std::uint64_t upTo);
    void DropTexts(std::uint64_t from);
    // Keeps texts back while anything is unconfirmed, and lets them go otherwise.
    void KeepWhileUnconfirmed();
    // Leaves the lane's element unfinished (the import ends by an exception): its file goes.
    void Abandon() noexcept;
    bool ReadBody(const XMLElement* child, ElementValues& v);
    bool ReadAttributes(const XMLElement* child, ElementValues& v);
    bool TakeSubstance(const char* text, bool solvent, ElementValues& v);
    void EnsureSubmission(int number);
    // The lowest number up to this one without its record while the list has room; -1: none.
    static int MissingSubmission(int number);
    HTREEITEM ParentBranch(const ElementValues& v) const;
    HTREEITEM SearchStart(HTREEITEM parent) const { return parent ? parent : (tree_ ? tree_->GetRoot() : nullptr); }
    bool Add(ElementValues& v, HTREEITEM parent);
    // The document that an identifier names in the element's section (code, below parent when
    // there is one). refusal: why the element is refused (several there, or only in another section).
    // ambiguous: several documents there have it.
    HTREEITEM FindInSection(HTREEITEM parent, const std::string& id, int code, const wchar_t* doing,
                            std::wstring& refusal, bool* ambiguous = nullptr);
    // The substances and solvents whose records the element's texts did not find: the branch that
    // holds the document it replaces or withdraws takes the name, else a record is made.
    bool ResolvePending(ElementValues& v);
    // The record whose branch holds a document with one of ids (in order) and this code; 0: none.
    std::int32_t BranchHolding(const std::vector<const std::string*>& ids, int code, bool solvent);
    // The branches that the file's replacements and withdrawals name by a text no record has, and
    // that hold the documents they name, take the sender's names before any element is applied.
    void RenameBranches(const std::vector<ImportBranchName>& names);
    // Whether held is this element's document imported again: the same DocId (looked up),
    // name, section and the submission it came in with.
    bool SameDocumentAgain(const XMLElement* held, const ElementValues& v, const XMLElement* section) const;
    void Counted() { if (report_) ++report_->imported; }
    bool Withdraw(ElementValues& v, HTREEITEM parent);
    bool PlaceFromSource(const std::wstring& source, const std::wstring& dest, Placement& placement,
                         ElementValues& v);
    // replaceExisting: a file already at dest is replaced once the dossier has taken the document.
    // destFree: nothing was at dest when it was checked; placed: the file is there already.
    bool PlaceFromTemporary(const std::wstring& temp, const std::wstring& dest, Placement& placement,
                            bool replaceExisting, ElementValues& v, bool destFree, bool placed);
    // Whether dest lies inside the project folder, links followed; free: nothing was at dest
    // when it was looked at.
    bool InsideProject(const std::wstring& dest, bool free);
    // The item by a code, or for 99999 by the section title; code takes the section's code.
    HTREEITEM FindSection(HTREEITEM parent, int& code, const ElementValues& v);
    // The found document of a "replace" takes the file at dest. ownFile: dest is its own file,
    // replaced in place. Empty, or why the dossier did not take the replacement.
    std::wstring Replace(HTREEITEM target, XMLElement* found, const std::wstring& dest, bool ownFile,
                         const ElementValues& v);
    // The number of the submission the element belongs to.
    int SubmissionNumber() const { return submission_.empty() ? 0 : SafeAtoi(WideToUtf8(submission_).c_str()); }
    // AddDoc, keeping the searches' answers up to date.
    bool Record(HTREEITEM target, tinyxml2::XMLElement* element, int code, const std::wstring& path,
                const wchar_t* operation, const ElementValues& v);
    // A document without a creation date gets the date of the import, and the user is told.
    void FillCreationDate(ElementValues& v);
    // The digest that the file gives for the document against the one of the imported file.
    void CompareDigest(ElementValues& v);
    // The comparisons whose digests are taken, in the documents' order; wait: all of them.
    void CompareTakenDigests(bool wait);

    TreeViewOps* tree_;
    std::wstring xmlFolder_;
    const ImportBodies* bodies_;
    ImportReport* report_;
    std::size_t ordinal_ = 0;   // of the element being read, from 1
    std::wstring submission_;   // carried over from element to element
    ImportWorkFolder work_;
    ImportIndex index_;
    DistinctPlaces places_;
    std::set<std::wstring> madeFolders_;     // made (or found) by this import
    std::set<std::wstring> insideFolders_;   // found inside the project, links followed
    bool tempAcrossDevices_ = false;         // decoded files cannot be moved into the project
    DigestLane digests_;
    struct PendingDigest {
        std::uint64_t ticket = 0;   // 0: digest is known
        std::string checksum;
        std::string digest;
        std::string name;
        std::wstring shown;
    };
    std::deque<PendingDigest> pendingDigests_;
    PlacingLane placing_;
    std::optional<Pending> pending_;
    ElementValues* current_ = nullptr;
    bool handed_ = false;
    bool failed_ = false;       // a decoded file could not be written: the import stopped
    bool finishing_ = false;    // the lane's element is being finished: nothing else is settled
    std::string kept_;
    std::uint64_t keptBase_ = 0;
    bool keeping_ = false;
};

std::wstring Shown(const ElementValues& v, std::size_t ordinal)
{
    if (!v.shownName.empty())
        return L"Документ «" + QuoteForMessage(v.shownName) + L"»";
    if (v.docId)
        return L"Документ с DocId «" + QuoteForMessage(*v.docId) + L"»";
    return L"Документ № " + std::to_wstring(ordinal);
}

bool ImportRun::Stop(const ElementValues& v, const std::wstring& reason)
{
    if (!Settle())
        return false;
    return StopAs(Shown(v, ordinal_), reason);
}

bool ImportRun::StopAs(const std::wstring& shown, const std::wstring& reason)
{
    const std::wstring text = shown + L": " + reason;
    TraceFormatW(L"ERROR! %s\n", text.c_str());
    if (report_ && report_->stop.empty())
        report_->stop = text;
    return false;
}

ImportRun::Read ImportRun::ReadChildren(XMLElement* element, ElementValues& v)
{
    // Every text that the import keeps is UTF-8, or the element is refused: a name read any other
    // way would come out mangled, and two such names could become one.
    auto text = [&](const XMLElement* c, std::optional<std::string>& out) {
        out = ImportElementText(c);
        if (out && !IsValidUtf8(*out)) {
            Stop(v, NotUtf8Reason(c->Name()));
            return false;
        }
        return true;
    };
    for (XMLElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (_break_background_thread)
            return Read::Cancelled;
        TraceFormatW(L"Details value: <%s>\n", Utf8ToWide(c->Name()).c_str());
        std::optional<std::string> t;
        if (NameIs(c, "hcsdo:RegistrationFileIndicator")) {
            if (const auto value = ImportElementText(c))
                v.fileInd = SafeAtoi(value->c_str());
        } else if (NameIs(c, "csdo:DocId")) {
            if (!text(c, t))
                return Read::Stop;
            v.docId = t;
        } else if (NameIs(c, "csdo:DocCreationDate")) {
            if (!text(c, t))
                return Read::Stop;
            v.creationDate = t;
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocName")) {
            if (!text(c, t))
                return Read::Stop;
            if (t)
                v.sectionTitle = Widen(*t);
        } else if (NameIs(c, "csdo:DocName")) {
            const auto name = ImportElementText(c);
            if (!name) {
                TraceText("Cannot read DocName!\n");
                Stop(v, L"нет имени документа (csdo:DocName).");
                return Read::Stop;
            }
            v.shownName = *name;
            if (!text(c, t))
                return Read::Stop;
            // The name becomes a file name in two folders: it may name nothing else.
            if (!IsSafeDocumentName(std::string_view(*name))) {
                Stop(v, kUnsafeNameReason);
                return Read::Stop;
            }
            v.docName = *name;
            v.docNameW = Widen(*name);
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocCode")) {
            const char* value = ImportFirstChildValue(c);
            if (!value) {
                TraceText("ERROR! cannot read DrugRegistrationDocCode!\n");
                Stop(v, L"нет кода документа (hcsdo:DrugRegistrationDocCode).");
                return Read::Stop;
            }
            v.code = SafeAtoi(value);
        } else if (NameIs(c, "hcsdo:SubmissionSequence")) {
            if (!text(c, t))
                return Read::Stop;
            if (t) {
                // A folder of the project and a submission's number: digits, within the list's limit.
                if (!IsDigits(*t) || t->size() > kMaxSubmissionDigits || SafeAtoi(t->c_str()) >= kMaxSubmissionCount) {
                    Stop(v, UnsafeSubmissionReason(*t));
                    return Read::Stop;
                }
                submission_ = Widen(*t);
            }
        } else if (NameIs(c, "hcsdo:OperationAtribute")) {
            if (!text(c, t))
                return Read::Stop;
            if (t)
                v.operation = Widen(*t);
        } else if (NameIs(c, "hcsdo:DocCopyBinaryText")) {
            if (!ReadBody(c, v))
                return Read::Stop;
        } else if (NameIs(c, "hcsdo:DrugAttributeEnumText")) {
            if (!ReadAttributes(c, v))
                return Read::Stop;
        }
    }
    return Read::Done;
}

bool ImportRun::ReadBody(const XMLElement* child, ElementValues& v)
{
    if (v.docNameW.empty()) {
        TraceText("Error! docName still empty!\n");
        return Stop(v, L"содержимое файла (hcsdo:DocCopyBinaryText) стоит в XML раньше имени документа (csdo:DocName).");
    }
    // An empty body is the text of an empty file, as the export writes one.
    const char* value = ImportFirstChildValue(child);
    if (!value && child->FirstChild()) {
        TraceText("Cannot read DocCopyBinaryText!\n");
        return Stop(v, L"содержимое файла (hcsdo:DocCopyBinaryText) не является текстом.");
    }
    const std::wstring folder = work_.Folder();
    if (folder.empty()) {
        TraceText("CANNOT GET GetTempPath!\n");
        return Stop(v, L"нет временной папки для файла документа.");
    }
    v.tempPath = folder + v.docNameW;
    TraceFormatW(L"Doc Full Path: %s\n", v.tempPath.c_str());
    const char* body = value ? value : "";
    // A body left in the file is decoded from there.
    ImportBodies::Range range;
    const bool inFile = bodies_ && bodies_->Find(body, range);
    // A second body of the element replaces the first, which is written first as it was; a file
    // of the same name on its way into the project is there (or kept) first.
    if ((v.writing || (pending_ && pending_->v.tempPath == v.tempPath)) && !Settle())
        return false;
    if (inFile && ImportBodies::IsSmall(range)) {
        // Decoded and written on the lane while the element is read on.
        v.writing = placing_.Write(WideToUtf8(v.tempPath), bodies_, range, &digests_);
        v.shownAtBody = Shown(v, ordinal_);
        KeepTexts();
        v.keptFrom = TextsMark();
        HalfDone("decode");
        return true;
    }
    // Written here: the file on the lane is in its place first (its name may be this one's).
    if (!Settle())
        return false;
    MD5 md5;
    // A small file's digest is taken beside the import, on the digest lane.
    if (!(inFile ? bodies_->ToFile(range, v.tempPath, &md5, &digests_, &v.digestTicket)
                 : base64byte2File(body, std::strlen(body), v.tempPath, &md5))) {
        TraceText("base64byte2File return false!\n");
        return Stop(v, kBodyReason);
    }
    if (!v.digestTicket)
        v.bodyDigest = md5.Finalize().HexDigest();
    HalfDone("decode");
    return true;
}

bool ImportRun::ReadAttributes(const XMLElement* child, ElementValues& v)
{
    for (const XMLAttribute* a = child->FirstAttribute(); a; a = a->Next()) {
        const char* name = a->Name();
        const char* value = a->Value();
        const char* childValue = ImportFirstChildValue(child);
        const bool known = (std::strcmp(name, "DrugAttributeKindEnumCode") == 0 && std::strcmp(value, "05") == 0) ||
                           (std::strcmp(name, "AttributeKindName") == 0 &&
                            (std::strcmp(value, "API") == 0 || std::strcmp(value, "SOLVENT") == 0 ||
                             std::strcmp(value, "ModDocId") == 0));
        if (known && childValue && !IsValidUtf8(childValue))
            return Stop(v, NotUtf8Reason(child->Name()));
        if (std::strcmp(name, "DrugAttributeKindEnumCode") == 0) {
            if (std::strcmp(value, "05") != 0)
                continue;
            if (!childValue) {
                TraceText("CANNOT get child for 05!\n");
                continue;
            }
            const std::wstring text = Utf8ToWide(childValue);
            std::wstring resolved;
            if (!ResolveArchivePath(xmlFolder_, text, resolved))
                return Stop(v, UnsafeSourceReason(text));
            v.sourcePath = resolved;
        } else if (std::strcmp(name, "AttributeKindName") == 0) {
            const bool api = std::strcmp(value, "API") == 0;
            const bool solvent = std::strcmp(value, "SOLVENT") == 0;
            if (api || solvent) {
                if (!childValue) {
                    TraceText("CANNOT get child for 05!\n");
                    continue;
                }
                if (!TakeSubstance(childValue, solvent, v))
                    return Stop(v, (solvent ? L"растворитель «" : L"активное вещество «") +
                                       QuoteForMessage(std::string_view(childValue)) + L"» не может быть создан.");
            } else if (std::strcmp(value, "ModDocId") == 0) {
                if (childValue)
                    v.modDocId = childValue;
            } else if (std::strcmp(value, "CHECKSUMM") == 0) {
                if (childValue)
                    v.checksum = childValue;
            }
        }
    }
    return true;
}

bool ImportRun::TakeSubstance(const char* text, bool solvent, ElementValues& v)
{
    const std::wstring wide = Utf8ToWide(text);
    TraceFormatW(solvent ? L"SOLVENT str is %s\n" : L"API str is %s\n", wide.c_str());
    (solvent ? v.solvent : v.api) = std::string(text);
    const std::vector<std::wstring> parts = SplitByComma(wide);
    const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
    const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();

    SubstanceEntry* record = FindSubstance(name.c_str(), producer.c_str(), solvent);
    if (!record) {
        // Made once the operation is known: a replaced document may show a renamed branch.
        (solvent ? v.solventPending : v.substancePending) = true;
        (solvent ? v.solventFirst : v.substanceFirst) = nullptr;
        (solvent ? v.solventSecond : v.substanceSecond) = nullptr;
        return true;
    }
    (solvent ? v.solventPending : v.substancePending) = false;
    (solvent ? v.solventFirst : v.substanceFirst) = record->item2_3_S;
    (solvent ? v.solventSecond : v.substanceSecond) = record->item3_2_S;
    return true;
}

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
    if (report_)
        report_->lastSubmission = std::max(report_->lastSubmission, SubmissionNumber());
    // What a closed submission listed never changes.
    const bool changes = v.operation == L"new" || v.operation == L"append" || v.operation == L"replace" ||
                         v.operation == L"delete";
    if (changes && IsSubmissionClosed(SubmissionNumber()))
        return Stop(v, L"последовательность подачи " + StrFormatW(L"%04d", SubmissionNumber()) +
                           L" закрыта: то, что она содержит, не изменяется.");
    // The element's operation is recorded for its own submission, as if that submission were
    // current; 0000 is current again afterwards.
    struct Current {
        int before = _curSubSequenceInt;
        explicit Current(int number) { SetCurrentSubmission(number); }
        ~Current() { SetCurrentSubmission(before); }
    } current(SubmissionNumber());
    const HTREEITEM parent = ParentBranch(v);
    if (v.operation == L"new" || v.operation == L"append" || v.operation == L"replace")
        return Add(v, parent);
    if (v.operation == L"delete")
        return Withdraw(v, parent);
    return true;
}

HTREEITEM ImportRun::FindSection(HTREEITEM parent, int& code, const ElementValues& v)
{
    const HTREEITEM start = SearchStart(parent);
    HTREEITEM item = index_.FindCode(start, code);
    if (!item && code == kCodeByTitle && !v.sectionTitle.empty()) {
        item = TreeView_FindLabel(tree_, start, v.sectionTitle, true);
        if (item) {
            const int sectionCode = TreeView_GetCode(tree_, item);
            if (sectionCode > 0)
                code = sectionCode;
        }
    }
    return item;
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

void ImportRun::CompareDigest(ElementValues& v)
{
    if (!v.checksum || v.checksum->empty() || (v.bodyDigest.empty() && !v.digestTicket))
        return;
    // Compared once the lane has the digest; the documents' order is kept for the report.
    pendingDigests_.push_back({v.digestTicket, *v.checksum, v.bodyDigest, v.shownName, Shown(v, ordinal_)});
    v.digestQueued = true;
    CompareTakenDigests(false);
}

void ImportRun::Done(ElementValues& v)
{
    // Taken in its turn like the others, so that the lane keeps no digest nobody asks for.
    if (v.digestTicket && !v.digestQueued) {
        pendingDigests_.push_back({v.digestTicket, {}, {}, {}, {}});
        v.digestQueued = true;
    }
    CompareTakenDigests(false);
}

void ImportRun::CompareTakenDigests(bool wait)
{
    while (!pendingDigests_.empty()) {
        PendingDigest& p = pendingDigests_.front();
        if (p.ticket && !digests_.Take(p.ticket, wait, p.digest) && !wait)
            return;
        if (!p.checksum.empty() && !p.digest.empty() && strcasecmp(p.checksum.c_str(), p.digest.c_str()) != 0) {
            // Imported as it is; the user hears of it at the end.
            TraceFormatW(L"WARNING! CHECKSUMM %S of document %s differs from the digest %S of its file\n",
                         p.checksum.c_str(), Widen(p.name).c_str(), p.digest.c_str());
            if (report_)
                report_->digestMismatches.Add(p.shown);
        }
        pendingDigests_.pop_front();
    }
}

void ImportRun::Finish() noexcept
{
    Abandon();
    try {
        CompareTakenDigests(true);
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    }
}

HTREEITEM ImportRun::FindInSection(HTREEITEM parent, const std::string& id, int code, const wchar_t* doing,
                                   std::wstring& refusal, bool* ambiguous)
{
    std::vector<HTREEITEM> own;
    const XMLElement* elsewhere = nullptr;
    for (HTREEITEM item : index_.DocIdItems(id.c_str())) {
        const XMLElement* doc = TreeView_GetNode(tree_, item);
        if (!doc)
            continue;
        if (getItemCode(doc) == code && index_.IsBelow(item, parent))
            own.push_back(item);
        else if (!elsewhere)
            elsewhere = doc;
    }
    if (own.size() == 1)
        return own.front();
    if (own.size() > 1) {
        if (ambiguous)
            *ambiguous = true;
        refusal = L"в разделе с кодом " + SectionCode(code) + L" " + std::to_wstring(own.size()) +
                  L" документа с DocId «" + QuoteForMessage(id) + L"»: неясно, какой из них " + doing + L".";
    } else if (elsewhere && refusal.empty()) {
        const char* name = elsewhere->Attribute(kAttrFileName);
        refusal = L"документ с DocId «" + QuoteForMessage(id) + L"»" +
                  (name ? L" («" + QuoteForMessage(std::string_view(name)) + L"»)" : std::wstring()) +
                  L" находится в другом разделе (код " + SectionCode(getItemCode(elsewhere)) +
                  L", а в XML указан раздел с кодом " + SectionCode(code) + L"); документ " + doing +
                  L" только в своём разделе.";
    }
    return nullptr;
}

bool ImportRun::SameDocumentAgain(const XMLElement* held, const ElementValues& v, const XMLElement* section) const
{
    if (!held || !section || held->Parent() != section || !v.docName)
        return false;
    const int number = SubmissionNumber();
    const DocumentInSubmission at = DocumentAt(held, number);
    if (!at.listed || ListedBefore(held, number))
        return false;
    const char* name = at.file ? at.file->Attribute(kAttrFileName) : nullptr;
    return name && *v.docName == name;
}

bool ImportRun::Add(ElementValues& v, HTREEITEM parent)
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

    int code = v.code;
    HTREEITEM target = nullptr;
    bool existing = false;
    bool branchItself = false;
    if (v.substanceFirst && code == kSubstanceFirstBranchCode)
        target = v.substanceFirst;
    if (v.solventFirst && code == kSolventFirstBranchCode) {
        target = v.solventFirst;
        branchItself = true;
    }
    if (!branchItself) {
        if (v.operation == L"replace") {
            // The replaced document by the identifier it had ("ModDocId"), then as the file says,
            // in the element's own section only.
            int sectionCode = code;
            if (code == kCodeByTitle)
                FindSection(parent, sectionCode, v);
            HTREEITEM found = nullptr;
            std::wstring refusal;
            bool ambiguous = false;
            constexpr const wchar_t* kReplacing = L"заменяется";
            if (v.modDocId)
                found = FindInSection(parent, *v.modDocId, sectionCode, kReplacing, refusal, &ambiguous);
            if (!found && v.docId && !ambiguous)
                found = FindInSection(parent, *v.docId, sectionCode, kReplacing, refusal, &ambiguous);
            if (!found && !refusal.empty())
                return Stop(v, refusal);
            if (found) {
                // A withdrawn document is not replaced, as the dossier's own commands never replace one.
                const XMLElement* doc = TreeView_GetNode(tree_, found);
                if (IsWithdrawnDocument(doc))
                    return Stop(v, L"заменяемый документ «" +
                                       QuoteForMessage(std::string_view(doc->Attribute(kAttrFileName)
                                                                            ? doc->Attribute(kAttrFileName)
                                                                            : "")) +
                                       L"» отозван в последовательности подачи " +
                                       StrFormatW(L"%04d", ElementSubmission(doc)) +
                                       L"; отозванный документ не заменяется.");
            }
            if (!found && !(target && !v.docId && !v.modDocId) && v.docName)
                found = index_.FindFileName(parent, v.docName->c_str(), NameSearchCode(code),
                                            bodies_ ? &bodies_->NamedIds() : nullptr);
            // A replacement whose document is not in the dossier is added as new, to the
            // branch itself when its code names the branch.
            if (found) {
                target = found;
                existing = true;
            }
        }
        if (!target)
            target = FindSection(parent, code, v);
        if (!target) {
            TraceText("curItem = NULL, check ImportIgnoreItems");
            if (ImportIgnoreItems.count(code)) {
                TraceFormat("docCode %d is found in ImportIgnoreItems, Ignore", code);
                return true;
            }
            TraceFormat("!!! docCode %d is not found in ImportIgnoreItems!!!", code);
            TraceFormat("TreeView_FindCode cannot find code %d !\n", code);
            return Stop(v, L"в досье нет раздела с кодом " + StrFormatW(L"%05d", code) + L".");
        }
    }

    // A DocId names one document. An element whose DocId the dossier already gives a document
    // (its own export imported into the project, the same XML twice) would add a twin that a
    // later replacement or withdrawal finds only half of; a replacement takes no identifier that
    // another document has. Refused before any file is written. "0" is what the export writes
    // for a document without an identifier: several may carry it.
    XMLElement* element = TreeView_GetNode(tree_, target);
    if (!element) {
        TraceText("cannot get node from treeItem!\n");
        return Stop(v, L"раздел досье не найден.");
    }
    // Identifiers made from the time repeat, so another document may share this one's: it comes
    // in all the same and is named at the end. Only the same document again is refused.
    if (v.docId && !v.docId->empty() && *v.docId != "0") {
        const XMLElement* section = existing ? element->Parent()->ToElement() : element;
        for (HTREEITEM held : index_.DocIdItems(v.docId->c_str())) {
            if (existing && held == target)
                continue;
            const XMLElement* heldDoc = TreeView_GetNode(tree_, held);
            if (SameDocumentAgain(heldDoc, v, section))
                return Stop(v, HeldDocIdReason(*v.docId, heldDoc));
            v.sharedDocId = true;
        }
    }
    // A folder that the import makes is made once the file is known to be written.
    std::wstring folderFailure;
    std::wstring dest = makeImportPath(element, existing, v.docNameW, submission_, code,
                                       v.api ? v.api->c_str() : nullptr, v.solvent ? v.solvent->c_str() : nullptr,
                                       &madeFolders_, [this] { return Settle(); }, &folderFailure);
    if (failed_)
        return false;
    if (dest.empty() && !folderFailure.empty())
        return Stop(v, folderFailure);
    // The common case, a new name in a folder already found inside the project, is settled by
    // the move itself: it refuses a name that is taken, and nothing else looks first.
    const bool moveFirst = v.sourcePath.empty() && !dest.empty() && !tempAcrossDevices_ &&
                           insideFolders_.count(PathToWide(WidePath(dest).parent_path()));
    AddPlace add{code, target, existing, element, dest};
    if (moveFirst && v.writing) {
        // Moved on the lane while the next element is read; finished after it.
        placing_.Move(v.writing, WidePath(dest));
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
        moved = RenameNoReplace(WidePath(v.tempPath), WidePath(dest));
    return FinishAdd(v, add, moved);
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
    // Another document's file of the same name is never taken over: this one goes into a numbered
    // folder beside it. The same document imported again is left to AddDoc's rule for duplicates.
    // A replacement takes the found document's own file only within that document's submission.
    const std::string rel = WideToUtf8(ProjectRelativePath(_ProjectFolder, dest));
    const bool ownFile = existing && SameStoredPath(element->Attribute(kAttrFilePath), rel) &&
                         ElementSubmission(element) >= SubmissionNumber() && !EarlierViewShowsItsFile(element);
    // A file that no document lists is kept too: the imported bytes go beside it unless they are
    // the same.
    const std::wstring& incoming = v.sourcePath.empty() ? v.tempPath : v.sourcePath;
    const bool taken = existing ? !ownFile && !destFree && FileExists(dest)
                                : v.docName && !destFree && FileExists(dest) &&
                                      (index_.AnotherDocumentLists(v.docName->c_str(), rel,
                                                                   v.docId ? v.docId->c_str() : nullptr) ||
                                       (!index_.AnyDocumentLists(v.docName->c_str(), rel) &&
                                        !SameBytes(incoming, dest)));
    if (!dest.empty() && !rel.empty() && taken) {
        const std::size_t slash = dest.find_last_of(L'/');
        const std::wstring distinct = DistinctPlace(dest.substr(0, slash + 1), dest.substr(slash + 1), places_);
        TraceFormatW(L"%s is another document's file, this one goes to %s\n", dest.c_str(), distinct.c_str());
        dest = distinct;
        destFree = !dest.empty() && IsFree(dest);
    }
    // A folder of the project may be a link to elsewhere: the file must land inside it all the same.
    if (!dest.empty() && !InsideProject(dest, destFree))
        return Stop(v, OutsideProjectReason(dest));

    if (!v.sourcePath.empty()) {
        if (!PlaceFromSource(v.sourcePath, dest, placement, v))
            return false;
    } else if (!PlaceFromTemporary(v.tempPath, dest, placement, existing, v, destFree, placed)) {
        return false;
    }

    element = TreeView_GetNode(tree_, target);
    if (!existing) {
        FillCreationDate(v);
        if (!Record(target, element, code, dest, v.operation.c_str(), v))
            return Stop(v, L"документ не принят в досье.");
    } else if (const std::wstring why = Replace(target, element, dest, ownFile, v); !why.empty()) {
        return Stop(v, why);
    }
    placement.Commit();
    CompareDigest(v);
    Counted();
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
    // A document as a later submission holds it is not replaced from an earlier one.
    const int held = ElementSubmission(found);
    if (held > SubmissionNumber())
        return L"заменяемый документ изменён в последовательности подачи " + StrFormatW(L"%04d", held) +
               L", более поздней, чем " + StrFormatW(L"%04d", SubmissionNumber()) + L".";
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

bool ImportRun::PlaceFromSource(const std::wstring& source, const std::wstring& dest, Placement& placement,
                                ElementValues& v)
{
    TraceText("srcFullPath.length() != 0\n");
    const fs::path from = WidePath(source);
    const fs::path to = WidePath(dest);
    std::error_code error;
    // The file would be emptied by copying it onto itself: found before anything is written.
    if (!dest.empty() && fs::exists(to, error) && fs::equivalent(from, to, error) && !error) {
        TraceFormatW(L"Cannot copy src file 1 %s to %s %d \n", source.c_str(), dest.c_str(), 32);
        ShowMessageBox(L"Файл " + QuoteForMessage(source) +
                           L" не может быть скопирован сам в себя!\nПопробуйте импортировать XML не содержащийся "
                           L"внутри папки проекта",
                       _AppTitle, MB_ICONERROR, false);
        return Stop(v, L"файл не может быть скопирован сам в себя.");
    }
    // A link inside the XML's folder must not lead the copy to a file outside it.
    if (!IsInsideFolder(from, WidePath(xmlFolder_)))
        return Stop(v, UnsafeSourceReason(source));

    int e = ENOENT;
    fs::path staging;
    if (!dest.empty() && fs::is_directory(to, error)) {
        e = EISDIR;   // a folder in the file's place is no file to replace
    } else if (!dest.empty()) {
        e = CopyBeside(from, to, staging);
        if (e == 0) {
            // The digest of the bytes that the project now holds for the document.
            Md5OfFile(staging, v.bodyDigest);
            const int moved = RenameNoReplace(staging, to);
            if (moved == 0) {
                placement.Created(to);
            } else if (moved == EEXIST) {
                placement.Pending(staging, to);
            } else {
                fs::remove(staging, error);
                e = moved;
            }
        }
    }
    if (e == 0)
        return true;

    TraceFormatW(L"Cannot copy src file 1 %s to %s %d \n", source.c_str(), dest.c_str(), e);
    if (e == ENOENT) {
        TraceFormatW(L"src %s exists: %d\n", source.c_str(), static_cast<int>(fs::exists(from, error)));
        TraceFormatW(L"dst %s exists: %d\n", dest.c_str(), static_cast<int>(!dest.empty() && fs::exists(to, error)));
    }
    try {
        TraceFormatW(L"sysMessageW is %s\n", GetSystemErrorText(e).c_str());
    } catch (const std::exception&) {
        TraceText("sysMessageW is unknown\n");
    }
    const int answer = ShowMessageBox(L"Невозможно скопировать файл\n" + QuoteForMessage(source) + L"\n" +
                                          L"OK - Продолжить или Cancel - прервать?",
                                      kImportCopyCaption, MB_OKCANCEL | MB_ICONERROR, false);
    TraceFormat("MessageBox res = %d", answer);
    if (answer != IDOK) {
        TraceText("OK is not choosen!, cancel\n");
        return Stop(v, L"файл документа не скопирован, импорт прерван.");
    }
    return true;
}

bool ImportRun::InsideProject(const std::wstring& dest, bool free)
{
    const fs::path path = WidePath(dest);
    // With its folder found inside the project once, a plain name that names nothing yet lands
    // there too: only a name already taken (a link, perhaps) is followed again.
    const std::wstring folder = PathToWide(path.parent_path());
    if (free && insideFolders_.count(folder))
        return true;
    if (!IsInsideFolder(path, WidePath(_ProjectFolder)))
        return false;
    if (free)
        insideFolders_.insert(folder);
    return true;
}

bool ImportRun::PlaceFromTemporary(const std::wstring& temp, const std::wstring& dest, Placement& placement,
                                   bool replaceExisting, ElementValues& v, bool destFree, bool placed)
{
    TraceText("ELSE srcFullPath.length() != 0\n");
    if (placed)
        return true;
    const fs::path from = WidePath(temp);
    const fs::path to = WidePath(dest);
    std::error_code error;
    auto dropTemporary = [&] {
        if (!fs::remove(from, error) && error)
            TraceFormatW(L"CANNOT Delete tmp file %s", temp.c_str());
        else
            v.tempGone = true;
    };
    auto failed = [&](int e) {
        TraceFormatW(L"Cannot move tmp file %s to %s %d \n", temp.c_str(), dest.c_str(), e);
        return Stop(v, L"файл документа не помещён в папку проекта: " + QuoteForMessage(dest) + L" (" +
                           GetSystemErrorText(e) + L").");
    };
    // Nothing at dest a moment ago: the rename itself refuses whatever has come since.
    int e = dest.empty() ? ENOENT : !destFree && fs::is_directory(to, error) ? EISDIR : RenameNoReplace(from, to);
    if (e == 0)
        v.tempGone = true;
    if (e == EXDEV) {
        // Another file system: copied beside the destination, then put in place the same way.
        fs::path staging;
        e = CopyBeside(from, to, staging);
        if (e == 0) {
            e = RenameNoReplace(staging, to);
            if (e != 0)
                fs::remove(staging, error);
        }
        if (e == 0 || e == EEXIST)
            dropTemporary();
    }
    if (e == 0) {
        placement.Created(to);
        return true;
    }
    if (e == EEXIST && replaceExisting) {
        // The found document's own file takes the new content once its operation is set.
        fs::path staging;
        e = CopyBeside(from, to, staging);
        dropTemporary();
        if (e == 0) {
            placement.Pending(staging, to);
            return true;
        }
        return failed(e);
    }
    if (e == EEXIST) {
        // The file already there stays; the document refers to it.
        TraceFormatW(L"file %s exists, it is kept\n", dest.c_str());
        dropTemporary();
        return true;
    }
    dropTemporary();
    return failed(e);
}

bool ImportRun::Withdraw(ElementValues& v, HTREEITEM parent)
{
    TraceText("delete node\n");
    int code = v.code;
    HTREEITEM target = nullptr;
    bool dummy = false;
    if (v.docId) {
        // Only a document of the element's own section is withdrawn.
        int sectionCode = code;
        if (code == kCodeByTitle)
            FindSection(parent, sectionCode, v);
        std::wstring refusal;
        target = FindInSection(parent, *v.docId, sectionCode, L"отзывается", refusal);
        if (!target && !refusal.empty())
            return Stop(v, refusal);
    }
    if (!target && v.docName)
        target = index_.FindFileName(parent, v.docName->c_str(), NameSearchCode(code));
    if (!target && code != 0) {
        dummy = true;
        // A branch's own code names the branch, as when adding.
        if (v.substanceFirst && code == kSubstanceFirstBranchCode)
            target = v.substanceFirst;
        else if (v.solventFirst && code == kSolventFirstBranchCode)
            target = v.solventFirst;
        else
            target = FindSection(parent, code, v);
    }
    if (!target) {
        TraceText("curItem = NULL, check ImportIgnoreItems");
        if (ImportIgnoreItems.count(code)) {
            TraceFormat("docCode %d is found in ImportIgnoreItems, Ignore", code);
            return true;
        }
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
    } else {
        TraceText("need add dummy");
        FillCreationDate(v);
        if (!Record(target, element, code, v.docNameW, L"delete", v))
            return Stop(v, L"документ не принят в досье.");
        if (report_)
            report_->unknownWithdrawals.Add(Shown(v, ordinal_));
    }
    Counted();
    // The count follows the dossier (the operation and the record keep it): only shown here.
    ShowFilesCount();
    return true;
}

void ImportRun::End(ElementValues& v, int line)
{
    // A decoded file that no document took goes now, not at the end of a long import.
    if (!v.tempPath.empty() && !v.tempGone) {
        std::error_code error;
        fs::remove(WidePath(v.tempPath), error);
    }
    Done(v);
    ProgressStep(line, _NodeCount);
}

bool ImportRun::Settle()
{
    if (finishing_)
        return true;
    if (failed_)
        return false;
    if (pending_ && !FinishPending())
        return false;
    if (current_ && current_->writing && !WriteNow(*current_))
        return false;
    KeepWhileUnconfirmed();
    return true;
}

void ImportRun::TakeResult(ElementValues& v, PlaceResult& result)
{
    v.digestTicket = result.digestTicket;
    if (!v.digestTicket)
        v.bodyDigest = std::move(result.digest);
}

bool ImportRun::WriteNow(ElementValues& v)
{
    PlaceResult result = placing_.Wait(v.writing);
    v.writing = 0;
    if (result.failure.step != FileWriteFailure::kNone)
        return WriteFailed(v, result.failure);
    TakeResult(v, result);
    return true;
}

bool ImportRun::WriteFailed(ElementValues& v, const FileWriteFailure& failure)
{
    DropTexts(v.keptFrom);
    // Nothing after the decoding of this file happened; the element being read, if another, neither.
    if (current_)
        current_->writing = 0;
    current_ = nullptr;
    ReleaseTexts(TextsMark());
    KeepBackLogTexts(nullptr);
    keeping_ = false;
    failed_ = true;
    TraceFileWriteFailure(failure);
    TraceText("base64byte2File return false!\n");
    return StopAs(v.shownAtBody, kBodyReason);
}

bool ImportRun::FinishPending()
{
    Pending p = std::move(*pending_);
    pending_.reset();
    PlaceResult result = placing_.Wait(p.v.writing);
    p.v.writing = 0;
    if (result.failure.step != FileWriteFailure::kNone)
        return WriteFailed(p.v, result.failure);
    TakeResult(p.v, result);
    // Finished as it would have been before the next element was read: its texts go before
    // those of the element read since.
    ReleaseTexts(p.doneFrom);
    KeepBackLogTexts(nullptr);
    std::swap(submission_, p.submission);
    std::swap(ordinal_, p.ordinal);
    const int before = _curSubSequenceInt;
    SetCurrentSubmission(SubmissionNumber());
    finishing_ = true;
    bool finished = true;
    try {
        finished = FinishAdd(p.v, p.add, result.moved);
    } catch (const std::exception& ex) {
        TraceFormat("EXCETION! %s\n", ex.what());
    }
    if (finished)
        End(p.v, p.line);
    finishing_ = false;
    SetCurrentSubmission(before);
    std::swap(submission_, p.submission);
    std::swap(ordinal_, p.ordinal);
    if (!finished) {
        // The import stopped there: the element read since never was.
        DropTexts(p.doneFrom);
        if (current_)
            current_->writing = 0;
        current_ = nullptr;
        keeping_ = false;
        failed_ = true;
        return false;
    }
    KeepWhileUnconfirmed();
    return true;
}

void ImportRun::KeepTexts()
{
    if (!keeping_) {
        KeepBackLogTexts(&kept_);
        keeping_ = true;
    }
}

void ImportRun::ReleaseTexts(std::uint64_t upTo)
{
    const std::size_t count = static_cast<std::size_t>(upTo - keptBase_);
    if (count == 0)
        return;
    WriteKeptBackLogTexts(std::string_view(kept_).substr(0, count));
    kept_.erase(0, count);
    keptBase_ = upTo;
}

void ImportRun::DropTexts(std::uint64_t from)
{
    if (from >= keptBase_ && from - keptBase_ < kept_.size())
        kept_.resize(static_cast<std::size_t>(from - keptBase_));
}

void ImportRun::KeepWhileUnconfirmed()
{
    const bool unconfirmed = pending_ || (current_ && current_->writing);
    ReleaseTexts(pending_ ? pending_->v.keptFrom : unconfirmed ? current_->keptFrom : TextsMark());
    keeping_ = unconfirmed;
    KeepBackLogTexts(unconfirmed ? &kept_ : nullptr);
}

void ImportRun::Abandon() noexcept
{
    try {
        if (pending_) {
            // Never recorded: a file moved into the project goes again.
            PlaceResult result = placing_.Wait(pending_->v.writing);
            std::error_code error;
            if (result.failure.step == FileWriteFailure::kNone)
                fs::remove(result.moved == 0 ? WidePath(pending_->add.dest) : WidePath(pending_->v.tempPath), error);
            pending_.reset();
        }
        current_ = nullptr;
        ReleaseTexts(TextsMark());
    } catch (const std::exception&) {
    }
    KeepBackLogTexts(nullptr);
    keeping_ = false;
}

ImportRun::~ImportRun() { Abandon(); }

}  // namespace

bool base64byte2File(const char* text, std::size_t length, const std::wstring& path, MD5* digest)
{
    return DecodeBase64ToFile(
        length, [text](std::uint64_t at, std::size_t, std::string&) { return text + at; }, path, digest,
        HasBase64Blank(text, length));
}

std::wstring makeImportPath(XMLElement* element, bool existing, const std::wstring& docName,
                            const std::wstring& subSequence, int code, const char* api, const char* solvent,
                            std::set<std::wstring>* made, const std::function<bool()>& beforeMaking,
                            std::wstring* failure)
{
    const tinyxml2::XMLNode* section = existing && element ? element->Parent() : element;
    std::wstring digit;
    if (const char* name = getNodeName(section))
        digit = makePrefix(name, element, code);
    else
        TraceText("getNodeName return NULL!\n");
    if (docName.empty()) {
        TraceText("Error! docName still empty!\n");
        return std::wstring();
    }
    std::wstring folder = AddTrailingSlash(_ProjectFolder);
    auto make = [&](const std::wstring& f) {
        if (made && made->count(f))
            return true;
        if (beforeMaking && !beforeMaking())
            return false;
        std::error_code error;
        fs::create_directory(WidePath(f), error);
        if (error) {
            TraceFormatW(L"Cannot create directory %s !\n", f.c_str());
            if (failure)
                *failure = L"папка «" + QuoteForMessage(f) + L"» не создана (" + GetSystemErrorText(error.value()) + L").";
            return false;
        }
        if (made)
            made->insert(f);
        return true;
    };
    if (!subSequence.empty())
        folder += AddTrailingSlash(subSequence);
    if (!make(folder))
        return std::wstring();
    if (!digit.empty()) {
        folder += digit + L"/";
        if (!make(folder))
            return std::wstring();
    }
    if (api || solvent) {
        folder += AddTrailingSlash(makeSubstanceFolder(api ? api : solvent, !api));
        if (!make(folder))
            return std::wstring();
    }
    return folder + docName;
}

void ImportReport::Remarks::Add(const std::wstring& name)
{
    ++count;
    if (names.size() < kImportRemarksShown)
        names.push_back(name);
}

void CollectBranchNames(const XMLElement* details, std::vector<ImportBranchName>& names)
{
    std::optional<std::string> operation;
    int code = 0;
    std::vector<std::string> ids;
    std::optional<std::string> docId;
    std::vector<std::pair<bool, std::string>> texts;
    for (const XMLElement* c = details ? details->FirstChildElement() : nullptr; c; c = c->NextSiblingElement()) {
        if (NameIs(c, "hcsdo:OperationAtribute")) {
            operation = ImportElementText(c);
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocCode")) {
            if (const char* value = ImportFirstChildValue(c))
                code = SafeAtoi(value);
        } else if (NameIs(c, "csdo:DocId")) {
            docId = ImportElementText(c);
        } else if (NameIs(c, "hcsdo:DrugAttributeEnumText")) {
            const char* kind = c->Attribute("AttributeKindName");
            const char* value = ImportFirstChildValue(c);
            if (!kind || !value)
                continue;
            if (std::strcmp(kind, "ModDocId") == 0)
                ids.insert(ids.begin(), value);
            else if (std::strcmp(kind, "API") == 0 || std::strcmp(kind, "SOLVENT") == 0)
                texts.emplace_back(std::strcmp(kind, "SOLVENT") == 0, value);
        }
    }
    if (!operation || (*operation != "replace" && *operation != "delete") || texts.empty())
        return;
    if (*operation == "delete")
        ids.clear();
    if (docId)
        ids.push_back(*docId);
    for (auto& [solvent, text] : texts)
        names.push_back({solvent, std::move(text), code, ids});
}

bool ImportDocuments(XMLElement* first, TreeViewOps* tree, const std::wstring& xmlFolder, const ImportBodies* bodies,
                     ImportReport* report)
{
    TraceText("ImportDocuments>>>>");
    if (!first) {
        TraceText("cur = NULL!\n");
        return false;
    }
    ImportRun run(tree, xmlFolder, bodies, report);
    // Each add checks its section for the same path through a set, not a walk of the section.
    AttachRun adds;
    // However the import ends, the digests still being taken are compared.
    struct Finishing {
        ImportRun& run;
        ~Finishing() { run.Finish(); }
    } finishing{run};
    // Branches renamed since the documents they hold came in take their new names first, whatever
    // order the file's elements come in.
    if (bodies) {
        run.RenameBranchesFirst(bodies->BranchNames());
    } else {
        std::vector<ImportBranchName> names;
        for (const XMLElement* e = first; e; e = e->NextSiblingElement())
            if (NameIs(e, kDocDetails))
                CollectBranchNames(e, names);
        run.RenameBranchesFirst(names);
    }
    // One document element at a time is parsed, into the same document.
    tinyxml2::XMLDocument scratch(true, tinyxml2::PRESERVE_WHITESPACE);
    for (XMLElement* e = first; e; e = e->NextSiblingElement()) {
        if (_break_background_thread)
            return run.Settle();
        if (!NameIs(e, kDocDetails)) {
            TraceText("Element is not hccdo:RegistrationDossierDocDetails!\n");
            continue;
        }
        run.Begin();
        ElementValues v;
        run.Reading(&v);
        XMLElement* const details = bodies ? bodies->Element(e, scratch) : e;
        if (!details || !details->FirstChildElement()) {
            TraceText("FirstChild is NULL!\n");
            return run.Stop(v, L"элемент документа пуст.");
        }
        const ImportRun::Read read = run.ReadChildren(details, v);
        if (read == ImportRun::Read::Stop)
            return false;
        if (read == ImportRun::Read::Done) {
            try {
                if (!run.Process(v))
                    return false;
            } catch (const std::exception& ex) {
                TraceFormat("EXCETION! %s\n", ex.what());
            }
        }
        // An element whose file is on its way into the project ends once it is there.
        if (run.Handed()) {
            run.HandedLine(getLineNumber(e));
            continue;
        }
        // Its decoded file is written before it goes, as it was when it was decoded.
        if (!run.Settle())
            return false;
        run.End(v, getLineNumber(e));
        run.Reading(nullptr);
    }
    return run.Settle();
}
