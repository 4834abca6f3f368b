// Locks that tell whether a living run still owns what it made.
#include "platform/RunOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
// Open MakingOwn spans across all threads; atomic, so spans on different threads need no lock.
std::atomic<int> g_making{0};
}   // namespace

MakingOwn::MakingOwn() { g_making.fetch_add(1); }

MakingOwn::~MakingOwn() { g_making.fetch_sub(1); }

bool MakingOwnUnderway() { return g_making.load() > 0; }

bool HoldAsOwned(int fd)
{
    if (fd < 0)
        return false;
    // Shared, so a run's holds coexist while a cleanup's non-blocking exclusive lock fails; EINTR
    // is retried, any other error answers false.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

OwnedMark& OwnedMark::operator=(OwnedMark&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool OwnedMark::Hold(const std::string& path)
{
    // A folder opens read-only; a file read-write, as a network file system wants for a lock.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR)
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    return Adopt(fd);
}

bool OwnedMark::Adopt(int fd)
{
    if (fd < 0)
        return false;
    // A failed hold closes fd and keeps the former hold; on success the former hold goes only now.
    if (!HoldAsOwned(fd)) {
        ::close(fd);
        return false;
    }
    Release();
    fd_ = fd;
    return true;
}

void OwnedMark::Release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Holder ProbeHolder(int dirFd, const char* name, bool folder, int* lockFd)
{
    *lockFd = -1;
    // A file opens non-blocking so a FIFO cannot stall the probe.
    const int flags = folder ? (O_RDONLY | O_DIRECTORY) : (O_RDWR | O_NONBLOCK | O_NOCTTY);
    const int fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Holder::Unknown;
    int result;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (result == 0) {
        *lockFd = fd;
        return Holder::None;
    }
    const int error = errno;
    ::close(fd);
    // EWOULDBLOCK means some open description still holds a lock; any other failure tells nothing.
    return error == EWOULDBLOCK ? Holder::Living : Holder::Unknown;
}
