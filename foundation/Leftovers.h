#pragma once
// Temporary files and folders carry the process id of the run that makes them, so that a later
// run can remove what a run that died (killed, crashed, powered off) left behind, and never
// touch what a living run is still writing or anything the program did not make.
#include <filesystem>
#include <string>

// "<prefix><pid>-": the start of a name of this run's own (mkstemp/mkdtemp add "XXXXXX").
std::string RunTaggedPrefix(const std::string& prefix);

// The start of the hidden name of a file written beside target and renamed over it at the end:
// "." + target's name + ".velmora-<pid>-" (longBase in place of a name too long for a suffix).
std::string HiddenTemporaryPrefix(const std::filesystem::path& target, const char* longBase);

// At start: removes from the private temporary folder the ZIP work folders ("TF-<pid>-…"),
// the import's decoding folders ("import-<pid>-…") and the office worker folders
// ("office-<pid>-<n>") of runs that are gone.
void RemoveDeadRunFolders();

// Before a file is written to target: removes the hidden temporary files of that target that a
// dead run left beside it (with a library's own temporary of such a file).
void RemoveDeadTemporariesBeside(const std::filesystem::path& target, const char* longBase);

// Removes from folder the files named prefix + "<pid>-XXXXXX" of dead runs.
void RemoveDeadTaggedFiles(const std::filesystem::path& folder, const std::string& prefix);

// Tells a test that a long write is half done: "save" (the new project file complete, not yet
// renamed), "export" (an export's file complete, not yet renamed), "zip" (the archive being
// packed), "decode" (an imported document decoded into the temporary folder), "import" (a
// document being placed beside its final name). A test's child process ends itself there.
void HalfDone(const char* moment);
void SetHalfDoneHookForTests(void (*hook)(const char* moment));
