// Loading and saving the binary project file: header, records, submissions and the dossier XML.
#include "dossier/ProjectFile.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include <tinyxml2.h>

#include "dossier/AttachRun.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "platform/ProjectLock.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "windowservices/BackgroundJobs.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "preview/PreviewCache.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WrittenFolders.h"
#include "platform/ProjectLock.h"
#include "platform/RunOwnership.h"
#include "platform/WriteAll.h"

// The records are written as they lie in memory, and the file is little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr char kPrefix[8] = {'p', 'r', 'j', 'r', 'e', 'g', 'd', '\0'};
constexpr std::uint64_t kVersion = 1;
constexpr std::uint64_t kSubversion = 3;
constexpr std::uint64_t kMaxSubmissions = 100;

// Ranges of the stored indexes into the text tables of the dialogs and the export.
constexpr int kRegistrationKinds = 2;
constexpr int kCountries = 5;
constexpr int kOtherStates = 2;
constexpr int kSubmissionStatuses = 4;

const wchar_t* const kCannotLoad = L"Проект не может быть загружен.";
const wchar_t* const kCannotSave = L"Проект не может быть сохранен.";
const wchar_t* const kChangedOnDisk =
    L"Файл проекта изменился на диске после того, как программа его прочитала или сохранила "
    L"(возможно, его сохранил другой экземпляр программы).\nЕсли сохранить проект сейчас, эти изменения будут потеряны.\n"
    L"Сохранить проект поверх файла?";
const wchar_t* const kBoxWrongFormat = L"Неверный формат файла проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxWrongVersion =
    L"Эта версия файла проекта несовместима с данной версией программы!\nПроект не может быть загружен.";
const wchar_t* const kBoxNewerSubversion =
    L"Файл проекта был создан на более поздней версии программы. Попробуйте установить более свежую версию "
    L"программы.\nПроект не может быть загружен.";
const wchar_t* const kBoxShortDocInfo_1_0 = L"Ошибка при чтении заголовка документа!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortDocInfo = L"Ошибка при чтении проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortFileCount = L"Ошибка при чтении данных проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxBadSubstanceCount =
    L"Ошибка при чтении проекта, некорректное число фарм.субстанций!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortSubstance = L"Ошибка при чтении фарм.субстанции!\nПроект не может быть загружен.";
const wchar_t* const kBoxBadSolventCount =
    L"Ошибка при чтении проекта, некорректное число растворителей!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortSolvent = L"Ошибка при чтении растворителя!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortCurrent =
    L"Ошибка при чтении проекта, невозможно прочитать номер текущей подачи!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortSubmissionCount =
    L"Ошибка при чтении проекта, невозможно прочитать число подач!\nПроект не может быть загружен.";
const wchar_t* const kBoxBadSubmissionCount =
    L"Ошибка при чтении проекта, некорректное число подач!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortSubmission = L"Ошибка при чтении подачи!\nПроект не может быть загружен.";
const wchar_t* const kBoxNoDossier = L"Ошибка при чтении размера данных проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxShortDossier = L"Ошибка при файла проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxBadDossier = L"Ошибка интерпретации данных проекта!\nПроект не может быть загружен.";
const wchar_t* const kBoxDossierFailed = L"Ошибка при чтении данных проекта!\nПроект не может быть загружен.";

// A failed step of a load: its box (null: none) and its log line.
struct LoadFailure {
    const wchar_t* box;
    std::string log;
};

[[noreturn]] void FailLoad(const wchar_t* box) { throw LoadFailure{box, WideToUtf8(box) + "\n"}; }

std::wstring SystemMessage(int code)
{
    try {
        return GetSystemErrorText(code);
    } catch (const std::exception&) {
        return StrFormatW(L"error %d", code);
    }
}

