#pragma once
// The ZIP export: the command, the job and the packing (the files are placed by ArchivePlacing).
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/RunOwnership.h"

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
