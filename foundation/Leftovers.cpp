// Temporary files named by their process, and the removal of what dead runs left.
#include "foundation/Leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "platform/RunOwnership.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongName = 200;
// Where LibreOffice puts the sockets of its pipes (the second when the first cannot be written).
constexpr const char* kSocketFolders[] = {"/tmp", "/var/tmp"};

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The pid after prefix in name, and where the rest begins; 0 when name is no such name.
pid_t TaggedPid(const std::string& name, const std::string& prefix, std::size_t& rest)
{
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    std::size_t at = prefix.size();
    long long pid = 0;
    const std::size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits < 10)
        pid = pid * 10 + (name[at++] - '0');
    if (at == digits || at >= name.size() || name[at] != '-' || pid <= 0 || pid > 0x7FFFFFFF)
        return 0;
    rest = at + 1;
    return static_cast<pid_t>(pid);
}

// A run of exactly six mkstemp characters at name[at], and what follows them.
bool SixFrom(const std::string& name, std::size_t at)
{
    if (name.size() < at + 6)
        return false;
    for (std::size_t i = at; i < at + 6; ++i)
        if (!IsNameChar(name[i]))
            return false;
    return true;
}

// The suffix of mkstemp ("XXXXXX"), optionally followed by a library's own ".XXXXXX".
bool IsTemporarySuffix(const std::string& name, std::size_t at)
{
    if (!SixFrom(name, at))
        return false;
    if (name.size() == at + 6)
        return true;
    return name.size() == at + 13 && name[at + 6] == '.' && SixFrom(name, at + 7);
}

// Six mkstemp characters, then nothing or an extension (".tmp", ".sig.docx"): a preview's
// temporary copy and the reservation of its name.
bool IsNameWithExtension(const std::string& name, std::size_t at)
{
    if (!SixFrom(name, at))
        return false;
    if (name.size() == at + 6)
        return true;
    if (name[at + 6] != '.' || name.size() - at > 6 + 16)
        return false;
    for (std::size_t i = at + 7; i < name.size(); ++i)
        if (!IsNameChar(name[i]) && name[i] != '.')
            return false;
    return true;
}

