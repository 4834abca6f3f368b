#pragma once
// File work of the import: the private folder where embedded files are decoded, moving and
// copying into the project without replacing a file that the dossier may still use, and the
// tests that keep every path inside its folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/RunOwnership.h"

// A folder of its own in the temporary folder, made when first asked for and removed, with
// whatever is left in it, when the object goes.
class ImportWorkFolder {
public:
    ImportWorkFolder() = default;
    ~ImportWorkFolder();
    ImportWorkFolder(const ImportWorkFolder&) = delete;
    ImportWorkFolder& operator=(const ImportWorkFolder&) = delete;
    // The folder with a trailing "/"; empty when it cannot be made.
    std::wstring Folder();

private:
    std::filesystem::path folder_;
    OwnedMark mark_;   // held as this run's own until removed
};

// Whether path, with its symbolic links followed as far as they exist, lies below folder
// (followed the same way). The folder itself does not count.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The "05" path of an unpacked archive resolved against the XML's folder: false when, after
// normalisation, it names nothing below that folder.
bool ResolveArchivePath(const std::wstring& xmlFolder, const std::wstring& text, std::wstring& out);
// The file that an unpacked archive's "05" path names, given resolved (ResolveArchivePath). A tool
// that keeps an archive's entry names as they are unpacks a Windows archive's "0000\\1\\a.pdf" as
// one file of that very name in the XML's folder: when resolved names nothing (in any letter case)
// and the text, without its leading separator, is such a name, that file is taken if it is there.
// Otherwise resolved.
std::wstring ArchiveFileAsNamed(const std::wstring& xmlFolder, const std::wstring& text, const std::wstring& resolved);
// The one entry of path's folder whose name equals path's own name but for letter case (Latin
// and Cyrillic); empty when there is none or more than one.
std::filesystem::path SoleEntryIgnoringCase(const std::filesystem::path& path);

// Renames from to to unless to exists (errno-style result: 0, EEXIST, EXDEV, ...). The first
// file an import places into a folder removes what dead imports left there first.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file from into a new file of its own name beside to (nothing at to is
// touched). 0 with staging set, or an errno-style error.
int CopyBeside(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::path& staging);

// Forgets which folders this import has swept of dead imports' staging files: the next import
// sweeps each folder again before it places its first file there.
void ForgetSweptFolders();

// The MD5 digest of the file's bytes as 32 lower-case hex digits; false, with hex emptied, when
// the file cannot be read.
bool Md5OfFile(const std::filesystem::path& path, std::string& hex);

// A new file created beside to for writing, with the mode the user's umask gives a new file;
// -1 with errno on failure. The first time
// an import places a file in a folder, the staging files dead imports left there are removed.
int CreateBeside(const std::filesystem::path& to, std::filesystem::path& staging);
