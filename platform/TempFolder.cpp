// The private per-user temporary folder.
#include "platform/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RunOwnership.h"

namespace {

// A folder we may keep private files in: a real folder (no symbolic link), ours, and nobody
// else able to write into it. A folder of ours that others could only read is closed; one that
// others could write may hold what they put there, so it is refused.
bool IsPrivateFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ok && (st.st_mode & 07777) != 0700)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlashes(std::string base)
{
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

std::string Under(const std::string& base, const std::string& name)
{
    return base == "/" ? "/" + name : base + "/" + name;
}

// A fresh folder made this run, held as the run's own until it is removed at exit. One removed
// is not made again: whatever the run still writes then is lost rather than left behind.
struct Fresh {
    std::string folder;
    OwnedMark mark;
    bool removed = false;
};

std::mutex g_mutex;
// The fresh folders made this run, by the folder they stand in for.
std::map<std::string, Fresh> g_fresh;
pid_t g_freshMaker = 0;

void RemoveFreshFoldersAtExit()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    // A child made by fork ends without taking its parent's folders along.
    if (::getpid() != g_freshMaker)
        return;
    for (auto& [named, fresh] : g_fresh) {
        if (fresh.removed)
            continue;
        std::error_code error;
        std::filesystem::remove_all(fresh.folder, error);
        fresh.mark.Release();
        fresh.removed = true;
    }
}

// The folder under base: the predictable one, or this run's fresh one.
bool FolderUnder(const std::string& base, std::string& folder)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string named = Under(base, "velmora-" + uid);
    if (::mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) {
        if (IsPrivateFolder(named)) {
            folder = named;
            return true;
        }
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return false;   // no such base folder
    }
    const std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_fresh.find(named);
    if (it != g_fresh.end() && it->second.removed)
        return false;
    if (it != g_fresh.end() && IsPrivateFolder(it->second.folder)) {
        folder = it->second.folder;
        return true;
    }
    std::string pattern = named + "-XXXXXX";
    const MakingOwn making;
    if (!::mkdtemp(pattern.data()) || !IsPrivateFolder(pattern))
        return false;
    Fresh& fresh = g_fresh[named];
    fresh.folder = pattern;
    fresh.mark.Hold(pattern);
    if (g_freshMaker != ::getpid()) {
        g_freshMaker = ::getpid();
        std::atexit(RemoveFreshFoldersAtExit);
    }
    folder = pattern;
    return true;
}

std::vector<std::string> BasesOfPrivateFolders()
{
    std::vector<std::string> bases;
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/') {
        const std::string base = WithoutTrailingSlashes(env);
        if (IsFolder(base))
            bases.push_back(base);
    }
    if (bases.empty() || bases.front() != "/tmp")
        bases.push_back("/tmp");
    return bases;
}

// "velmora-<uid>-" and six characters of mkdtemp.
bool IsFreshName(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}   // namespace

std::vector<std::string> RemoveAbandonedPrivateFolders()
{
    std::vector<std::string> removed;
    const std::string prefix = "velmora-" + std::to_string(::geteuid()) + "-";
    for (const std::string& base : BasesOfPrivateFolders()) {
        DIR* dir = ::opendir(base.c_str());
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
            if (IsFreshName(entry->d_name, prefix))
                names.emplace_back(entry->d_name);
        for (const std::string& name : names) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != ::geteuid())
                continue;
            int lock = -1;
            if (ProbeHolder(::dirfd(dir), name.c_str(), true, &lock) != Holder::None)
                continue;
            const std::string path = Under(base, name);
            std::error_code error;
            std::filesystem::remove_all(path, error);
            ::close(lock);
            if (!error)
                removed.push_back(path);
        }
        ::closedir(dir);
    }
    return removed;
}

// Never logs: the log writer itself asks for this folder.
std::string GetPrivateTempFolder()
{
    std::string folder;
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/') {
        const std::string base = WithoutTrailingSlashes(env);
        if (IsFolder(base) && FolderUnder(base, folder))
            return folder + "/";
    }
    if (FolderUnder("/tmp", folder))
        return folder + "/";
    return "/dev/null/";
}