// Reads exactly size bytes; false on a short read or an error.
bool ReadAll(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The open project file with what is left of it to read.
class ProjectReader {
public:
    ProjectReader(int fd, std::uint64_t size) : fd_(fd), left_(size) {}
    std::uint64_t left() const { return left_; }

    template <typename T>
    bool Read(T& value)
    {
        return ReadBytes(&value, sizeof value);
    }
    bool ReadBytes(void* buffer, std::size_t size)
    {
        if (size > left_ || !ReadAll(fd_, buffer, size))
            return false;
        left_ -= size;
        return true;
    }
    // Whether count records of recordSize bytes lie within the file.
    bool Holds(std::uint64_t count, std::size_t recordSize) const { return count <= left_ / recordSize; }

private:
    int fd_;
    std::uint64_t left_;
};

// A text field of a record from a file ends inside its capacity.
template <typename Ch, std::size_t N>
void Terminate(Ch (&field)[N])
{
    field[N - 1] = 0;
}

void TerminateFields(TNewDoc& d)
{
    Terminate(d.Applicant);
    Terminate(d.CaseNumber);
    Terminate(d.CaseDate);
    Terminate(d.NameTM);
    Terminate(d.CertNumber);
    Terminate(d.CertDate);
    Terminate(d.EDocDateTime);
    Terminate(d.EDocId);
    Terminate(d.ApplicationId);
}

void TerminateFields(TSubstantion& s)
{
    Terminate(s.Name);
    Terminate(s.Producer);
}

void TerminateFields(TSubmission& s)
{
    Terminate(s.CaseNumber);
    Terminate(s.SubmissionDate);
    Terminate(s.DecisionDate);
    Terminate(s.Description);
    Terminate(s.DecisionNumber);
}

// Stored indexes that later pick a text out of a table: out of range becomes 0.
// The submission type and the reference state stay as stored: an unknown type is
// shown as such and an unknown reference state is left out of the export.
void CheckIndex(std::int32_t& value, int count, const char* what)
{
    if (value < 0 || value >= count) {
        TraceFormat("WARNING! %s out of range (%d), set to 0\n", what, static_cast<int>(value));
        value = 0;
    }
}

void ReadSubstances(ProjectReader& in, std::int32_t count, std::vector<SubstanceEntry>& list, const wchar_t* shortBox)
{
    if (!in.Holds(static_cast<std::uint64_t>(count), sizeof(TSubstantion)))
        FailLoad(shortBox);
    list.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        SubstanceEntry entry;
        if (!in.Read(entry.rec))
            FailLoad(shortBox);
        TerminateFields(entry.rec);
        entry.rec.item2_3_S_slot = 0;
        entry.rec.item3_2_S_slot = 0;
        list.push_back(entry);
    }
}

