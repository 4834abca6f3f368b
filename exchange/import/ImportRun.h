#pragma once
// The import of one file's document elements, for the files that hold its parts: the constants
// and texts they share, a file put into the project, and the run that reads (ImportRunReading.cpp),
// applies (ImportRunOperations.cpp, its documents found by ImportTargets.h) and places
// (ImportRunPlacing.cpp) the elements, compares their digests (ImportRunDigests.cpp), stops
// (ImportRunStop.cpp) and tells the end report (ImportRunRemarks.cpp), walked by DocumentWalk.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/Attach.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "exchange/DocumentPlace.h"
#include "exchange/import/BodyDecoding.h"
#include "exchange/import/DecodeWorkers.h"
#include "exchange/import/DigestLane.h"
#include "exchange/import/Import.h"
#include "exchange/import/ImportElement.h"
#include "exchange/import/ImportFiles.h"
#include "exchange/import/ImportIndex.h"
#include "exchange/import/ImportReader.h"
#include "exchange/import/ImportTargets.h"
#include "exchange/import/PlacingLane.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

namespace importrun {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;
namespace fs = std::filesystem;

inline bool NameIs(const XMLElement* e, const char* name) { return e->Name() && std::strcmp(e->Name(), name) == 0; }

inline std::wstring Widen(const std::string& utf8) { return Utf8ToWide(utf8); }

constexpr const wchar_t* kBodyReason =
    L"содержимое файла (hcsdo:DocCopyBinaryText) не является текстом base64 или не записано во временную папку.";

// Why a body did not reach its file in the temporary folder: text that is no base64, or the
// folder and the system's reason (a full disk).
inline std::wstring BodyReason(const FileWriteFailure& failure, const std::wstring& file)
{
    if (failure.step == FileWriteFailure::kDecode || failure.step == FileWriteFailure::kNone || failure.error == 0)
        return kBodyReason;
    return L"содержимое файла (hcsdo:DocCopyBinaryText) не записано во временную папку «" +
           QuoteForMessage(PathToWide(WidePath(file).parent_path())) + L"» (" + GetSystemErrorText(failure.error) +
           L").";
}

inline std::wstring UnsafeSourceReason(const std::wstring& text)
{
    return L"путь к файлу документа «" + QuoteForMessage(text) + L"» ведёт за пределы папки XML файла.";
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
    // The file created already is no more than the staging of dest's new bytes.
    void Staged(const fs::path& staging, const fs::path& dest)
    {
        created_.clear();
        Pending(staging, dest);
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
        : tree_(tree),
          xmlFolder_(xmlFolder),
          bodies_(bodies),
          report_(report),
          index_(tree),
          targets_(tree, index_, bodies ? &bodies->NamedIds() : nullptr)
    {
    }

    enum class Read { Done, Stop, Cancelled };
    // What became of a step of an element: it goes on, the element ends (left out, the import goes
    // on), or the import stops.
    enum class Step { Go, Skip, Stop };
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
    // False, the import stopped, once the digest lane has failed: told as a body that could not be
    // written, at the first document whose digest is lost.
    bool DigestsTaken();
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
    bool Add(ElementValues& v, HTREEITEM parent);
    // What the file itself must give an add: a file, a code, a name with a type.
    bool Addable(const ElementValues& v);
    // The item that receives the add (a section, a branch, or the document a replacement
    // replaces); a replacement that comes in as new says why in v.addedAsNew.
    Step FindTarget(ElementValues& v, HTREEITEM parent, int& code, HTREEITEM& target, bool& existing);
    // The file goes to its place: now, or on the lane while the next element is read.
    bool Place(ElementValues& v, AddPlace add);
    // The element is left out, or applied otherwise than it says: named in the end report, in
    // full in the log. True: the import goes on.
    bool LeaveOut(const ElementValues& v, int code, const std::wstring& why);
    void NoteRename(bool solvent, const std::wstring& before, const std::string& after, const std::wstring& document,
                    const std::wstring& submission);
    // The withdrawn record of a document the dossier lacks, in the section found for it.
    Step RecordWithdrawal(ElementValues& v, HTREEITEM target, XMLElement* element, int code);
    // Another document's file (or a folder, or a file no document lists) at dest: dest becomes a
    // numbered folder's place beside it. The same document imported again is left to AddDoc.
    void AvoidTakenPlace(const ElementValues& v, bool existing, bool ownFile, std::wstring& dest, bool& destFree);
    // The document at dest's place (Latin letter case folded) that section held before this import,
    // neither withdrawn nor listed so by an earlier submission: the user's own, which the add mode
    // decides about; null when none.
    XMLElement* HeldAtPlace(XMLElement* section, const std::wstring& dest) const;
    // The substances and solvents whose records the element's texts did not find: the branch that
    // holds the document it replaces or withdraws takes the name, else a record is made.
    bool ResolvePending(ElementValues& v);
    // The record whose branch holds a document with one of ids (in order) and this code; 0: none.
    std::int32_t BranchHolding(const std::vector<const std::string*>& ids, int code, bool solvent);
    // The branches that the file's replacements and withdrawals name by a text no record has, and
    // that hold the documents they name, take the sender's names before any element is applied.
    void RenameBranches(const std::vector<ImportBranchName>& names);
    void Counted()
    {
        if (report_)
            ++report_->imported;
    }
    bool Withdraw(ElementValues& v, HTREEITEM parent);
    bool PlaceFromSource(const std::wstring& source, const std::wstring& dest, Placement& placement, ElementValues& v);
    // replaceExisting: a file already at dest is replaced once the dossier has taken the document.
    // destFree: nothing was at dest when it was checked; placed: the file is there already.
    bool PlaceFromTemporary(const std::wstring& temp, const std::wstring& dest, Placement& placement,
                            bool replaceExisting, ElementValues& v, bool destFree, bool placed);
    // Whether dest lies inside the project folder, links followed; free: nothing was at dest
    // when it was looked at.
    bool InsideProject(const std::wstring& dest, bool free);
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
    ImportTargets targets_;
    DistinctPlaces places_;
    std::set<const XMLElement*> placedHere_;   // documents whose file this import put in place
    std::set<int> emptySubmissions_;           // records made for numbers that no element of the file has
    std::set<std::wstring> madeFolders_;       // made (or found) by this import
    std::set<std::wstring> insideFolders_;     // found inside the project, links followed
    bool tempAcrossDevices_ = false;           // decoded files cannot be moved into the project
    DecodeWorkers decoders_;                   // before the lane, which gives their buffers back
    DigestLane digests_{&decoders_};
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
    bool failed_ = false;      // a decoded file could not be written: the import stopped
    bool finishing_ = false;   // the lane's element is being finished: nothing else is settled
    std::string kept_;
    std::uint64_t keptBase_ = 0;
    bool keeping_ = false;
};

inline std::wstring Shown(const ElementValues& v, std::size_t ordinal)
{
    if (!v.shownName.empty())
        return L"Документ «" + QuoteForMessage(v.shownName) + L"»";
    if (v.docId)
        return L"Документ с DocId «" + QuoteForMessage(*v.docId) + L"»";
    return L"Документ № " + std::to_wstring(ordinal);
}

}   // namespace importrun