// A digit run to the end: the worker's index.
bool IsIndexSuffix(const std::string& name, std::size_t at)
{
    if (at >= name.size() || name.size() - at > 6)
        return false;
    for (std::size_t i = at; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// An entry of ours of the given kind, never followed through a link.
bool IsOwn(int dir, const char* name, bool folder)
{
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
        return false;
    return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

enum class Kind { File, Folder };

struct Pattern {
    std::string prefix;
    Kind kind;
    bool (*suffix)(const std::string&, std::size_t);
    // The prefix may follow a hidden name of any file: "." + name + prefix.
    bool anyHiddenBase = false;
    // The name whose hold keeps the entry (its suffix begins at the second argument); none: its
    // own.
    std::string (*heldBy)(const std::string&, std::size_t) = nullptr;
    // What goes with the entry once it is removed.
    void (*removed)(const fs::path&) = nullptr;
};

// The socket of the single instance of a worker's office, named after the worker's profile.
void RemoveOfficeSocketOf(const fs::path& folder)
{
    RemoveOfficeSocket(OfficeInstanceSocket(OfficeProfileUrl(folder)));
}

// A preview's temporary copy lives as long as the reservation of its name.
std::string Reservation(const std::string& name, std::size_t at) { return name.substr(0, at + 6) + ".tmp"; }

// The pid of a name the pattern describes, and where its suffix begins; 0 for any other name.
pid_t MatchingPid(const std::string& name, const Pattern& pattern, std::size_t& rest)
{
    if (!pattern.anyHiddenBase)
        return TaggedPid(name, pattern.prefix, rest);
    if (name.size() < 2 || name[0] != '.')
        return 0;
    // The last occurrence: the file's own name may hold the same text.
    for (std::size_t at = name.rfind(pattern.prefix); at != std::string::npos && at > 1;
         at = name.rfind(pattern.prefix, at - 1)) {
        const pid_t pid = TaggedPid(name.substr(at), pattern.prefix, rest);
        if (pid != 0) {
            rest += at;
            return pid;
        }
    }
    return 0;
}

// Whether a living run may still own the entry. The hold the run took on it decides
// (platform/RunOwnership.h), not its pid: a run of another pid namespace may carry any pid, this
// run's own included, and a process of another user with that pid made nothing of ours. The pid
// only covers what a hold cannot: a living process of this user with that id, or this run, may be
// making the entry right now, before its hold; and where no lock can be tried, the pid decides. A
// library's own temporary of a file ("<name>.XXXXXX") belongs to whoever holds that file. On
// false, *lock keeps what was taken until the removal.
bool MayBeOwned(int dir, const std::string& name, bool folder, std::size_t suffixAt, pid_t pid,
                const std::string& heldBy, int* lock)
{
    *lock = -1;
    bool pidLives = false;
    if (pid == ::getpid()) {
        if (MakingOwnUnderway())
            return true;
        pidLives = true;
    } else if (::kill(pid, 0) == 0) {
        return true;
    } else {
        pidLives = errno != ESRCH;
    }
    const std::string base = !heldBy.empty()                ? heldBy
                             : name.size() == suffixAt + 13 ? name.substr(0, suffixAt + 6)
                                                            : "";
    if (!folder && !base.empty() && base != name) {
        int baseLock = -1;
        const Holder baseHolder = ProbeHolder(dir, base.c_str(), false, &baseLock);
        if (baseLock >= 0)
            ::close(baseLock);
        if (baseHolder == Holder::Living)
            return true;
    }
    const Holder holder = ProbeHolder(dir, name.c_str(), folder, lock);
    return holder == Holder::Living || (holder == Holder::Unknown && pidLives);
}

// The folder open at dirFd (not taken over), named folder in the log.
void RemoveDeadAt(int dirFd, const fs::path& folder, const Pattern* patterns, std::size_t count)
{
    const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t rest = 0;
            const pid_t pid = MatchingPid(name, patterns[i], rest);
            if (pid == 0 || !patterns[i].suffix(name, rest))
                continue;
            const bool isFolder = patterns[i].kind == Kind::Folder;
            if (!IsOwn(::dirfd(dir), name.c_str(), isFolder))
                break;
            int lock = -1;
            const std::string heldBy = patterns[i].heldBy ? patterns[i].heldBy(name, rest) : std::string();
            if (MayBeOwned(::dirfd(dir), name, isFolder, rest, pid, heldBy, &lock))
                break;
            std::error_code error;
            if (isFolder)
                fs::remove_all(folder / name, error);
            else if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0)
                error.assign(errno, std::generic_category());
            if (lock >= 0)
                ::close(lock);
            if (error)
                TraceFormat("WARNING! cannot remove %s of an ended run: %s\n", (folder / name).c_str(),
                            error.message().c_str());
            else
                TraceFormat("Removed %s of an ended run\n", (folder / name).c_str());
            if (!error && patterns[i].removed)
                patterns[i].removed(folder / name);
            break;
        }
    }
    ::closedir(dir);
}

void RemoveDead(const fs::path& folder, const Pattern* patterns, std::size_t count)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    RemoveDeadAt(dir, folder, patterns, count);
    ::close(dir);
}

}   // namespace

namespace {
std::atomic<pid_t> g_tagPid{0};
}   // namespace

std::string RunTaggedPrefix(const std::string& prefix)
{
    const pid_t tag = g_tagPid.load();
    return prefix + std::to_string(tag > 0 ? tag : ::getpid()) + "-";
}

void SetRunTagPidForTests(pid_t pid) { g_tagPid.store(pid); }

std::string HiddenTemporaryPrefix(const fs::path& target, const char* longBase)
{
    std::string base = target.filename().string();
    // The longest file names leave no room for a suffix.
    if (base.size() > kLongName)
        base = longBase;
    return RunTaggedPrefix("." + base + ".velmora-");
}

void RemoveDeadRunFolders()
{
    // Fresh private folders of runs that are gone, with all they held.
    for (const std::string& removed : RemoveAbandonedPrivateFolders())
        TraceFormat("Removed %s of an ended run\n", removed.c_str());
    const Pattern patterns[] = {
        {"TF-", Kind::Folder, IsTemporarySuffix},
        {"import-", Kind::Folder, IsTemporarySuffix},
        {"office-", Kind::Folder, IsIndexSuffix, false, nullptr, RemoveOfficeSocketOf},
        {"TMP", Kind::File, IsNameWithExtension, false, Reservation},
    };
    RemoveDead(WidePath(GetTempFolder()), patterns, sizeof patterns / sizeof patterns[0]);
    // The sockets our offices accepted on, by the name this program gives their pipes.
    const std::string ours = OfficeSocketName("velmora-");
    for (const char* folder : kSocketFolders) {
        DIR* dir = ::opendir(folder);
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, ours.c_str(), ours.size()) == 0)
                names.emplace_back(entry->d_name);
        ::closedir(dir);
        for (const std::string& name : names)
            RemoveOfficeSocket(name);
    }
}

