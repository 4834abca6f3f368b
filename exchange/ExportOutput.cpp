// Buffered export output with text-mode line ends, and the XML printer writing into it.
#include "exchange/ExportOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

bool WriteAll(int fd, const char* data, std::size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ExportOutput::ExportOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

void ExportOutput::WriteText(const char* data, std::size_t size)
{
    // Every line end becomes CR LF, as in a file written in text mode on Windows.
    while (size > 0) {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t run = lf ? static_cast<std::size_t>(lf - data) : size;
        WriteRaw(data, run);
        if (!lf)
            return;
        WriteRaw("\r\n", 2);
        data += run + 1;
        size -= run + 1;
    }
}

void ExportOutput::WriteRaw(const char* data, std::size_t size)
{
    if (error_ != 0 || size == 0)
        return;
    if (buffer_.size() + size > kBufferSize) {
        if (!Flush())
            return;
        // A large block goes straight to the file.
        if (size >= kBufferSize) {
            if (WriteAll(fd_, data, size, error_))
                flushed_ += size;
            return;
        }
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

void ExportOutput::Patch(std::uint64_t at, const char* data, std::size_t size)
{
    if (error_ != 0)
        return;
    // Still in the buffer, or already in the file.
    std::size_t done = 0;
    while (done < size && at + done < flushed_) {
        const std::uint64_t inFile = flushed_ - (at + done);
        const std::size_t part = inFile < size - done ? static_cast<std::size_t>(inFile) : size - done;
        const ssize_t n = ::pwrite(fd_, data + done, part, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // The part that has not reached the file yet lies in the buffer.
    if (done < size) {
        const std::uint64_t offset = at + done - flushed_;
        std::memcpy(buffer_.data() + offset, data + done, size - done);
    }
}

bool ExportOutput::Flush()
{
    if (error_ != 0)
        return false;
    if (!buffer_.empty()) {
        if (!WriteAll(fd_, buffer_.data(), buffer_.size(), error_))
            return false;
        flushed_ += buffer_.size();
        buffer_.clear();
    }
    return true;
}

void ExportPrinter::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        out_.WriteText(text.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
}
