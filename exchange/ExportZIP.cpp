// The ZIP export: the command, the job, the folder tree of the exported files and the packing.
#include "exchange/ExportZIP.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dossier/DossierModel.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/SubstanceBranches.h"
#include "exchange/ExportFailure.h"
#include "exchange/ExportFileDialog.h"
#include "exchange/ExportOutput.h"
#include "exchange/ReplacingFile.h"
#include "platform/RunOwnership.h"
#include "exchange/ExportXML.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;

namespace {

constexpr const wchar_t* kBoxCannotExport = L"Не могу экспортировать файл во временную папку!";
constexpr const wchar_t* kBoxCannotCopyToFolder = L"Не могу скопировать файл во временную папку!";
constexpr const wchar_t* kBoxCannotCopy = L"Не могу скопировать файл для экспорта!";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Creates one folder; an existing folder counts as made. 0 or the error.
int MakeFolder(const std::wstring& folder)
{
    const std::string name = WideToUtf8(folder);
    if (::mkdir(name.c_str(), 0777) == 0)
        return 0;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(name.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return error;
}

bool Exists(const std::wstring& path)
{
    struct stat st {};
    return ::lstat(WideToUtf8(path).c_str(), &st) == 0;
}

// The bytes of source at dest, by a second name for the same file where the file system
// allows it, else by a copy; the pieces handed on for the digest are the bytes that dest then
// holds. 0 or the error of the placing.
int PlaceBytes(const DocumentSource& source, const std::string& dest, const PlacedPieces& pieces)
{
    // The very file that was opened and checked, not whatever its name names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(source.fd());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        source.Read(pieces.piece, pieces.release, pieces.take);
        return 0;
    }
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0)
        return errno;
    int error = 0;
    try {
        source.Read(pieces.piece, pieces.release, [&](unsigned char* piece, std::size_t size, bool last) {
            const unsigned char* bytes = piece;
            for (std::size_t n = size; n > 0 && error == 0;) {
                const ssize_t w = ::write(out, bytes, n);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    error = errno;
                    break;
                }
                bytes += w;
                n -= static_cast<std::size_t>(w);
            }
            pieces.take(piece, size, last);
        });
    } catch (...) {
        ::close(out);
        throw;
    }
    // The archive records each file's time: a copy carries the source's (and its mode), as a
    // second name for the source would, so the archive does not depend on how the file got there.
    struct stat st {};
    if (error == 0 && ::fstat(source.fd(), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
            error = errno;
    }
    if (::close(out) != 0 && error == 0)
        error = errno;
    return error;
}

int CancelRequested(zip_t*, void*)
{
    HalfDone("zip");
    return _break_background_thread ? 1 : 0;
}

// The work folder goes when the export ends, however it ends.
struct WorkFolderRemoval {
    std::wstring folder;
    ~WorkFolderRemoval()
    {
        if (folder.size() < 2)
            return;
        std::error_code ec;
        std::filesystem::remove_all(WidePath(folder), ec);
        if (ec)
            TraceFormat("Cannot remove the work folder %S: %s\n", folder.c_str(), ec.message().c_str());
    }
};

// The system's error code behind a library error, 0 when it is none of the system's.
int SystemErrorOf(zip_error_t* error)
{
    return error && zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
}

}   // namespace

bool IsSafeFolderName(const std::string& utf8)
{
    return IsSafeRelativePath(utf8) && utf8.find_first_of("/\\") == std::string::npos;
}

std::wstring makePrefix(const char* text, const XMLElement* element, int code)
{
    TraceFormatW(L"Current name is %S\n", text ? text : "");
    std::wstring result;
    if (text && IsDigit(text[0]))
        return std::wstring(1, static_cast<wchar_t>(text[0]));
    const tinyxml2::XMLNode* parent = element ? element->Parent() : nullptr;
    if (!parent) {
        TraceText("parent is NULL!\n");
        return result;
    }
    const char* name = nullptr;
    if (const XMLElement* e = parent->ToElement())
        name = e->Attribute(kAttrName);
    else
        TraceText("getNodeName elem is NULL!\n");
    if (code != 0)
        TraceFormat("Parent name = %s, curCode = %d", name ? name : "", code);
    if (!name)
        TraceText("parent name = NULL!\n");
    else if (IsDigit(name[0]))
        result.assign(1, static_cast<wchar_t>(name[0]));
    else
        TraceText("Parent name is still without digits!\n");
    return result;
}

std::wstring makeSubstanceFolder(const char* text, bool solvent)
{
    return (solvent ? L"s" : L"a") + std::to_wstring(GetSubstanceIndex(text, solvent));
}

