// The ZIP export: the command, the job and the packing.
#include "exchange/ExportZIP.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dossier/DossierModel.h"
#include "exchange/ExportFailure.h"
#include "exchange/ExportFileDialog.h"
#include "exchange/ReplacingFile.h"
#include "platform/RunOwnership.h"
#include "exchange/ExportXML.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

namespace {

// The library calls this while zip_close writes the archive. A nonzero answer makes it give up the
// write, so a cancelled job ends the packing with an error that ExportZIP then treats as a
// cancellation.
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
        // An empty or one-character path, such as "/", is never handed to remove_all.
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
    // Only errors of the system kind carry an errno. Library-internal or compression errors give
    // 0, which ExportZIP shows as kReasonNotPacked.
    return error && zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
}

}   // namespace

// The modes the archive gives its members, whatever the work folder's files had.
constexpr zip_uint32_t kArchivedFolderMode = S_IFDIR | 0755;
// Shifted left by 16, these sit in the upper half of the external attributes, where Unix modes go
// for ZIP_OPSYS_UNIX. For a file the result is 0100644 << 16.
constexpr zip_uint32_t kArchivedFileMode = S_IFREG | 0644;

// Entry names are full paths with the first topLength bytes cut off. With top "/tmp/TF-ab/" (11
// bytes), "/tmp/TF-ab/sub/a.pdf" becomes "sub/a.pdf".
void addFolderToZip(std::size_t topLength, const std::string& folder, zip_t* archive)
{
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        const std::string full = entry.path().string();
        const std::string name = full.substr(topLength);
        // symlink_status does not follow links, so a link to a folder is not walked into as a
        // folder. It is added through zip_source_file like a file.
        if (entry.symlink_status().type() == std::filesystem::file_type::directory) {
            const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            // Unpacked by anyone, the folders must not be writable by everyone.
            if (index < 0 || zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                              ZIP_OPSYS_UNIX, kArchivedFolderMode << 16) < 0)
                throw PackingFailure(std::string("Failed to add directory to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
            // The recursion passes the folder path with "/" appended, so its children get names
            // like "sub/x" under the same topLength.
            addFolderToZip(topLength, full + "/", archive);
        } else {
            zip_source_t* source = zip_source_file(archive, full.c_str(), 0, 0);
            if (!source)
                throw PackingFailure(std::string("Failed to add file to zip: ") + zip_strerror(archive),
                                     SystemErrorOf(zip_get_error(archive)));
            // ZIP_FL_OVERWRITE makes an entry of an existing name replace it instead of failing
            // the add.
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                // The source belongs to the caller until zip_file_add succeeds, so only a failed
                // add frees it here.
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
    // Registered before any entry is added, because the file data is read and compressed only
    // inside zip_close.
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
    // A failed close leaves the handle open, so it is discarded after its error text and code are
    // read.
    if (zip_close(za) != 0) {
        const std::string text = zip_strerror(za);
        const int system = SystemErrorOf(zip_get_error(za));
        zip_discard(za);
        TraceFormat("compressFolder: zip_close failed: %s\n", text.c_str());
        throw PackingFailure("Cannot write zip: " + text, system);
    }
    TraceText("compressFolder:<<<<<\n");
    // Success is always true; every failure leaves by PackingFailure or another exception.
    return true;
}

void ExportZIP(std::wstring archive, std::wstring folder, std::wstring xmlPath)
{
    TraceText("ExportZIP>>>>\n");
    // Destroyed in reverse order: the hold ends first, then the folder is removed, on every return
    // path.
    const WorkFolderRemoval removal{folder};
    // Held as this run's own while the export uses it.
    const OwnedMark held(WideToUtf8(folder));
    // ExportXMLFile has already told the user of a failure, and a cancelled document is not
    // packed.
    if (ExportXMLFile(xmlPath, AddTrailingSlash(folder), archive) != ExportResult::Done)
        return;

    ProgressStart(100, L"Архивирование...");
    ReplacingFile file;
    int error = 0;
    // The library opens the archive by name, so only the path of the temporary file is used from
    // here on.
    if (!file.Create(WidePath(archive), error) || !file.CloseDescriptor(error)) {
        TraceFormatWStr(L"file %s cannot be opened!\n", archive.c_str());
        AppMessageBox(OutputFailureText(archive, SystemText(error)), MB_ICONERROR);
        return;
    }
    try {
        compressFolder(PathToWide(file.temporary()), folder);
    } catch (const std::exception& e) {
        // A cancel makes zip_close fail through CancelRequested. That is no failure to report, and
        // without Commit the chosen archive is not replaced.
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
    // Only now, with the archive complete, does it take the chosen path.
    if (!file.Commit(error)) {
        TraceFormatWStr(L"file %s cannot be opened!\n", archive.c_str());
        AppMessageBox(OutputFailureText(archive, SystemText(error)), MB_ICONERROR);
    }
}

bool ExportZIPAsyn(const std::wstring& archive, const std::wstring& folder, const std::wstring& xmlPath,
                   std::shared_ptr<OwnedMark> held)
{
    // The lambda keeps copies of the paths and the shared hold, so the work folder stays held for
    // as long as the job runs.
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
    // ".ZIP" is added only when the chosen name has no extension; "dossier" becomes "dossier.ZIP".
    if (HasNoExtension(archive))
        archive += L".ZIP";
    TraceFormatWStr(L"Will save ZIP in file %s\n", archive.c_str());

    // A folder of this export's own, so that nothing of another export is ever packed.
    std::string name = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("TF-") + "XXXXXX";
    // Held from the moment it is made: its pid alone would not keep it from a sweep.
    std::shared_ptr<OwnedMark> held;
    {
        const MakingOwn making;
        // mkdtemp rewrites the XXXXXX in name in place, so name then holds the folder actually
        // made.
        if (::mkdtemp(name.data()))
            held = std::make_shared<OwnedMark>(name);
    }
    // held is empty only when mkdtemp failed, so errno is still its reason.
    if (!held) {
        const std::wstring text = SystemText(errno);
        ShowMessageBox(L"Невозможно создать временную папку для ZIP архива\n" + text, L"Error", MB_ICONERROR, false);
        TraceFormat("Cannot create ZIP directory %S !\n%s\n", Utf8ToWide(name).c_str(), WideToUtf8(text).c_str());
        return;
    }
    // The document goes to index.xml directly in the folder, so it becomes the top-level archive
    // entry "index.xml".
    const std::wstring folder = Utf8ToWide(name) + L"/";
    // With no job started the folder is still this command's, so it is removed here. The hold ends
    // when held goes out of scope.
    if (!ExportZIPAsyn(archive, folder, folder + L"index.xml", held)) {
        std::error_code ec;
        std::filesystem::remove_all(WidePath(folder), ec);
    }
}
