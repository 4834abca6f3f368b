#pragma once
// The ZIP export: the command, the job, the folder tree of the exported files and the packing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml2.h>

#include "platform/RunOwnership.h"

#include "exchange/DocumentFile.h"

struct zip;
typedef struct zip zip_t;

// The export command while documents go into an archive: makes sure the project is stored,
// asks for the archive, creates a fresh private work folder and starts the job.
void ExportZIPCommand();

// Starts ExportZIP with copies of the paths on the job thread; false when no job was started
// (the work folder is then still the caller's).
// held: the work folder's hold taken where it was made, kept until the job ends.
bool ExportZIPAsyn(const std::wstring& archive, const std::wstring& folder, const std::wstring& xmlPath,
                   std::shared_ptr<OwnedMark> held = nullptr);

// The job body: the document with the files placed into folder, the folder packed into the
// archive, the folder removed in every case. The archive replaces an older file only when
// it is complete.
void ExportZIP(std::wstring archive, std::wstring folder, std::wstring xmlPath);

// The module digit of a document: the first character of text when it is a digit, else
// that of the name of element's parent when it is one, else empty. code is only traced.
std::wstring makePrefix(const char* text, const tinyxml2::XMLElement* element, int code);

// "a" (substance) or "s" (solvent) and the 1-based number of the record that the label names,
// 0 when none.
std::wstring makeSubstanceFolder(const char* text, bool solvent);

// Paths found taken so far, with the number to try next for each.
using DistinctPlaces = std::unordered_map<std::wstring, int>;
inline constexpr int kMaxDistinctPlaces = 100000;

// A path for a file of that name in folder (ending in "/") where nothing lies yet: folder + name,
// else folder + "2/" + name, folder + "3/" + name and so on, the numbered folder made. Empty when
// none can be made. Used for the archive's tree and the import's destinations alike, so that one
// document's file never takes the place of another's.
std::wstring DistinctPlace(const std::wstring& folder, const std::wstring& name, DistinctPlaces& taken);

// Whether a text from the model may be used as one folder name inside the work folder.
bool IsSafeFolderName(const std::string& utf8);

// Where the bytes of a placed file go, for its digest: each piece is read into what piece(size)
// gives and handed to take with whether it is the last one, which owns it from then on; a piece
// whose reading fails goes to release.
struct PlacedPieces {
    std::function<unsigned char*(std::size_t)> piece;
    std::function<void(unsigned char*)> release;
    std::function<void(unsigned char*, std::size_t, bool)> take;
};

// A document's file placed into the work folder's tree: the folders of its submission, module
// and substance are created, the opened source is linked (or, where that cannot be, copied) to
// the last component of filePath (in a numbered folder when that name is taken, DistinctPlace),
// and the bytes placed are handed to pieces for the digest. Returns the path text
// ("/0001/3/a1/form.pdf", UTF-8). A failure is reported with the boxes of the placing and thrown
// as ExportFailure naming the document.
std::string PlaceDocumentFile(const std::wstring& workFolder, const tinyxml2::XMLElement* element, const char* filePath,
                              const char* fileName, const char* subSequence, const char* api, const char* solvent,
                              const DocumentSource& source, const PlacedPieces& pieces, DistinctPlaces& taken);

// Packs folder (ending in "/") into a new archive at archive with the library's default
// compression. Throws PackingFailure with the library's text; nothing is written then.
// What ends a packing: the library's text (for the log), and the system's error code behind it
// (0 when the library gave none).
struct PackingFailure : std::runtime_error {
    PackingFailure(const std::string& text, int systemError) : std::runtime_error(text), error(systemError) {}
    int error;
};
bool compressFolder(const std::wstring& archive, const std::wstring& folder);

// Adds the entries below folder (UTF-8), named from byte topLength of their path on.
void addFolderToZip(std::size_t topLength, const std::string& folder, zip_t* archive);
