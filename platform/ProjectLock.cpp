// The project's lock file and the changed-on-disk check of a save.
#include "platform/ProjectLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/RunOwnership.h"

namespace fs = std::filesystem;

namespace {

// Cut to 200 bytes, a file name still yields a lock name of at most 214 bytes: the dot, 200, and
// the 13-byte suffix.
constexpr std::size_t kLongName = 200;
constexpr char kLockSuffix[] = ".velmora-lock";

// The one project lock this process holds: its file's path, the descriptor that carries the
// exclusive flock, and the pid that took it.
struct HeldLock {
    fs::path path;
    int fd = -1;
    pid_t owner = 0;
    ~HeldLock() { Release(); }
    void Release()
    {
        if (fd < 0)
            return;
        // Removed while still held: whoever waits for it then finds it gone and makes a new one.
        // A child made by fork shares the lock but leaves its parent's file alone.
        if (owner == ::getpid())
            ::unlink(path.c_str());
        ::close(fd);
        fd = -1;
        path.clear();
    }
};

// A function-local static, so its destructor releases the lock and removes the file at normal
// exit.
HeldLock& Held()
{
    static HeldLock held;
    return held;
}

// The project file as last remembered; while known is false the changed-on-disk check answers
// false.
struct FileState {
    fs::path path;
    struct stat st {};
    bool known = false;
};

FileState& Remembered()
{
    static FileState state;
    return state;
}

std::string UserName()
{
    // Falls back to the numeric uid when the user database has no entry.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string HostName()
{
    char host[256] = {};
    // One byte is kept back so the name stays terminated even when gethostname cuts it short; a
    // failure gives an empty host.
    if (::gethostname(host, sizeof host - 1) != 0)
        return std::string();
    return host;
}

// Returns the value on the first line that begins with "key="; e.g. text "user=u1\nhost=h1\n" with
// key "host" skips the line at 0, matches at 8 and gives "h1".
std::string ValueOf(const std::string& text, const char* key)
{
    const std::string wanted = std::string(key) + "=";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, wanted.size(), wanted) == 0)
            return text.substr(at + wanted.size(), end - at - wanted.size());
        at = end + 1;
    }
    return std::string();
}

ProjectHolder ReadHolder(int fd)
{
    std::string text(1024, '\0');
    // pread from offset 0 reads at most 1024 bytes whatever the descriptor's position; a failed or
    // empty read leaves every field empty and pid 0.
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ProjectHolder holder;
    holder.user = ValueOf(text, "user");
    holder.host = ValueOf(text, "host");
    holder.pid = std::atoll(ValueOf(text, "pid").c_str());
    return holder;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsLockName(const std::string& name)
{
    const std::size_t suffix = sizeof kLockSuffix - 1;
    // Needs the leading dot, the suffix and at least one character between them: ".a.velmora-lock"
    // (15) passes, "..velmora-lock" (14) does not.
    return name.size() > suffix + 1 && name[0] == '.' && name.compare(name.size() - suffix, suffix, kLockSuffix) == 0;
}

}   // namespace

fs::path ProjectFileIdentity(const fs::path& project)
{
    std::error_code ec;
    // Resolves links and ".." as far as the path exists; on error the path is used as given.
    fs::path identity = fs::weakly_canonical(project, ec);
    return ec ? project : identity;
}

fs::path ProjectLockPath(const fs::path& project)
{
    const fs::path file = ProjectFileIdentity(project);
    std::string name = file.filename().string();
    if (name.size() > kLongName)
        name.resize(kLongName);
    // Built from the file's identity, so every name of one project leads to the same lock file in
    // the real file's folder.
    return file.parent_path() / ("." + name + kLockSuffix);
}

