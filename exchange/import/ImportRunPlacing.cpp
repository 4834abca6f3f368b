// The import's placing of files: a decoded or copied file put into the project, the element
// whose file is on the placing lane settled, the texts kept back meanwhile; the project folder
// that an imported file goes to.
#include "exchange/import/ImportRun.h"

#include <cerrno>
#include <system_error>

#include "dossier/DossierModel.h"
#include "exchange/import/BodyDecoding.h"
#include "windowservices/WindowServices.h"

namespace importrun {

bool ImportRun::PlaceFromSource(const std::wstring& source, const std::wstring& dest, Placement& placement,
                                ElementValues& v)
{
    TraceText("srcFullPath.length() != 0\n");
    fs::path from = WidePath(source);
    // An archive made on Windows may name a file in other letter case than it was unpacked with.
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(from, missing)))
        if (const fs::path sole = SoleEntryIgnoringCase(from); !sole.empty()) {
            TraceFormatW(L"%s is taken for %s\n", PathToWide(sole).c_str(), source.c_str());
            from = sole;
        }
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
            if (e == EEXIST && replaceExisting) {
                // The found document's own file: the copy takes its place once the operation is set
                // (the decoded file it came from is gone by then).
                dropTemporary();
                placement.Pending(staging, to);
                return true;
            }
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
    return StopAs(v.shownAtBody, BodyReason(failure, v.tempPath));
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

}   // namespace importrun

using namespace importrun;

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
    const auto make = [&](const std::wstring& f) {
        if (made && made->count(f))
            return true;
        if (beforeMaking && !beforeMaking())
            return false;
        // A folder of the project that is a link to elsewhere leads outside: nothing is made
        // there, and the document is refused as lying outside the project.
        if (f != AddTrailingSlash(_ProjectFolder) && !IsInsideFolder(WidePath(f), WidePath(_ProjectFolder))) {
            TraceFormatW(L"%s leads outside the project, nothing is made there\n", f.c_str());
            return true;
        }
        std::error_code error;
        fs::create_directory(WidePath(f), error);
        if (error) {
            TraceFormatW(L"Cannot create directory %s !\n", f.c_str());
            if (failure)
                *failure =
                    L"папка «" + QuoteForMessage(f) + L"» не создана (" + GetSystemErrorText(error.value()) + L").";
            return false;
        }
        if (made)
            made->insert(f);
        return true;
    };
    // The project folder itself is made too when the file has no submission's folder.
    const std::vector<PlaceFolder> folders = DocumentFolders(folder, subSequence, digit, api, solvent);
    if ((folders.empty() || folders.front().step != PlaceStep::Submission) && !make(folder))
        return std::wstring();
    for (const PlaceFolder& f : folders) {
        if (!make(f.path))
            return std::wstring();
        folder = f.path;
    }
    return folder + docName;
}