// One step of a load's or a save's own bookkeeping (boxes, status bar, views):
// whatever it throws is logged, never passed on, and the next step still runs.
template <typename Step>
void Guarded(Step&& step) noexcept
{
    try {
        step();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
}

// The box that refuses a project another instance holds; ending: the load's or the save's
// "Проект не может быть …".
std::wstring ProjectHeldText(const ProjectHolder& holder, const wchar_t* ending)
{
    const std::wstring unknown = L"неизвестно";
    return L"Проект уже открыт в другом экземпляре программы.\nПользователь: " +
           (holder.user.empty() ? unknown : Utf8ToWide(holder.user)) + L"\nКомпьютер: " +
           (holder.host.empty() ? unknown : Utf8ToWide(holder.host)) + L"\nПроцесс: " +
           (holder.pid > 0 ? std::to_wstring(holder.pid) : unknown) + L"\n" + ending;
}

// Takes the project's lock for a load or a save; false, with the box shown, when the project is
// not to be touched: another instance holds it, or something that is no file has the lock's name.
bool TakeLockOrRefuse(const std::filesystem::path& project, const wchar_t* ending)
{
    const ProjectLockAttempt lock = TakeProjectLock(project);
    switch (lock.result) {
    case ProjectLockResult::Taken:
        if (lock.tookOver)
            TraceFormat("The lock of %s left by %s on %s, process %lld, that ended is taken over\n", project.c_str(),
                        lock.holder.user.c_str(), lock.holder.host.c_str(), lock.holder.pid);
        if (lock.unwritten)
            TraceFormat("WARNING! cannot write the project's lock %s\n", lock.lockPath.c_str());
        return true;
    case ProjectLockResult::HeldByOther:
        TraceFormat("The project is held by %s on %s, process %lld\n", lock.holder.user.c_str(),
                    lock.holder.host.c_str(), lock.holder.pid);
        Guarded([&] { AppMessageBox(ProjectHeldText(lock.holder, ending), MB_ICONERROR, false); });
        TraceText("ERROR! the project is held by another instance\n");
        return false;
    case ProjectLockResult::InTheWay:
        TraceFormat("ERROR! the project's lock %s is no plain file\n", lock.lockPath.c_str());
        Guarded([&] {
            AppMessageBox(L"На месте файла блокировки проекта находится не файл (ссылка, папка или другой "
                          L"объект):\n" +
                              PathToWide(lock.lockPath) +
                              L"\nБез этого файла проект может оказаться открыт в двух экземплярах программы. "
                              L"Удалите или переименуйте его и повторите.\n" +
                              ending,
                          MB_ICONERROR, false);
        });
        return false;
    case ProjectLockResult::NotLockable:
        TraceFormat("WARNING! no lock file for the project %s: %s\n", lock.lockPath.c_str(),
                    lock.error ? std::strerror(lock.error) : "the system takes no lock there");
        return true;
    }
    return true;
}

// The end of a failed load: nothing of the half-read project stays reachable.
void EndFailedLoad() noexcept
{
    Guarded(DiscardProject);
    Guarded(ReleaseProjectLock);
    Guarded(ForgetProjectFile);
    Guarded(ShowFilesCount);
    Guarded([] { SetStatusText(SB_PART_STATE, kStateError); });
    Guarded(ProgressEnd);
}

// The descriptor of the project file, closed however the load ends.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads the whole file into the project state; throws LoadFailure on a failed step.
void ReadProjectFile(ProjectReader& in)
{
    ProjectFileHeader header{};
    if (!in.Read(header))
        throw LoadFailure{nullptr, "Cannot read header!\n"};
    if (std::memcmp(header.prefix, kPrefix, sizeof kPrefix) != 0)
        FailLoad(kBoxWrongFormat);
    if (header.version != kVersion)
        FailLoad(kBoxWrongVersion);
    const auto subversion = static_cast<std::int32_t>(static_cast<std::uint32_t>(header.subversion));
    if (subversion > static_cast<std::int32_t>(kSubversion))
        FailLoad(kBoxNewerSubversion);

    std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
    if (subversion == 0) {
        TNewDoc_1_0 old{};
        if (!in.Read(old))
            FailLoad(kBoxShortDocInfo_1_0);
        CopyTNewCol_1_0(old, _newDocInfo);   // reads each text no further than its field
        _newDocInfo.nSolvents = 0;
    } else if (!in.Read(_newDocInfo)) {
        FailLoad(kBoxShortDocInfo);
    }
    TerminateFields(_newDocInfo);
    CheckIndex(_newDocInfo.RegistrationKind, kRegistrationKinds, "RegistrationKind");
    CheckIndex(_newDocInfo.OtherStates, kOtherStates, "OtherStates");

    _NFiles = -1;
    if (subversion == 3) {
        std::int32_t files = 0;
        if (!in.Read(files))
            FailLoad(kBoxShortFileCount);
        _NFiles = files;
    }

    if (_newDocInfo.nSubstantions < 1)
        FailLoad(kBoxBadSubstanceCount);
    ReadSubstances(in, _newDocInfo.nSubstantions, _Substantion, kBoxShortSubstance);
    if (_newDocInfo.nSolvents < 0)
        FailLoad(kBoxBadSolventCount);
    ReadSubstances(in, _newDocInfo.nSolvents, _Solvent, kBoxShortSolvent);

    std::int32_t current = 0;
    if (!in.Read(current))
        FailLoad(kBoxShortCurrent);
    SetCurrentSubmission(current);

    std::uint64_t count = 0;
    if (!in.Read(count))
        FailLoad(kBoxShortSubmissionCount);
    // A dossier has at least its initial submission; the current one must exist.
    if (count > kMaxSubmissions || count == 0)
        FailLoad(kBoxBadSubmissionCount);
    if (!in.Holds(count, sizeof(TSubmission)))
        FailLoad(kBoxShortSubmission);
    _Submissions.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        TSubmission rec;
        InitSubmission(rec);
        if (!in.Read(rec))
            FailLoad(kBoxShortSubmission);
        TerminateFields(rec);
        CheckIndex(rec.Status, kSubmissionStatuses, "submission Status");
        CheckIndex(rec.Country, kCountries, "submission Country");
        _Submissions.push_back(rec);
    }
    if (current < 0 || static_cast<std::uint64_t>(current) >= count) {
        const int last = static_cast<int>(count) - 1;
        TraceFormat("WARNING! current submission %d out of range, the last one (%d) is taken\n",
                    static_cast<int>(current), last);
        SetCurrentSubmission(last);
    }

    if (subversion <= 1)
        CorrectDateTime(_newDocInfo.EDocDateTime);

    if (in.left() < 1)
        FailLoad(kBoxNoDossier);
    try {
        // Read straight into memory that is not cleared first: the file fills every byte of it.
        const std::size_t xmlSize = static_cast<std::size_t>(in.left());
        std::unique_ptr<char[]> xml(new char[xmlSize]);
        if (!in.ReadBytes(xml.get(), xmlSize))
            FailLoad(kBoxShortDossier);
        ForgetSectionPaths();
        if (_ProjectXML.Parse(xml.get(), xmlSize) != tinyxml2::XML_SUCCESS) {
            const char* error = _ProjectXML.ErrorStr();
            throw LoadFailure{kBoxBadDossier, StrFormat("ERROR! %s\n", error ? error : "")};
        }
        // Everything after this point walks the model from its root.
        const tinyxml2::XMLElement* root = _ProjectXML.RootElement();
        if (!IsTag(root, kTagRoot))
            throw LoadFailure{kBoxBadDossier, "ERROR! the dossier has no root element\n"};
        xml.reset();

        // The stored count is a copy: the model itself is what counts.
        const int stored = _NFiles;
        _NFiles = CountProjectFiles();
        if (stored >= 0 && stored != _NFiles)
            TraceFormat("WARNING! the stored file count %d differs from the dossier's %d\n", stored, _NFiles);
        ShowFilesCount();
        rebuild_Tree(L"Чтение проекта...");
        RebuildSubmissionTree();
    } catch (const std::exception& e) {
        throw LoadFailure{kBoxDossierFailed, StrFormat("EXCETION! %s\n", e.what())};
    }
}