ProjectLockAttempt TakeProjectLock(const fs::path& project)
{
    ProjectLockAttempt attempt;
    const fs::path path = ProjectLockPath(project);
    attempt.lockPath = path;
    HeldLock& held = Held();
    // Asking again for the lock already held touches no file and leaves tookOver false.
    if (held.fd >= 0 && held.path == path) {
        attempt.result = ProjectLockResult::Taken;
        return attempt;
    }
    // A holder that lets go removes the file: the lock taken must be on the file that is there.
    for (int round = 0; round < 5; ++round) {
        bool writable = true;
        // O_NONBLOCK keeps a FIFO under the name from stalling the open; O_NOFOLLOW makes a link
        // fail with ELOOP.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EACCES) {
            // Another user's lock file in a shared folder still tells who holds the project.
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            attempt.error = errno;
            // A link or a folder under the lock's name would turn the lock off unseen: it is never
            // followed, and the user is told what is in the way.
            struct stat named {};
            if (attempt.error == ELOOP || attempt.error == EISDIR ||
                (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)))
                attempt.result = ProjectLockResult::InTheWay;
            return attempt;
        }
        struct stat st {};
        // Checks what was actually opened: a FIFO or device under the name is in the way too.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            attempt.result = ProjectLockResult::InTheWay;
            return attempt;
        }
        // Non-blocking: a living holder makes it fail at once with EWOULDBLOCK; any other error
        // leaves NotLockable with that errno.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            attempt.error = errno;
            if (attempt.error == EWOULDBLOCK) {
                attempt.holder = ReadHolder(fd);
                attempt.error = 0;
                attempt.result = ProjectLockResult::HeldByOther;
            }
            ::close(fd);
            return attempt;
        }
        struct stat named {};
        // The name must still lead to the inode just locked: a holder that let go meanwhile
        // unlinked it, and a lock on that orphan would exclude nobody, so the round starts over.
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(st, named)) {
            ::close(fd);
            continue;
        }
        // A non-empty file whose lock was free was left by a run that ended without removing it.
        if (st.st_size > 0) {
            attempt.holder = ReadHolder(fd);
            attempt.tookOver = true;
        }
        // Truncated first so shorter text leaves no tail of the former holder's; on a read-only
        // file nothing is written and unwritten stays false.
        if (writable) {
            const std::string text =
                "user=" + UserName() + "\nhost=" + HostName() + "\npid=" + std::to_string(::getpid()) + "\n";
            attempt.unwritten = ::ftruncate(fd, 0) != 0 ||
                                ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size());
        }
        // Only now does the former lock go, its file removed by Release.
        held.Release();
        held.path = path;
        held.fd = fd;
        held.owner = ::getpid();
        attempt.result = ProjectLockResult::Taken;
        return attempt;
    }
    // Five rounds each lost to a vanishing file end NotLockable with error 0.
    return attempt;
}

void ReleaseProjectLock() { Held().Release(); }

// Compares with the lock path worked out now, so a name whose identity changed since answers
// false.
bool HoldsProjectLock(const fs::path& project) { return Held().fd >= 0 && Held().path == ProjectLockPath(project); }

void RemoveUnheldProjectLocks(const fs::path& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        // Only plain files of this user with a lock name are probed; links are not followed.
        if (!IsLockName(name) || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Removed while the exclusive lock is ours: an instance taking it meanwhile finds the
        // file gone and makes a new one.
        int lock = -1;
        // On None the exclusive lock is ours, so the file is removed before that lock is closed;
        // Living or Unknown entries stay.
        if (ProbeHolder(::dirfd(dir), name.c_str(), false, &lock) == Holder::None)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
        if (lock >= 0)
            ::close(lock);
    }
    ::closedir(dir);
}

void RememberProjectFile(const fs::path& project)
{
    FileState& state = Remembered();
    state.path = ProjectFileIdentity(project);
    // When stat fails the file is not known and later checks answer false.
    state.known = ::stat(state.path.c_str(), &state.st) == 0;
}

void ForgetProjectFile() { Remembered() = FileState{}; }

bool ProjectFileChangedOnDisk(const fs::path& project)
{
    const fs::path file = ProjectFileIdentity(project);
    const FileState& state = Remembered();
    // Another project path than the one remembered counts as unchanged.
    if (!state.known || state.path != file)
        return false;
    struct stat now {};
    // A file removed since loses nothing when saved again.
    if (::stat(file.c_str(), &now) != 0)
        return false;
    // A new inode, another size, or another modification time to the nanosecond counts as changed.
    return !SameFile(now, state.st) || now.st_size != state.st.st_size ||
           now.st_mtim.tv_sec != state.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != state.st.st_mtim.tv_nsec;
}