std::wstring DistinctPlace(const std::wstring& folder, const std::wstring& name, DistinctPlaces& taken)
{
    std::wstring path = folder + name;
    if (!Exists(path))
        return path;
    // Numbers already found taken for this name are not tried again.
    int& next = taken[path];
    for (next = std::max(next, 2); next < kMaxDistinctPlaces; ++next) {
        const std::wstring numbered = folder + std::to_wstring(next) + L"/";
        path = numbered + name;
        if (Exists(path))
            continue;
        const int error = MakeFolder(numbered);
        if (error == ENOTDIR)
            continue;   // a file of that number: the next one
        if (error != 0) {
            TraceFormatWStr(L"Cannot create directory %s !\n", numbered.c_str());
            return std::wstring();
        }
        ++next;
        return path;
    }
    return std::wstring();
}

std::string PlaceDocumentFile(const std::wstring& workFolder, const XMLElement* element, const char* filePath,
                              const char* fileName, const char* subSequence, const char* api, const char* solvent,
                              const DocumentSource& source, const PlacedPieces& pieces, DistinctPlaces& taken)
{
    const std::wstring top = AddTrailingSlash(workFolder);
    std::wstring f = top;
    const auto fail = [&](const wchar_t* box, const wchar_t* reason) {
        AppMessageBox(box, MB_ICONERROR);
        throw ExportFailure{DocumentFailureText(fileName, source.path(), reason)};
    };

    if (subSequence) {
        // A folder name, never a way out of the work folder.
        if (!IsSafeFolderName(subSequence)) {
            TraceFormatStr("[ERROR] submission text cannot name a folder: %s\n", subSequence);
            throw ExportFailure{DocumentFailureText(fileName, source.path(), kReasonUnsafeSubmission)};
        }
        f = AddTrailingSlash(f + Utf8ToWide(subSequence));
        TraceFormatWStr(L"[DEBUG] before CreateDirectory %s\n", f.c_str());
        if (MakeFolder(f) != 0) {
            TraceFormatWStr(L"Cannot create directory %s !\n", f.c_str());
            fail(kBoxCannotExport, kReasonNotPlaced);
        }
    }
    const std::wstring prefix = makePrefix(fileName, element, 0);
    if (!prefix.empty()) {
        f += prefix + L"/";
        if (MakeFolder(f) != 0) {
            TraceFormatWStr(L"Cannot create prefix directory %s !\n", f.c_str());
            fail(kBoxCannotCopyToFolder, kReasonNotPlaced);
        }
    }
    if (api || solvent) {
        f += (api ? makeSubstanceFolder(api, false) : makeSubstanceFolder(solvent, true)) + L"/";
        if (MakeFolder(f) != 0) {
            TraceFormatWStr(L"Cannot create API directory %s !\n", f.c_str());
            fail(kBoxCannotCopyToFolder, kReasonNotPlaced);
        }
    }
    const std::string rel = filePath ? filePath : "";
    const std::size_t slash = rel.find_last_of("/\\");
    const std::wstring name = Utf8ToWide(slash == std::string::npos ? rel : rel.substr(slash + 1));
    // A name already placed (another document's file of the same name, the XML itself) is never
    // replaced: this file goes into a numbered folder beside it, and the XML names that path.
    const std::wstring folder = f;
    f = DistinctPlace(folder, name, taken);
    if (f.empty()) {
        TraceFormatWStr(L"Cannot create directory for %s !\n", (folder + name).c_str());
        fail(kBoxCannotCopyToFolder, kReasonNotPlaced);
    }
    if (f != folder + name)
        TraceFormatWStr(L"%s is taken, the file goes to another folder\n", (folder + name).c_str());
    TraceFormatWStr(L"path for copying is %s\n", f.c_str());

    if (const int error = PlaceBytes(source, WideToUtf8(f), pieces); error != 0) {
        TraceFormatWStr2Int(L"Cannot move src file 2 %s to %s %d \n", source.path().c_str(), f.c_str(), error);
        TraceFormatWStr(L"%s\n", SystemText(error).c_str());
        for (const std::wstring* p : std::initializer_list<const std::wstring*>{&source.path(), &f})
            TraceFormatWStr(Exists(*p) ? L"file %s exist, OK\n" : L"file %s NOT exist!\n", p->c_str());
        fail(kBoxCannotCopy, kReasonNotPlaced);
    }
    return WideToUtf8(f.substr(top.size() - 1));
}

// The modes the archive gives its members, whatever the work folder's files had.
constexpr zip_uint32_t kArchivedFolderMode = S_IFDIR | 0755;
constexpr zip_uint32_t kArchivedFileMode = S_IFREG | 0644;

