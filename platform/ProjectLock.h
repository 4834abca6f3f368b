#pragma once
// One project, one writer: a running instance holds a lock file of its own beside the project
// file (".<name>.velmora-lock", naming user, machine and process) for as long as the project is
// open in it, and a save does not silently write over a file that changed on disk since this
// instance last read or wrote it. Whether a holder lives is its flock on that file, never the pid
// it wrote (a run of another pid namespace or machine may have any pid, ours included).
#include <filesystem>
#include <string>

// Who holds a project, as its lock file says (UTF-8).
struct ProjectHolder {
    std::string user;
    std::string host;
    long long pid = 0;
};

enum class ProjectLockResult {
    Taken,         // held by this instance now (a lock left by a run that ended is taken over)
    HeldByOther,   // another running instance holds it: holder says who
    InTheWay,      // something that is no plain file (a link, a folder) has the lock file's name
    NotLockable,   // the folder takes no lock file or the file system no lock: go on without one
};

struct ProjectLockAttempt {
    ProjectLockResult result = ProjectLockResult::NotLockable;
    std::filesystem::path lockPath;
    ProjectHolder holder;     // HeldByOther: who holds it; Taken with tookOver: who left it
    bool tookOver = false;    // Taken: a lock file left by a run that ended was taken over
    int error = 0;            // NotLockable: the system's reason (0 when it gave none)
    bool unwritten = false;   // Taken: this instance's name could not be written into it
};

// Every name of a project file (links, "..") stands for the file itself: what the lock and the
// changed-on-disk check key on.
std::filesystem::path ProjectFileIdentity(const std::filesystem::path& project);

// The lock file's path for a project file.
std::filesystem::path ProjectLockPath(const std::filesystem::path& project);

// Takes the lock of the project file for this instance; the lock held before (of another
// project) goes only once the new one is taken. Taking the lock already held is Taken.
ProjectLockAttempt TakeProjectLock(const std::filesystem::path& project);

// Whether this instance holds the lock of that project file now.
bool HoldsProjectLock(const std::filesystem::path& project);

// Gives the held lock back and removes its file (also done at exit).
void ReleaseProjectLock();

// Removes from folder the lock files that no living instance holds (what a killed run left
// beside a project it was saving under a new name).
void RemoveUnheldProjectLocks(const std::filesystem::path& folder);

// Remembers the project file as it is on disk now (after a load or a save).
void RememberProjectFile(const std::filesystem::path& project);
// Forgets it (no project open).
void ForgetProjectFile();
// Whether project is the file remembered and it changed on disk since (replaced, rewritten or
// removed). A file never remembered has not changed.
bool ProjectFileChangedOnDisk(const std::filesystem::path& project);
