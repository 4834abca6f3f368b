// A document's file placed into the ZIP export's work folder.
#include "exchange/ArchivePlacing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "exchange/ExportFailure.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/WriteAll.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;

namespace {

constexpr const wchar_t* kBoxCannotExport = L"Не могу экспортировать файл во временную папку!";
constexpr const wchar_t* kBoxCannotCopyToFolder = L"Не могу скопировать файл во временную папку!";
constexpr const wchar_t* kBoxCannotCopy = L"Не могу скопировать файл для экспорта!";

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
            if (error == 0)
                error = WriteAll(out, piece, size);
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

}   // namespace

std::string PlaceDocumentFile(const std::wstring& workFolder, const XMLElement* element, const char* filePath,
                              const char* fileName, const char* subSequence, const char* api, const char* solvent,
                              const DocumentSource& source, const PlacedPieces& pieces, DistinctPlaces& taken)
{
    const std::wstring top = AddTrailingSlash(workFolder);
    const auto fail = [&](const wchar_t* box, const wchar_t* reason) {
        AppMessageBox(box, MB_ICONERROR);
        throw ExportFailure{DocumentFailureText(fileName, source.path(), reason)};
    };

    // A folder name, never a way out of the work folder.
    if (subSequence && !IsSafeFolderName(subSequence)) {
        TraceFormatStr("[ERROR] submission text cannot name a folder: %s\n", subSequence);
        throw ExportFailure{DocumentFailureText(fileName, source.path(), kReasonUnsafeSubmission)};
    }
    const std::wstring digit = makePrefix(fileName, element, 0);
    std::wstring folder = top;
    for (const PlaceFolder& f :
         DocumentFolders(top, subSequence ? Utf8ToWide(subSequence) : std::wstring(), digit, api, solvent)) {
        folder = f.path;
        if (f.step == PlaceStep::Submission)
            TraceFormatWStr(L"[DEBUG] before CreateDirectory %s\n", folder.c_str());
        if (MakePlaceFolder(folder) == 0)
            continue;
        switch (f.step) {
        case PlaceStep::Submission:
            TraceFormatWStr(L"Cannot create directory %s !\n", folder.c_str());
            fail(kBoxCannotExport, kReasonNotPlaced);
            break;
        case PlaceStep::Module:
            TraceFormatWStr(L"Cannot create prefix directory %s !\n", folder.c_str());
            fail(kBoxCannotCopyToFolder, kReasonNotPlaced);
            break;
        case PlaceStep::Substance:
            TraceFormatWStr(L"Cannot create API directory %s !\n", folder.c_str());
            fail(kBoxCannotCopyToFolder, kReasonNotPlaced);
            break;
        }
    }
    const std::string rel = filePath ? filePath : "";
    const std::size_t slash = rel.find_last_of("/\\");
    const std::wstring name = Utf8ToWide(slash == std::string::npos ? rel : rel.substr(slash + 1));
    // A name already placed (another document's file of the same name, the XML itself) is never
    // replaced: this file goes into a numbered folder beside it, and the XML names that path.
    const std::wstring f = DistinctPlace(folder, name, taken);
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
