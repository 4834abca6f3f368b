#pragma once
// Temporary files and folders carry the process id of the run that makes them, so that a later
// run can remove what a run that died (killed, crashed, powered off) left behind, and never
// touch what a living run is still writing or anything the program did not make. The id is only
// the first hint: what a run makes it holds (platform/RunOwnership.h) while it uses it, and only
// what no run holds is removed, so that runs of other pid namespaces or machines keep theirs.
#include <sys/types.h>

#include <filesystem>
#include <string>

// "<prefix><pid>-": the start of a name of this run's own (mkstemp/mkdtemp add "XXXXXX").
std::string RunTaggedPrefix(const std::string& prefix);

// The start of the hidden name of a file written beside target and renamed over it at the end:
// "." + target's name + ".velmora-<pid>-" (longBase in place of a name too long for a suffix).
std::string HiddenTemporaryPrefix(const std::filesystem::path& target, const char* longBase);

// At start: removes the fresh private folders of runs that are gone (platform/TempFolder.h), and
// from the private temporary folder the ZIP work folders ("TF-<pid>-…"), the import's decoding
// folders ("import-<pid>-…"), the office worker folders ("office-<pid>-<n>") and the previews'
// temporary copies ("TMP<pid>-…") of runs that are gone, with the sockets their offices left.
void RemoveDeadRunFolders();

// The URL of the office profile in a worker folder of ours ("office-<pid>-<n>").
std::string OfficeProfileUrl(const std::filesystem::path& folder);
// The name LibreOffice gives the socket of a pipe ("OSL_PIPE_<uid>_" + pipe), and of the pipe of
// its single instance for a profile, named after the profile's URL.
std::string OfficeSocketName(const std::string& pipe);
std::string OfficeInstanceSocket(const std::string& profileUrl);
// Removes the socket named so from the folders LibreOffice puts them in (/tmp, /var/tmp) when it
// is this user's and no office listens on it (ours: an office of this run that is being ended,
// which may still listen a moment).
void RemoveOfficeSocket(const std::string& name, bool ours = false);

// Before a file is written to target: removes the hidden temporary files of that target that a
// dead run left beside it (with a library's own temporary of such a file).
void RemoveDeadTemporariesBeside(const std::filesystem::path& target, const char* longBase);

// Before a file is written into folder: removes the hidden temporary files of any target there
// (".<name>.velmora-<pid>-XXXXXX", with a library's own temporary of such a file) of dead runs.
void RemoveDeadTemporariesIn(const std::filesystem::path& folder);

// The start of the names of an import's files being placed among the documents.
inline constexpr char kImportStagingPrefix[] = ".velmora-import-";

// The folder rel ("a/b", empty for base itself) below the folder open at base, opened one level at
// a time, never through a link; -1 when it cannot.
int OpenFolderBelow(int base, const std::string& rel);

// Creates folder/<prefix><pid>-XXXXXX for writing, never through a link, with the mode the
// user's umask gives a new file, and holds it as this run's for as long as the descriptor stays
// open; -1 with errno when it cannot, path empty.
int CreateRunTaggedFile(const std::filesystem::path& folder, const std::string& prefix, std::string& path);

// Removes the files named prefix + "<pid>-XXXXXX" of dead runs from folder and every folder below
// it but those named skip, never following a link.
void RemoveDeadTaggedFilesBelow(const std::filesystem::path& folder, const std::string& prefix, const char* skip);

// Removes from folder the files named prefix + "<pid>-XXXXXX" of dead runs.
void RemoveDeadTaggedFiles(const std::filesystem::path& folder, const std::string& prefix);
// The same in the folder open at folderFd (named folder in the log), whatever links lead there.
void RemoveDeadTaggedFilesAt(int folderFd, const std::filesystem::path& folder, const std::string& prefix);

// Tells a test that a long write is half done: "save" (the new project file complete, not yet
// renamed), "export" (an export's file complete, not yet renamed), "zip" (the archive being
// packed), "decode" (an imported document decoded into the temporary folder), "import" (a
// document being placed beside its final name). A test's child process ends itself there.
void HalfDone(const char* moment);
void SetHalfDoneHookForTests(void (*hook)(const char* moment));

// Names this run's temporaries with another pid, as a run of another pid namespace would (0: its own).
void SetRunTagPidForTests(pid_t pid);
