// Temporary files named by their process, and the removal of what dead runs left.
#include "foundation/Leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/RunOwnership.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongName = 200;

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

// Gone: no process of that id exists (one of another user still counts as alive).
bool IsDead(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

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
};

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

// Whether a living run may still own the entry. Its pid is only the first hint: a process of
// another pid namespace or of another machine on a shared folder has a number that means
// nothing here, so the entry goes only when no run holds it (platform/RunOwnership.h). Where
// no lock can be tried, the pid decides. A library's own temporary of a file ("<name>.XXXXXX")
// belongs to whoever holds that file. On false, *lock keeps what was taken until the removal.
bool MayBeOwned(int dir, const std::string& name, bool folder, std::size_t suffixAt, pid_t pid, int* lock)
{
    *lock = -1;
    if (!IsDead(pid))
        return true;
    if (!folder && name.size() == suffixAt + 13) {
        int baseLock = -1;
        const Holder base = ProbeHolder(dir, name.substr(0, suffixAt + 6).c_str(), false, &baseLock);
        if (baseLock >= 0)
            ::close(baseLock);
        if (base == Holder::Living)
            return true;
    }
    return ProbeHolder(dir, name.c_str(), folder, lock) == Holder::Living;
}

void RemoveDead(const fs::path& folder, const Pattern* patterns, std::size_t count)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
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
            if (MayBeOwned(::dirfd(dir), name, isFolder, rest, pid, &lock))
                break;
            std::error_code error;
            if (isFolder)
                fs::remove_all(folder / name, error);
            else
                fs::remove(folder / name, error);
            if (lock >= 0)
                ::close(lock);
            if (error)
                TraceFormat("WARNING! cannot remove %s of an ended run: %s\n", (folder / name).c_str(),
                            error.message().c_str());
            else
                TraceFormat("Removed %s of an ended run\n", (folder / name).c_str());
            break;
        }
    }
    ::closedir(dir);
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
        {"office-", Kind::Folder, IsIndexSuffix},
    };
    RemoveDead(WidePath(GetTempFolder()), patterns, sizeof patterns / sizeof patterns[0]);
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

namespace {
std::atomic<void (*)(const char*)> g_halfDoneHook{nullptr};
}   // namespace

void HalfDone(const char* moment)
{
    if (void (*hook)(const char*) = g_halfDoneHook.load(std::memory_order_relaxed))
        hook(moment);
}

void SetHalfDoneHookForTests(void (*hook)(const char* moment)) { g_halfDoneHook.store(hook); }
