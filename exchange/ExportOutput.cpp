// Buffered export output with text-mode line ends, and the XML printer writing into it.
#include "exchange/ExportOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Base64.h"

namespace {

constexpr std::size_t kBufferSize = 4 << 20;
// Full buffers waiting for the writer: the producer waits when it is this far ahead.
constexpr std::size_t kQueued = 2;
// The disk is given the file's new bytes in steps of this size.
constexpr std::uint64_t kWriteBackStep = 16 << 20;
// And it is made to keep them in steps of this size: a disk that holds what it was given in a
// cache of its own (a virtual machine's) would otherwise take all of it at the final flush.
constexpr std::uint64_t kFlushStep = std::uint64_t{128} << 20;
// Bytes of bodies waiting for their encoding: the caller waits when it is this far ahead.
constexpr std::size_t kBodyWindow = 24 << 20;
// A body's bytes encoded at a time by the output's threads, and by the caller when it has none
// (a multiple of 3 whose text fits in the room the output gives).
constexpr std::size_t kBodyBlock = 3 << 20;
constexpr std::size_t kInlineBlock = 3 * (ExportOutput::kRoom / 4) - 3;
static_assert(kBodyBlock % 3 == 0 && Base64Stream::MaxEncodedSize(kInlineBlock) + 4 <= ExportOutput::kRoom);

bool WriteAll(int fd, const char* data, std::size_t size, std::uint64_t at, int& error)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        data += n;
        at += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}   // namespace

ExportOutput::ExportOutput(int fd, bool writeBack)
    : fd_(fd), current_(new char[kBufferSize]), thread_([this] { Loop(); })
{
    if (writeBack)
        writeBack_ = std::thread([this] { WriteBack(); });
}

ExportOutput::~ExportOutput()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (std::thread& t : encoders_)
        t.join();
    if (writeBack_.joinable())
        writeBack_.join();
    for (Body& body : bodies_)
        body.done(body.bytes);
}

int ExportOutput::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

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
    while (size > 0) {
        if (used_ == kBufferSize)
            Hand();
        const std::size_t part = std::min(size, kBufferSize - used_);
        std::memcpy(current_.get() + used_, data, part);
        used_ += part;
        data += part;
        size -= part;
    }
}

char* ExportOutput::Reserve(std::size_t size)
{
    if (size > kBufferSize - used_)
        Hand();
    return current_.get() + used_;
}

void ExportOutput::Commit(std::size_t size) { used_ += size; }

void ExportOutput::Hand()
{
    if (used_ == 0)
        return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kQueued || error_ != 0; });
    if (error_ == 0) {
        queue_.push_back(Block{std::move(current_), used_, handed_, false});
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    handed_ += used_;
    used_ = 0;
    lock.unlock();
    changed_.notify_all();
    if (!current_)
        current_.reset(new char[kBufferSize]);
}

void ExportOutput::Loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        Block block = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        int error = 0;
        bool written;
        {
            std::lock_guard file(fileMutex_);
            written = WriteAll(fd_, block.bytes.get(), block.size, block.at, error);
        }
        lock.lock();
        if (written && !block.patch)
            WrittenLocked(block.at, block.size);
        writing_ = false;
        if (!written && error_ == 0)
            error_ = error;
        if (!block.patch && spare_.size() < kQueued)
            spare_.push_back(std::move(block.bytes));
        if (error_ != 0)
            queue_.clear();
        changed_.notify_all();
    }
}

void ExportOutput::WrittenLocked(std::uint64_t at, std::size_t size)
{
    if (size == 0)
        return;
    if (at != inFile_) {
        writtenAfter_.emplace(at, at + size);
        return;
    }
    inFile_ = at + size;
    for (auto next = writtenAfter_.begin(); next != writtenAfter_.end() && next->first == inFile_;
         next = writtenAfter_.erase(next))
        inFile_ = next->second;
}

