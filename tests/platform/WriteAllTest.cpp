// Writing a whole buffer: every byte arrives in order through short writes and writes that a
// signal interrupts, and a refusal of the system comes back as its error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/WriteAll.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A signal handler without SA_RESTART for the test's duration: a write that the signal meets
// returns early, as it does in a program that installs handlers of its own.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR2, &action, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR2, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

std::vector<unsigned char> Pattern(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 131 + i / 4093) & 0xff);
    return bytes;
}

TEST(WriteAll, EveryByteThroughAPipeWhoseWritesASignalCutsShort)
{
    const InterruptingSignal handler;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::vector<unsigned char> data = Pattern(4 << 20);
    g_signals = 0;

    std::promise<void> readAll;
    std::promise<int> result;
    std::thread writer([&] {
        result.set_value(WriteAll(ends[1], data.data(), data.size()));
        ::close(ends[1]);
        // Stays until the reader is done, so that no signal is sent to a thread that has gone.
        readAll.get_future().wait();
    });
    // The reader takes the pipe in small pieces and signals the writer after each: a writer
    // blocked on the full pipe returns with part written, or with EINTR before any.
    std::vector<unsigned char> got;
    unsigned char piece[4096];
    for (;;) {
        const ssize_t n = ::read(ends[0], piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0)
            break;
        got.insert(got.end(), piece, piece + n);
        pthread_kill(writer.native_handle(), SIGUSR2);
    }
    readAll.set_value();
    writer.join();
    ::close(ends[0]);

    EXPECT_EQ(result.get_future().get(), 0);
    EXPECT_GT(g_signals.load(), 0);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes arrive in order, none twice";
}

TEST(WriteAll, AtAnOffsetLeavesThePositionAndTheRest)
{
    const fs::path file = fs::temp_directory_path() / "write-all-at";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WriteAll(fd, "0123456789", 10), 0);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(WriteAllAt(fd, "ab", 2, 5), 0);
    EXPECT_EQ(WriteAllAt(fd, "XY", 2, 12), 0) << "beyond the end: the gap reads as zeros";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
    char back[14] = {};
    ASSERT_EQ(::pread(fd, back, sizeof back, 0), 14);
    EXPECT_EQ(std::string(back, sizeof back), std::string("01234ab789\0\0XY", 14));
    ::close(fd);
    fs::remove(file);
}

// A descriptor the system refuses to write to, opened by the case and closed after it.
struct RefusalCase {
    const char* name;
    std::function<int()> open;   // the descriptor to write to
    bool at;                     // WriteAllAt rather than WriteAll
    int error;
};

int Opened(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

// The writing end of a pipe whose reading end is closed (SIGPIPE is ignored by the case).
int WidowedPipe()
{
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    ::close(ends[0]);
    return ends[1];
}

TEST(WriteAll, RefusalGivesTheSystemsError)
{
    const RefusalCase cases[] = {
        {"full device", [] { return Opened("/dev/full", O_WRONLY); }, false, ENOSPC},
        {"full device at an offset", [] { return Opened("/dev/full", O_WRONLY); }, true, ENOSPC},
        {"pipe without a reader", WidowedPipe, false, EPIPE},
        {"pipe at an offset", WidowedPipe, true, ESPIPE},
        {"descriptor opened for reading", [] { return Opened("/dev/zero", O_RDONLY); }, false, EBADF},
    };
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const std::vector<unsigned char> data = Pattern(1 << 20);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        errno = 0;
        const int error = c.at ? WriteAllAt(fd, data.data(), data.size(), 7) : WriteAll(fd, data.data(), data.size());
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(errno, c.error) << "errno tells the same";
        ::close(fd);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

}   // namespace
