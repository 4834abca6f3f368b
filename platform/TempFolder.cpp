#include "platform/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Makes base + "velmora-<uid>" ours and private. Refuses a symbolic link, a
// non-folder and a folder of another user: their content could be read or
// replaced by someone else.
bool MakePrivateFolder(const std::string& folder)
{
    const uid_t uid = ::geteuid();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
    if (ok && (st.st_mode & 07777) != 0700)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

std::string FolderUnder(std::string base)
{
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base != "/")
        base += '/';
    return base + "velmora-" + std::to_string(::geteuid());
}

} // namespace

// Never logs: the log writer itself asks for this folder.
std::string GetPrivateTempFolder()
{
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/') {
        const std::string folder = FolderUnder(env);
        if (MakePrivateFolder(folder))
            return folder + "/";
    }
    const std::string folder = FolderUnder("/tmp");
    if (MakePrivateFolder(folder))
        return folder + "/";
    return "/tmp/";
}