void ExportOutput::WriteBase64(unsigned char* bytes, std::size_t size, const std::function<void(unsigned char*)>& done)
{
    if (size == 0) {
        done(bytes);
        return;
    }
    const auto encodeHere = [&] {
        Base64Stream base64;
        for (std::size_t from = 0; from < size; from += kInlineBlock) {
            const std::size_t part = std::min(kInlineBlock, size - from);
            Commit(base64.Encode(bytes + from, part, Reserve(Base64Stream::MaxEncodedSize(part) + 4)));
        }
        Commit(base64.Finish(Reserve(4)));
        done(bytes);
    };
    // A small body is encoded here, into the buffer with the text around it: handed to a
    // thread, it would cost that text a write of its own.
    if (size <= kInlineBlock) {
        encodeHere();
        return;
    }
    Hand();   // the text before the body goes to the writer first
    const std::uint64_t at = handed_;
    const std::size_t length = Base64Stream::MaxEncodedSize(size);
    std::unique_lock lock(mutex_);
    if (encoders_.empty() && !encodersFailed_) {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 3u);
        try {
            for (unsigned i = 0; i < threads; ++i)
                encoders_.emplace_back([this] { Encode(); });
        } catch (const std::exception&) {
            encodersFailed_ = encoders_.empty();
        }
    }
    if (encodersFailed_) {
        // No thread: the text is encoded here, a block at a time.
        lock.unlock();
        encodeHere();
        return;
    }
    changed_.wait(lock, [&] { return bodyBytes_ == 0 || bodyBytes_ + size <= kBodyWindow || error_ != 0; });
    handed_ += length;
    if (error_ != 0) {
        lock.unlock();
        done(bytes);
        return;
    }
    bodies_.push_back(Body{bytes, size, at, done});
    bodyBytes_ += size;
    lock.unlock();
    changed_.notify_all();
}

void ExportOutput::Encode()
{
    std::unique_ptr<char[]> text;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !bodies_.empty(); });
        if (stop_)
            return;
        Body body = std::move(bodies_.front());
        bodies_.pop_front();
        ++encoding_;
        const bool failed = error_ != 0;
        lock.unlock();
        int error = 0;
        bool written = true;
        std::uint64_t at = body.at;
        if (!failed) {
            if (!text)
                text.reset(new char[Base64Stream::MaxEncodedSize(kBodyBlock) + 4]);
            Base64Stream base64;
            for (std::size_t from = 0; written && from < body.size; from += kBodyBlock) {
                const std::size_t part = std::min(kBodyBlock, body.size - from);
                std::size_t n = base64.Encode(body.bytes + from, part, text.get());
                if (from + part == body.size)
                    n += base64.Finish(text.get() + n);
                std::lock_guard file(fileMutex_);
                written = WriteAll(fd_, text.get(), n, at, error);
                at += n;
            }
        }
        body.done(body.bytes);
        lock.lock();
        --encoding_;
        bodyBytes_ -= body.size;
        if (!failed && written)
            WrittenLocked(body.at, static_cast<std::size_t>(at - body.at));
        if (!written && error_ == 0)
            error_ = error;
        changed_.notify_all();
    }
}

void ExportOutput::WriteBack()
{
    std::unique_lock lock(mutex_);
    std::uint64_t given = 0;
    std::uint64_t flushed = 0;
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || writeBackDone_ || inFile_ - given >= kWriteBackStep; });
        if (stop_ || writeBackDone_)
            return;
        const std::uint64_t end = inFile_;
        lock.unlock();
        // Only a hint: where the file system cannot take it, the flush at the end does the work.
        ::sync_file_range(fd_, static_cast<off_t>(given), static_cast<off_t>(end - given), SYNC_FILE_RANGE_WRITE);
        int error = 0;
        if (end - flushed >= kFlushStep) {
            if (::fdatasync(fd_) != 0 && errno != EINTR)
                error = errno;
            flushed = end;
        }
        lock.lock();
        given = end;
        if (error != 0 && error_ == 0) {
            // The flush at the end would not hear of it again through this descriptor.
            error_ = error;
            changed_.notify_all();
        }
    }
}

void ExportOutput::Patch(std::uint64_t at, const char* data, std::size_t size)
{
    // The part that lies in the current buffer is overwritten there; the part handed to the
    // writer follows it in order, after the bytes it overwrites.
    if (at + size > handed_) {
        const std::size_t from = at >= handed_ ? 0 : static_cast<std::size_t>(handed_ - at);
        std::memcpy(current_.get() + (at + from - handed_), data + from, size - from);
        size = from;
    }
    if (size == 0)
        return;
    Block block{std::unique_ptr<char[]>(new char[size]), size, at, true};
    std::memcpy(block.bytes.get(), data, size);
    {
        std::lock_guard lock(mutex_);
        if (error_ != 0)
            return;
        queue_.push_back(std::move(block));
    }
    changed_.notify_all();
}

bool ExportOutput::Flush()
{
    Hand();
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [this] { return (queue_.empty() && !writing_ && bodies_.empty() && encoding_ == 0) || error_ != 0; });
    const bool written = error_ == 0;
    // The file may be closed next: nothing more is given to the disk through its descriptor.
    writeBackDone_ = true;
    lock.unlock();
    changed_.notify_all();
    if (writeBack_.joinable())
        writeBack_.join();
    return written;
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