// The temporary file of a save: removed unless it has replaced the project file.
struct TempFile {
    std::string path;
    int fd = -1;
    // Held as this run's own until it has its final name.
    OwnedMark mark;
    bool committed = false;
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!committed && !path.empty())
            ::unlink(path.c_str());
    }
};

// A failed save: the log line and the system error for the box.
struct SaveFailure {
    std::string log;
    int error;
};

[[noreturn]] void FailSave(const char* log) { throw SaveFailure{log, errno}; }

std::string SaveBoxText(int error) { return "Cannot save file\n" + WideToUtf8(SystemMessage(error)); }

// A stored count against the length of its list; a mismatch is shown in a box.
bool CountMatches(std::int32_t stored, std::size_t actual, const wchar_t* format)
{
    if (stored >= 0 && static_cast<std::size_t>(stored) == actual)
        return true;
    wchar_t text[256];
    FormatDialect(text, 256, format, static_cast<int>(stored), static_cast<std::ptrdiff_t>(actual));
    AppMessageBox(text, MB_ICONERROR, false);
    return false;
}

// A file that the loader would refuse is never written: the project is reported
// instead and the previous file stays as it is.
bool LoaderWouldTake()
{
    std::wstring problem;
    if (_Substantion.empty())
        problem = L"Проблемы с проектом. В проекте нет ни одной фарм.субстанции.";
    else if (_Submissions.empty())
        problem = L"Проблемы с проектом. В проекте нет ни одной подачи.";
    else if (_Submissions.size() > kMaxSubmissions)
        problem = StrFormatW(L"Проблемы с проектом. Число подач (%zd) больше %d.",
                             static_cast<std::ptrdiff_t>(_Submissions.size()), static_cast<int>(kMaxSubmissions));
    else if (!IsTag(_ProjectXML.RootElement(), kTagRoot))
        problem = L"Проблемы с проектом. В проекте нет досье.";
    if (problem.empty())
        return true;
    problem += L"\nПроект не может быть сохранен.";
    TraceText((WideToUtf8(problem) + "\n").c_str());
    AppMessageBox(problem, MB_ICONERROR, false);
    return false;
}