void addFolderToZip(std::size_t topLength, const std::string& folder, zip_t* archive)
{
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        const std::string full = entry.path().string();
        const std::string name = full.substr(topLength);
        if (entry.symlink_status().type() == std::filesystem::file_type::directory) {
            const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            // Unpacked by anyone, the folders must not be writable by everyone.
            if (index < 0 || zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                              ZIP_OPSYS_UNIX, kArchivedFolderMode << 16) < 0)
                throw PackingFailure(std::string("Failed to add directory to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
            addFolderToZip(topLength, full + "/", archive);
        } else {
            zip_source_t* source = zip_source_file(archive, full.c_str(), 0, 0);
            if (!source)
                throw PackingFailure(std::string("Failed to add file to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
                throw PackingFailure(std::string("Failed to add file to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
            }
            if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 kArchivedFileMode << 16) < 0)
                throw PackingFailure(std::string("Failed to add file to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
        }
    }
}

bool compressFolder(const std::wstring& archive, const std::wstring& folder)
{
    TraceText("compressFolder>>>>\n");
    const std::string name = WideToUtf8(archive);
    TraceText("compressFolder: before zip_open\n");
    int code = 0;
    // The file at the path is the export's own new file: whatever it holds is not kept.
    zip_t* za = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        const int system = SystemErrorOf(&error);
        zip_error_fini(&error);
        TraceFormat("compressFolder: zip_open failed: %s\n", text.c_str());
        throw PackingFailure("Cannot create zip: " + text, system);
    }
    zip_register_cancel_callback_with_state(za, CancelRequested, nullptr, nullptr);
    try {
        const std::string top = WideToUtf8(AddTrailingSlash(folder));
        addFolderToZip(top.size(), top, za);
    } catch (...) {
        // Nothing of a broken archive is written.
        zip_discard(za);
        TraceText("compressFolder: catch...\n");
        throw;
    }
    if (zip_close(za) != 0) {
        const std::string text = zip_strerror(za);
        const int system = SystemErrorOf(zip_get_error(za));
        zip_discard(za);
        TraceFormat("compressFolder: zip_close failed: %s\n", text.c_str());
        throw PackingFailure("Cannot write zip: " + text, system);
    }
    TraceText("compressFolder:<<<<<\n");
    return true;
}

void ExportZIP(std::wstring archive, std::wstring folder, std::wstring xmlPath)
{
    TraceText("ExportZIP>>>>\n");
    const WorkFolderRemoval removal{folder};
    // Held as this run's own while the export uses it.
    const OwnedMark held(WideToUtf8(folder));
    if (ExportXMLFile(xmlPath, AddTrailingSlash(folder), archive) != ExportResult::Done)
        return;

    ProgressStart(100, L"Архивирование...");
    ReplacingFile file;
    int error = 0;
    if (!file.Create(WidePath(archive), error) || !file.CloseDescriptor(error)) {
        TraceFormatWStr(L"file %s cannot be opened!\n", archive.c_str());
        AppMessageBox(OutputFailureText(archive, SystemText(error)), MB_ICONERROR);
        return;
    }
    try {
        compressFolder(PathToWide(file.temporary()), folder);
    } catch (const std::exception& e) {
        if (_break_background_thread) {
            TraceText("ExportZIP: cancelled, nothing is kept\n");
            return;
        }
        TraceFormat("ERROR! %s\n", e.what());
        // The box says the system's reason; the library's own text goes to the log only.
        const auto* packing = dynamic_cast<const PackingFailure*>(&e);
        AppMessageBox(
            OutputFailureText(archive, packing && packing->error != 0 ? SystemText(packing->error) : kReasonNotPacked),
            MB_ICONERROR);
        return;
    }
    if (!file.Commit(error)) {
        TraceFormatWStr(L"file %s cannot be opened!\n", archive.c_str());
        AppMessageBox(OutputFailureText(archive, SystemText(error)), MB_ICONERROR);
    }
}

bool ExportZIPAsyn(const std::wstring& archive, const std::wstring& folder, const std::wstring& xmlPath,
                   std::shared_ptr<OwnedMark> held)
{
    return StartBackgroundJob("Start ExportZIPAsyn\n",
                              [archive, folder, xmlPath, held]() { ExportZIP(archive, folder, xmlPath); });
}

void ExportZIPCommand()
{
    std::wstring archive;
    if (!SaveProjectAndChooseExportFile(L"Выберите имя ZIP файла для экспорта регистрационного досье",
                                        L"формат файла архива", L"ZIP", archive))
        return;
    TraceFormatWStr(L"Will process ZIP %s file\n", archive.c_str());
    if (HasNoExtension(archive))
        archive += L".ZIP";
    TraceFormatWStr(L"Will save ZIP in file %s\n", archive.c_str());

    // A folder of this export's own, so that nothing of another export is ever packed.
    std::string name = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("TF-") + "XXXXXX";
    // Held from the moment it is made: its pid alone would not keep it from a sweep.
    std::shared_ptr<OwnedMark> held;
    {
        const MakingOwn making;
        if (::mkdtemp(name.data()))
            held = std::make_shared<OwnedMark>(name);
    }
    if (!held) {
        const std::wstring text = SystemText(errno);
        ShowMessageBox(L"Невозможно создать временную папку для ZIP архива\n" + text, L"Error", MB_ICONERROR, false);
        TraceFormat("Cannot create ZIP directory %S !\n%s\n", Utf8ToWide(name).c_str(), WideToUtf8(text).c_str());
        return;
    }
    const std::wstring folder = Utf8ToWide(name) + L"/";
    if (!ExportZIPAsyn(archive, folder, folder + L"index.xml", held)) {
        std::error_code ec;
        std::filesystem::remove_all(WidePath(folder), ec);
    }
}