std::string OfficeProfileUrl(const fs::path& folder) { return FileUrlOf((folder / "profile").string()); }

std::string OfficeSocketName(const std::string& pipe) { return "OSL_PIPE_" + std::to_string(::geteuid()) + "_" + pipe; }

std::string OfficeInstanceSocket(const std::string& profileUrl)
{
    // The digest of the URL's UTF-16 text (a URL is ASCII), each byte in hexadecimal without a
    // leading zero.
    std::string bytes;
    for (const char c : profileUrl) {
        bytes += c;
        bytes += '\0';
    }
    MD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    const std::string hex = md5.Finalize().HexDigest();
    std::string digest;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] != '0')
            digest += hex[i];
        digest += hex[i + 1];
    }
    return OfficeSocketName("SingleOfficeIPC_" + digest);
}

void RemoveOfficeSocket(const std::string& name, bool ours)
{
    for (const char* folder : kSocketFolders) {
        const std::string path = std::string(folder) + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            continue;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // An office that still listens keeps it; one that is gone leaves it refusing.
        bool refused = ours;
        if (!refused) {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (probe < 0)
                continue;
            refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                      errno == ECONNREFUSED;
            ::close(probe);
        }
        if (refused && ::unlink(path.c_str()) == 0)
            TraceFormat("Removed the office's socket %s\n", path.c_str());
    }
}

void RemoveDeadTemporariesBeside(const fs::path& target, const char* longBase)
{
    std::string base = target.filename().string();
    if (base.size() > kLongName)
        base = longBase;
    const Pattern patterns[] = {{"." + base + ".velmora-", Kind::File, IsTemporarySuffix}};
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    RemoveDead(folder, patterns, 1);
}

void RemoveDeadTemporariesIn(const fs::path& folder)
{
    const Pattern patterns[] = {{".velmora-", Kind::File, IsTemporarySuffix, true}};
    RemoveDead(folder.empty() ? fs::path(".") : folder, patterns, 1);
}

void RemoveDeadTaggedFiles(const fs::path& folder, const std::string& prefix)
{
    const Pattern patterns[] = {{prefix, Kind::File, IsTemporarySuffix}};
    RemoveDead(folder, patterns, 1);
}

void RemoveDeadTaggedFilesAt(int folderFd, const fs::path& folder, const std::string& prefix)
{
    const Pattern patterns[] = {{prefix, Kind::File, IsTemporarySuffix}};
    RemoveDeadAt(folderFd, folder, patterns, 1);
}

int OpenFolderBelow(int base, const std::string& rel)
{
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    for (std::size_t at = 0; fd >= 0 && at < rel.size();) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos)
            end = rel.size();
        const int next =
            ::openat(fd, rel.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

int CreateRunTaggedFile(const fs::path& folder, const std::string& prefix, std::string& path)
{
    static std::atomic<unsigned> counter{0};
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string start = (folder / RunTaggedPrefix(prefix)).string();
    path.clear();
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned n = (++counter * 2654435761u) ^ static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(attempt);
        std::string name = start;
        for (int i = 0; i < 6; ++i, n /= 62)
            name += kChars[n % 62];
        const MakingOwn making;
        // Created with the mode of any new file of the user's: the system applies the umask.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            HoldAsOwned(fd);
            path = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void RemoveDeadTaggedFilesBelow(const fs::path& folder, const std::string& prefix, const char* skip)
{
    const Pattern patterns[] = {{prefix, Kind::File, IsTemporarySuffix}};
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return;
    // Folders by their path below folder, each opened one level at a time from the one above:
    // the list grows with the folders, never with open descriptors.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string rel = pending.back();
        pending.pop_back();
        const int fd = OpenFolderBelow(top, rel);
        if (fd < 0)
            continue;
        RemoveDeadAt(fd, rel.empty() ? folder : folder / rel, patterns, 1);
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (skip && name == skip))
                continue;
            struct stat st {};
            if (entry->d_type != DT_DIR &&
                (entry->d_type != DT_UNKNOWN || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                 !S_ISDIR(st.st_mode)))
                continue;
            pending.push_back(rel.empty() ? name : rel + "/" + name);
        }
        ::closedir(dir);
    }
    ::close(top);
}

namespace {
std::atomic<void (*)(const char*)> g_halfDoneHook{nullptr};
}   // namespace

void HalfDone(const char* moment)
{
    if (void (*hook)(const char*) = g_halfDoneHook.load(std::memory_order_relaxed))
        hook(moment);
}

void SetHalfDoneHookForTests(void (*hook)(const char* moment)) { g_halfDoneHook.store(hook); }