bool CountsMatch()
{
    return CountMatches(
               _newDocInfo.nSubstantions, _Substantion.size(),
               L"Проблемы с проектом. Число субстанций в сойствах проекта (%d) не совпадает с фактическим (%zd)") &&
           CountMatches(
               _newDocInfo.nSolvents, _Solvent.size(),
               L"Проблемы с проектом. Число растворителей в сойствах проекта (%d) не совпадает с фактическим (%zd)");
}

// Writes the whole project into a new file beside the target and puts it in the
// target's place only when every byte is on disk: a failed save keeps the old file.
void WriteProjectFile(const std::filesystem::path& requested)
{
    std::filesystem::path target = requested;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec))
        target = std::filesystem::weakly_canonical(target, ec);
    if (ec)
        target = requested;

    struct stat old {};
    const bool hadOld = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Replacing the file would pass over its permissions: a file that could not be
    // opened for writing is not saved into.
    if (hadOld && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw SaveFailure{"", errno};

    TempFile tmp;
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    // What a dead save of this file left beside it goes first.
    RemoveDeadTemporariesBeside(target, "velmora-project");
    tmp.path = (folder / (HiddenTemporaryPrefix(target, "velmora-project") + "XXXXXX")).string();
    {
        const MakingOwn making;
        tmp.fd = ::mkstemp(tmp.path.data());
        if (tmp.fd < 0) {
            const int error = errno;
            tmp.path.clear();
            throw SaveFailure{"", error};
        }
        tmp.mark.Adopt(::dup(tmp.fd));
    }
    const mode_t mode = hadOld ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (::fchmod(tmp.fd, mode) != 0)
        throw SaveFailure{"", errno};
    if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)!::fchown(tmp.fd, old.st_uid, old.st_gid);   // best effort: only the owner may give it away

    ProjectFileHeader header{};
    std::memcpy(header.prefix, kPrefix, sizeof kPrefix);
    header.version = kVersion;
    header.subversion = kSubversion;
    if (WriteAll(tmp.fd, &header, sizeof header) != 0)
        FailSave("fwrite return wrong size!\n");
    if (WriteAll(tmp.fd, &_newDocInfo, sizeof _newDocInfo) != 0)
        FailSave("fwrite _newDocInfo return wrong size!\n");
    const std::int32_t files = _NFiles;
    if (WriteAll(tmp.fd, &files, sizeof files) != 0)
        FailSave("fwrite _NFiles return wrong size!\n");
    for (const SubstanceEntry& s : _Substantion)
        if (WriteAll(tmp.fd, &s.rec, sizeof s.rec) != 0)
            FailSave("fwrite substantion return wrong size!\n");
    for (const SubstanceEntry& s : _Solvent)
        if (WriteAll(tmp.fd, &s.rec, sizeof s.rec) != 0)
            FailSave("fwrite solvent substantion return wrong size!\n");
    const std::int32_t current = _curSubSequenceInt;
    if (WriteAll(tmp.fd, &current, sizeof current) != 0)
        FailSave("fwrite _curSubSequenceInt return wrong size!\n");
    const std::uint64_t count = _Submissions.size();
    if (WriteAll(tmp.fd, &count, sizeof count) != 0)
        FailSave("fwrite submission count return wrong size!\n");
    for (const TSubmission& s : _Submissions)
        if (WriteAll(tmp.fd, &s, sizeof s) != 0)
            FailSave("fwrite submission return wrong size!\n");

    tinyxml2::XMLPrinter printer(nullptr, true);
    _ProjectXML.Print(&printer);
    const int printed = printer.CStrSize() - 1;   // without the terminating zero
    if (printed < 1) {
        errno = EINVAL;
        FailSave("ERROR! the dossier is empty\n");
    }
    if (WriteAll(tmp.fd, printer.CStr(), static_cast<std::size_t>(printed)) != 0)
        FailSave("fwrite dossier XML return wrong size!\n");
    if (::fsync(tmp.fd) != 0)
        FailSave("fflush return error!\n");
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0)
        FailSave("fclose return error!\n");
    HalfDone("save");
    if (::rename(tmp.path.c_str(), target.c_str()) != 0)
        FailSave("rename of the saved project file failed!\n");
    tmp.committed = true;

    // The new name must survive a crash too.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool SaveProjectFile()
{
    if (!_ProjectCreated) {
        TraceText("Project is not yet created!\n");
        return false;
    }
    if (_ProjectPath.empty()) {
        TraceText("_ProjectPath=\"\"\n");
        return false;
    }
    if (_ProjectSaved == 1)
        TraceText("WARNING! _ProjectSaved = 1\n");

    // The project goes first in the recent-projects list, saved or not.
    AddProjectToRecently(_ProjectPath);

    // The counts are checked before anything is opened: a project that disagrees
    // with itself never touches its previous file.
    if (!CountsMatch() || !LoaderWouldTake())
        return false;

    // One writer: a file another running instance holds is not written; one that changed on
    // disk since this instance read or wrote it is written over only when the user says so.
    const std::filesystem::path target = WidePath(_ProjectPath);
    // A lock taken for this save only (a new name) is given back when the save fails.
    struct NewLock {
        bool taken = false;
        ~NewLock()
        {
            if (taken)
                ReleaseProjectLock();
        }
    } newLock;
    // On record before its lock or its temporary lands there: a save under a new name that is
    // killed leaves no file that a later load or save would sweep beside.
    RememberWrittenFolder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
    newLock.taken = !HoldsProjectLock(target);
    if (!TakeLockOrRefuse(target, kCannotSave)) {
        newLock.taken = false;
        TraceText("ERROR! the project file is not saved\n");
        return false;
    }
    if (ProjectFileChangedOnDisk(target)) {
        int answer = IDNO;
        Guarded([&] { answer = AppMessageBox(kChangedOnDisk, MB_YESNO | MB_ICONWARNING, false); });
        if (answer != IDYES) {
            TraceText("WARNING! the project file changed on disk, not saved\n");
            return false;
        }
    }

    // Elements added since the last rebuild have no line number yet: numbered now, a saved
    // project is the same whether or not it was loaded in between.
    SetLineNumbers(_ProjectXML);
    try {
        WriteProjectFile(target);
    } catch (const SaveFailure& failure) {
        const std::string text = SaveBoxText(failure.error);
        TraceText(failure.log.empty() ? text.c_str() : failure.log.c_str());
        Guarded([&] { ShowMessageBox(Utf8ToWide(text), L"Ошибка", MB_ICONERROR, false); });
        return false;
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
        return false;
    }
    RememberProjectFile(target);
    newLock.taken = false;
    _ProjectSaved = 1;
    Guarded([] { SetStatusText(SB_PART_STATE, kStateSaved); });
    return true;
}

