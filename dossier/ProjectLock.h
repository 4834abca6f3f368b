#pragma once
// One project, one writer: a running instance holds a lock file of its own beside the project
// file (".<name>.velmora-lock", naming user, machine and process) for as long as the project is
// open in it, and a save does not silently write over a file that changed on disk since this
// instance last read or wrote it.
#include <filesystem>
#include <string>

// Who holds a project, as its lock file says.
struct ProjectHolder {
    std::wstring user;
    std::wstring host;
    long long pid = 0;
};

enum class ProjectLockResult {
    Taken,         // held by this instance now (a lock left by a run that ended is taken over)
    HeldByOther,   // another running instance holds it: holder says who
    NotLockable,   // the folder takes no lock file or the file system no lock: go on without one
};

// Takes the lock of the project file for this instance; the lock held before (of another
// project) goes only once the new one is taken. Taking the lock already held is Taken.
ProjectLockResult TakeProjectLock(const std::filesystem::path& project, ProjectHolder& holder);

// Whether this instance holds the lock of that project file now.
bool HoldsProjectLock(const std::filesystem::path& project);

// Gives the held lock back and removes its file (also done at exit).
void ReleaseProjectLock();

// The lock file's path for a project file.
std::filesystem::path ProjectLockPath(const std::filesystem::path& project);

// The box that refuses a project another instance holds; what ends the text: the load's or the
// save's "Проект не может быть …".
std::wstring ProjectHeldText(const ProjectHolder& holder, const wchar_t* ending);

// Remembers the project file as it is on disk now (after a load or a save).
void RememberProjectFile(const std::filesystem::path& project);
// Forgets it (no project open).
void ForgetProjectFile();
// Whether project is the file remembered and it changed on disk since (replaced, rewritten or
// removed). A file never remembered has not changed.
bool ProjectFileChangedOnDisk(const std::filesystem::path& project);
