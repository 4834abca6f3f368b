#pragma once
// The rule for paths that the dossier stores relative to the project folder, and the date
// text of a file. Shared by the dossier, the exchange and the previews.
#include <filesystem>
#include <string>
#include <string_view>

// A stored relative path that the program may open, copy, delete or preview: not empty, not
// absolute, parts separated by "/" or "\\", none of them empty, "." or "..". Anything else
// could reach outside the project folder.
bool IsSafeRelativePath(std::string_view utf8);

// A name that a new document file, or a file the program writes, may carry: one plain name with
// no folder part ("/" or "\\"), no control character, not "." or "..", valid UTF-8 of 1 to 255
// bytes. Stored paths read "\\" as "/", so a name holding it would reach another file.
bool IsSafeDocumentName(std::string_view utf8);
bool IsSafeDocumentName(const std::wstring& name);

// The folder of a project path: everything up to and including its last '/'.
std::wstring ProjectFolderOf(const std::wstring& path);

// The file of a stored relative path inside the folder (which ends in a separator), with "\\"
// read as "/". False when the path is not safe.
bool ProjectFilePath(const std::wstring& folder, std::string_view relUtf8, std::filesystem::path& out);

// The last-write time of a file in local time: "%d-%02d-%02d", or with the time
// "%d-%02d-%02dT%02d:%02d:%02d". False, with a log line, when the file cannot be read.
bool GetCreationDate(const std::wstring& path, std::string& out, bool dateOnly);
