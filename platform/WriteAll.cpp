// Writing a whole buffer.
#include "platform/WriteAll.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// One call at most this large: a count beyond SSIZE_MAX is the system's to define.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;

// Loop shared by both writers: call receives the next pointer, a length capped at kLargestCall,
// and the bytes done so far.
template <class Call>
int WriteWith(const void* data, std::size_t size, Call call) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = call(p + done, std::min(size - done, kLargestCall), done);
        // Interrupted before taking anything: the same slice is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A zero count with no error would repeat forever, so it ends as EIO.
        if (n == 0) {
            errno = EIO;
            return EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}   // namespace

int WriteAll(int fd, const void* data, std::size_t size) noexcept
{
    return WriteWith(data, size,
                     [fd](const unsigned char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

int WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t at) noexcept
{
    // Each slice goes to at plus the bytes done: with at 100 and 4096 bytes done, it lands at
    // 4196.
    return WriteWith(data, size, [fd, at](const unsigned char* p, std::size_t n, std::size_t done) {
        return ::pwrite(fd, p, n, static_cast<off_t>(at + done));
    });
}
