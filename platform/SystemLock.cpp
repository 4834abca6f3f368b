// A lock shared by every process that opens the same lock file.
#include "platform/SystemLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

SystemLock::~SystemLock() { Close(); }

bool SystemLock::Open(const std::string& lockFilePath)
{
    if (m_fd >= 0)
        return true;
    const int fd = ::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Another user's lock file is refused: its owner could hold the lock for
    // ever and stall every holder of ours.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void SystemLock::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool SystemLock::Lock()
{
    if (m_fd < 0)
        return false;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

void SystemLock::Unlock()
{
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
}
