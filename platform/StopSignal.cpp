// A flag that a waiting thread sees at once, as a readable descriptor.
#include "platform/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

StopSignal::StopSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void StopSignal::Raise()
{
    // The counter only grows while raised: it stays readable until Lower reads it back to 0.
    m_raised = true;
    if (m_fd < 0)
        return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void StopSignal::Lower()
{
    m_raised = false;
    if (m_fd < 0)
        return;
    std::uint64_t value;
    ssize_t n;
    do {
        n = ::read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}
