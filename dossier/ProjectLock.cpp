// The project's lock file and the changed-on-disk check of a save.
#include "dossier/ProjectLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

namespace fs = std::filesystem;

namespace {

// The file name is cut to this many bytes before the lock name is built from it, so a 230-byte
// name keeps its first 200.
constexpr std::size_t kLongName = 200;

// The one lock this process holds: the lock file's path, the descriptor carrying the flock (-1
// when none is held) and the pid that took it.
struct HeldLock {
    fs::path path;
    int fd = -1;
    pid_t owner = 0;
    ~HeldLock() { Release(); }
    void Release()
    {
        // With no lock held there is nothing to do; closing the descriptor is what drops the
        // flock.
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

HeldLock& Held()
{
    // Lives until exit, when its destructor releases the lock.
    static HeldLock held;
    return held;
}

// What stat said of the project file when it was last remembered; known is false when nothing is
// remembered or stat failed.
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
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string HostName()
{
    char host[256] = {};
    // One byte is held back so the zeroed buffer stays terminated even if the name is cut; a
    // failure gives an empty name.
    if (::gethostname(host, sizeof host - 1) != 0)
        return std::string();
    return host;
}

// Gives the rest of the first line that starts with key and "=": for "user=ann\nhost=pc\n" and key
// "host" that is "pc"; a missing key gives empty text.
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
    // pread from offset 0 leaves the descriptor's position alone; a failed read gives empty text,
    // hence empty names and pid 0 from atoll.
    std::string text(1024, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ProjectHolder holder;
    holder.user = Utf8ToWide(ValueOf(text, "user"));
    holder.host = Utf8ToWide(ValueOf(text, "host"));
    holder.pid = std::atoll(ValueOf(text, "pid").c_str());
    return holder;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}   // namespace

fs::path ProjectLockPath(const fs::path& project)
{
    std::string name = project.filename().string();
    if (name.size() > kLongName)
        name.resize(kLongName);
    // "/data/a.PRD" gets the hidden file ".a.PRD" plus the lock suffix, in "/data".
    return project.parent_path() / ("." + name + ".velmora-lock");
}

ProjectLockResult TakeProjectLock(const fs::path& requested, ProjectHolder& holder)
{
    // Every name of the file, links included, leads to the one lock beside the file itself.
    std::error_code ec;
    // Links and ".." are resolved so every name of the file maps to one lock; if that fails the
    // name is used as given.
    fs::path project = fs::weakly_canonical(requested, ec);
    if (ec)
        project = requested;
    const fs::path path = ProjectLockPath(project);
    HeldLock& held = Held();
    if (held.fd >= 0 && held.path == path)
        return ProjectLockResult::Taken;
    // A holder that lets go removes the file: the lock taken must be on the file that is there.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The loop comes round again only when the locked file is no longer the one named; five
        // such races in a row give NotLockable.
        bool writable = true;
        // O_NOFOLLOW refuses a symbolic link at the lock name, O_NONBLOCK keeps open from waiting,
        // and O_CLOEXEC keeps programs started later from inheriting the descriptor.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EACCES) {
            // Another user's lock file in a shared folder still tells who holds the project.
            writable = false;
            // flock works on a read-only descriptor too; only the holder text is not written then.
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            TraceFormat("WARNING! no lock file for the project %s: %s\n", path.c_str(), std::strerror(errno));
            return ProjectLockResult::NotLockable;
        }
        struct stat st {};
        // A directory, device or any other non-regular file at the lock name is refused.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            TraceFormat("WARNING! the project's lock %s is no plain file\n", path.c_str());
            return ProjectLockResult::NotLockable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            // EWOULDBLOCK from LOCK_NB means another open of the file holds it, and its text names
            // the holder.
            if (error == EWOULDBLOCK) {
                holder = ReadHolder(fd);
                ::close(fd);
                TraceFormat("The project is held by %s on %s, process %lld\n", WideToUtf8(holder.user).c_str(),
                            WideToUtf8(holder.host).c_str(), holder.pid);
                return ProjectLockResult::HeldByOther;
            }
            ::close(fd);
            TraceFormat("WARNING! the project's lock %s cannot be taken: %s\n", path.c_str(), std::strerror(error));
            return ProjectLockResult::NotLockable;
        }
        struct stat named {};
        // A holder unlinks the file while still holding it, so the flock just won may be on a file
        // that no longer has this name; then it is dropped and whatever is named now is tried.
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(st, named)) {
            ::close(fd);
            continue;
        }
        // A non-empty file whose lock was free was left by a holder that is gone, such as one that
        // ended without Release.
        if (st.st_size > 0) {
            const ProjectHolder left = ReadHolder(fd);
            TraceFormat("The lock of %s left by %s on %s, process %lld, that ended is taken over\n", project.c_str(),
                        WideToUtf8(left.user).c_str(), WideToUtf8(left.host).c_str(), left.pid);
        }
        if (writable) {
            const std::string text =
                "user=" + UserName() + "\nhost=" + HostName() + "\npid=" + std::to_string(::getpid()) + "\n";
            // Truncating first leaves no tail of a longer old text; a failed write is only logged
            // and the lock still counts as Taken.
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
                TraceFormat("WARNING! cannot write the project's lock %s\n", path.c_str());
        }
        // The old lock goes only now, with the new one in hand; recording the owner pid lets a
        // forked child's Release leave the file in place.
        held.Release();
        held.path = path;
        held.fd = fd;
        held.owner = ::getpid();
        return ProjectLockResult::Taken;
    }
    return ProjectLockResult::NotLockable;
}

void ReleaseProjectLock() { Held().Release(); }

bool HoldsProjectLock(const fs::path& requested)
{
    std::error_code ec;
    fs::path project = fs::weakly_canonical(requested, ec);
    if (ec)
        project = requested;
    return Held().fd >= 0 && Held().path == ProjectLockPath(project);
}

std::wstring ProjectHeldText(const ProjectHolder& holder, const wchar_t* ending)
{
    const std::wstring unknown = L"неизвестно";
    return L"Проект уже открыт в другом экземпляре программы.\nПользователь: " +
           (holder.user.empty() ? unknown : holder.user) + L"\nКомпьютер: " +
           (holder.host.empty() ? unknown : holder.host) + L"\nПроцесс: " +
           (holder.pid > 0 ? std::to_wstring(holder.pid) : unknown) + L"\n" + ending;
}

void RememberProjectFile(const fs::path& requested)
{
    std::error_code ec;
    fs::path project = fs::weakly_canonical(requested, ec);
    if (ec)
        project = requested;
    FileState& state = Remembered();
    // known is false when stat fails, for instance when no file is there, and then no change is
    // reported for it.
    state.known = ::stat(project.c_str(), &state.st) == 0;
    state.path = project;
}

void ForgetProjectFile() { Remembered() = FileState{}; }

bool ProjectFileChangedOnDisk(const fs::path& requested)
{
    std::error_code ec;
    fs::path project = fs::weakly_canonical(requested, ec);
    if (ec)
        project = requested;
    const FileState& state = Remembered();
    // Another path, as after saving under a new name, or nothing remembered, counts as unchanged.
    if (!state.known || state.path != project)
        return false;
    struct stat now {};
    // A file removed since loses nothing when saved again.
    if (::stat(project.c_str(), &now) != 0)
        return false;
    // Changed means replaced (another inode), resized, or given a different modification time down
    // to the nanosecond.
    return !SameFile(now, state.st) || now.st_size != state.st.st_size ||
           now.st_mtim.tv_sec != state.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != state.st.st_mtim.tv_nsec;
}
