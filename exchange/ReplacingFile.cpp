// A file written under a temporary name and renamed into its target's place when complete.
#include "exchange/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "windowservices/WrittenFolders.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"

namespace {

constexpr const char* kLongExportBase = "velmora-export";

void SyncFolder(const std::filesystem::path& folder)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}   // namespace

ReplacingFile::~ReplacingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
}

bool ReplacingFile::Create(const std::filesystem::path& requested, int& error)
{
    std::error_code ec;
    target_ = requested;
    if (std::filesystem::is_symlink(target_, ec)) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(target_, ec);
        if (!ec)
            target_ = resolved;
    }
    struct stat old {};
    const bool hadOld = ::stat(target_.c_str(), &old) == 0;
    if (hadOld && !S_ISREG(old.st_mode)) {
        error = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // Replacing the file would pass over its permissions.
    if (hadOld && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        error = errno;
        return false;
    }
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty())
        folder = ".";
    // Remembered first: a run killed from here on leaves its temporary to the next start.
    RememberWrittenFolder(folder);
    RemoveDeadTemporariesIn(folder);
    std::string name = (folder / (HiddenTemporaryPrefix(target_, kLongExportBase) + "XXXXXX")).string();
    {
        const MakingOwn making;
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            error = errno;
            return false;
        }
        temp_ = name;
        mark_.Adopt(::dup(fd_));
    }
    const mode_t mode = hadOld ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (::fchmod(fd_, mode) != 0) {
        error = errno;
        return false;
    }
    if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)!::fchown(fd_, old.st_uid, old.st_gid);   // best effort: only the owner may give it away
    return true;
}

bool ReplacingFile::CloseDescriptor(int& error)
{
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool ReplacingFile::Commit(int& error)
{
    if (temp_.empty()) {
        error = EBADF;
        return false;
    }
    // A library that wrote the file by its name may have put a new file in its place.
    mark_.Hold(temp_.string());
    // The content reaches the disk before the name does: after a power loss the name must not
    // point at an empty file, whether or not an older one was there. A file written by name
    // elsewhere is flushed through a descriptor of its own.
    {
        const int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            error = errno;
            if (fd >= 0 && fd != fd_)
                ::close(fd);
            return false;
        }
        if (fd != fd_)
            ::close(fd);
    }
    if (!CloseDescriptor(error))
        return false;
    HalfDone("export");
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = errno;
        return false;
    }
    committed_ = true;
    SyncFolder(target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path());
    return true;
}