bool LoadProjectFile()
{
    TraceText("LoadProject>>>>>>>\n");
    if (_ProjectPath.empty() || _ProjectFolder.empty()) {
        Guarded([] {
            AppMessageBox(L"Строка пути проекта пуста!\nНевозможно открыть проект!", MB_ICONINFORMATION, false);
        });
        TraceText("_ProjectPath=\"\"\n");
        return false;
    }

    // A file that cannot be opened leaves the open project in memory, as never stored.
    FileDescriptor file;
    std::uint64_t size = 0;
    try {
        // Non-blocking: a pipe in the project's place must not hang the window.
        file.fd = ::open(WidePath(_ProjectPath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int error = errno;
        struct stat st {};
        if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(file.fd);
            file.fd = -1;
            error = EISDIR;
        }
        if (file.fd < 0) {
            const std::string text = "Cannot load file\n" + WideToUtf8(SystemMessage(error));
            Guarded([&] { ShowMessageBox(Utf8ToWide(text), L"Error", MB_ICONERROR, false); });
            TraceText(text.c_str());
            _ProjectSaved = -1;
            Guarded([] { SetStatusText(SB_PART_STATE, kStateError); });
            return false;
        }
        size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
        _ProjectSaved = -1;
        Guarded([] { SetStatusText(SB_PART_STATE, kStateError); });
        return false;
    }

    // Another running instance has the project open: refused before anything is discarded.
    {
        if (!TakeLockOrRefuse(WidePath(_ProjectPath), kCannotLoad)) {
            _ProjectSaved = -1;
            Guarded([] { SetStatusText(SB_PART_STATE, kStateError); });
            return false;
        }
        // What a save of this project killed on the way left beside it.
        RemoveDeadTemporariesBeside(WidePath(_ProjectPath), "velmora-project");
    }

    // No job runs during a load (the commands that start one are disabled), so a
    // cancel request left over from the last job must not cut the count and the
    // numbering of this load short.
    if (!_background_thread_active)
        _break_background_thread = false;

    bool ok = false;
    try {
        DiscardProject();
        SetStatusText(SB_PART_STATE, kStateLoading);
        ShowFilesCount();
        ProjectReader in(file.fd, size);
        ReadProjectFile(in);
        ok = true;
    } catch (const LoadFailure& failure) {
        if (failure.box)
            Guarded([&] { AppMessageBox(failure.box, MB_ICONERROR, false); });
        TraceText(failure.log.c_str());
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
    ::close(file.fd);
    file.fd = -1;

    if (!ok) {
        EndFailedLoad();
        return false;
    }

    RememberProjectFile(WidePath(_ProjectPath));
    COMMFC_SweepCache(_ProjectFolder);
    // What an import killed while placing a file left among the documents.
    RemoveDeadTaggedFilesBelow(WidePath(_ProjectFolder), kImportStagingPrefix, ".cache");
    AddProjectToRecently(_ProjectPath);
    SetMainWindowTitle(_AppTitle + L"  " + _ProjectPath);
    _ProjectCreated = true;
    ProgressEnd();
    ScrollDossierTreeTop();
    EnableControls(true);
    _ProjectSaved = 1;
    SetStatusText(SB_PART_STATE, kStateLoaded);
    return true;
}

}   // namespace

// Neither a save nor a load lets an exception out: one that escapes is logged and
// ends the operation as a failure (a load then leaves no project open).
bool SaveProject()
{
    try {
        return SaveProjectFile();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
    return false;
}

bool LoadProject()
{
    try {
        return LoadProjectFile();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
    EndFailedLoad();
    return false;
}
