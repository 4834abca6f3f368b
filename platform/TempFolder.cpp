// The private per-user temporary folder.
#include "platform/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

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

std::mutex g_mutex;
// The fresh folders made this run, by the folder they stand in for.
std::map<std::string, std::string> g_fresh;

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
    if (it != g_fresh.end() && IsPrivateFolder(it->second)) {
        folder = it->second;
        return true;
    }
    std::string pattern = named + "-XXXXXX";
    if (!::mkdtemp(pattern.data()) || !IsPrivateFolder(pattern))
        return false;
    g_fresh[named] = pattern;
    folder = pattern;
    return true;
}

} // namespace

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
