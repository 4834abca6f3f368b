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
#include "foundation/Executor.h"
#include "platform/WriteAll.h"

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
// A body's bytes encoded at a time by the encoders, and by the caller when it has none
// (a multiple of 3 whose text fits in the room the output gives).
constexpr std::size_t kBodyBlock = 3 << 20;
constexpr std::size_t kInlineBlock = 3 * (ExportOutput::kRoom / 4) - 3;
static_assert(kBodyBlock % 3 == 0 && Base64Stream::MaxEncodedSize(kInlineBlock) + 4 <= ExportOutput::kRoom);

}   // namespace

ExportOutput::ExportOutput(int fd, bool writeBack)
    : fd_(fd),
      writeBack_(writeBack),
      current_(new char[kBufferSize]),
      tasks_(Executor::Shared(), mutex_, "ExportOutput", [this] {
          // A task that failed fails the output as a failed write does.
          if (error_ == 0)
              error_ = tasks_.FailedLocked();
          queue_.clear();
          changed_.notify_all();
      })
{
}

ExportOutput::~ExportOutput()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    tasks_.JoinLocked(lock);
    lock.unlock();
    for (Body& body : bodies_)
        body.done(body.bytes);
}

template <class Ready>
void ExportOutput::WaitLocked(std::unique_lock<std::mutex>& lock, Ready ready)
{
    userWaits_ = true;
    changed_.wait(lock, ready);
    userWaits_ = false;
}

void ExportOutput::WakeUserLocked()
{
    if (userWaits_)
        changed_.notify_one();
}

int ExportOutput::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

void ExportOutput::Fail(int error)
{
    std::lock_guard lock(mutex_);
    if (error_ == 0)
        error_ = error;
    queue_.clear();
    WakeUserLocked();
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
    WaitLocked(lock, [this] { return queue_.size() < kQueued || error_ != 0; });
    if (error_ == 0) {
        queue_.push_back(Block{std::move(current_), used_, handed_, false});
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
        StartWriterLocked(lock);
    }
    handed_ += used_;
    used_ = 0;
    lock.unlock();
    if (!current_)
        current_.reset(new char[kBufferSize]);
}

void ExportOutput::StartWriterLocked(std::unique_lock<std::mutex>& lock)
{
    if (writing_ || queue_.empty())
        return;
    writing_ = true;
    const auto write = [this](std::unique_lock<std::mutex>& own) { WriteQueued(own); };
    if (tasks_.PostLocked("writing the output", write))
        return;
    // No thread to be had: the user writes.
    tasks_.RunHereLocked(lock, "writing the output", write);
}

void ExportOutput::WriteQueued(std::unique_lock<std::mutex>& lock)
{
    lock.lock();
    while (!stop_ && !queue_.empty()) {
        Block block = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        int error = 0;
        bool written;
        {
            std::lock_guard file(fileMutex_);
            error = WriteAllAt(fd_, block.bytes.get(), block.size, block.at);
            written = error == 0;
        }
        lock.lock();
        if (written && !block.patch)
            WrittenLocked(block.at, block.size);
        if (!written && error_ == 0)
            error_ = error;
        if (!block.patch && spare_.size() < kQueued)
            spare_.push_back(std::move(block.bytes));
        if (error_ != 0)
            queue_.clear();
        WakeUserLocked();
    }
    writing_ = false;
    WakeUserLocked();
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
    if (writeBack_ && !writingBack_ && !writeBackDone_ && !stop_ && inFile_ - givenToDisk_ >= kWriteBackStep) {
        // Only a hint where no thread can be had: the flush at the end does the work then.
        writingBack_ = tasks_.PostLocked("giving the file to the disk",
                                         [this](std::unique_lock<std::mutex>& lock) { WriteBack(lock); });
    }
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
    // A small body is encoded here, into the buffer with the text around it: handed to an
    // encoder, it would cost that text a write of its own.
    if (size <= kInlineBlock) {
        encodeHere();
        return;
    }
    Hand();   // the text before the body goes to the writer first
    const std::uint64_t at = handed_;
    const std::size_t length = Base64Stream::MaxEncodedSize(size);
    std::unique_lock lock(mutex_);
    WaitLocked(lock, [&] { return bodyBytes_ == 0 || bodyBytes_ + size <= kBodyWindow || error_ != 0; });
    if (error_ != 0) {
        handed_ += length;
        lock.unlock();
        done(bytes);
        return;
    }
    // Another encoder only while the bodies waiting outnumber those about to be taken.
    if (encoders_ - encoding_ <= bodies_.size() && encoders_ < Parallel::EncodeTasks()) {
        ++encoders_;
        if (!tasks_.PostLocked("encoding bodies", [this](std::unique_lock<std::mutex>& own) { EncodeBodies(own); })) {
            --encoders_;
            if (encoders_ == 0) {
                // No thread to be had: the text is encoded here, a block at a time.
                lock.unlock();
                encodeHere();
                return;
            }
        }
    }
    handed_ += length;
    bodies_.push_back(Body{bytes, size, at, done});
    bodyBytes_ += size;
}

void ExportOutput::EncodeBodies(std::unique_lock<std::mutex>& lock)
{
    std::unique_ptr<char[]> text;
    lock.lock();
    if (!texts_.empty()) {
        text = std::move(texts_.back());
        texts_.pop_back();
    }
    while (!stop_ && !bodies_.empty()) {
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
                text.reset(new (std::nothrow) char[Base64Stream::MaxEncodedSize(kBodyBlock) + 4]);
            if (!text) {
                written = false;
                error = ENOMEM;
            }
            Base64Stream base64;
            for (std::size_t from = 0; written && from < body.size; from += kBodyBlock) {
                const std::size_t part = std::min(kBodyBlock, body.size - from);
                std::size_t n = base64.Encode(body.bytes + from, part, text.get());
                if (from + part == body.size)
                    n += base64.Finish(text.get() + n);
                std::lock_guard file(fileMutex_);
                error = WriteAllAt(fd_, text.get(), n, at);
                written = error == 0;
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
        WakeUserLocked();
    }
    if (text)
        texts_.push_back(std::move(text));
    --encoders_;
    WakeUserLocked();
}

void ExportOutput::WriteBack(std::unique_lock<std::mutex>& lock)
{
    lock.lock();
    while (!stop_ && !writeBackDone_ && inFile_ - givenToDisk_ >= kWriteBackStep) {
        const std::uint64_t given = givenToDisk_;
        const std::uint64_t end = inFile_;
        lock.unlock();
        // Only a hint: where the file system cannot take it, the flush at the end does the work.
        ::sync_file_range(fd_, static_cast<off_t>(given), static_cast<off_t>(end - given), SYNC_FILE_RANGE_WRITE);
        int error = 0;
        if (end - flushed_ >= kFlushStep) {
            if (::fdatasync(fd_) != 0 && errno != EINTR)
                error = errno;
            flushed_ = end;
        }
        lock.lock();
        givenToDisk_ = end;
        if (error != 0 && error_ == 0) {
            // The flush at the end would not hear of it again through this descriptor.
            error_ = error;
            WakeUserLocked();
        }
    }
    writingBack_ = false;
    WakeUserLocked();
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
    std::unique_lock lock(mutex_);
    if (error_ != 0)
        return;
    queue_.push_back(std::move(block));
    StartWriterLocked(lock);
}

bool ExportOutput::Flush()
{
    Hand();
    std::unique_lock lock(mutex_);
    WaitLocked(lock,
               [this] { return (queue_.empty() && !writing_ && bodies_.empty() && encoding_ == 0) || error_ != 0; });
    const bool written = error_ == 0;
    // The file may be closed next: nothing more is given to the disk through its descriptor.
    writeBackDone_ = true;
    // A write-back that failed never clears its mark: then every task has ended.
    WaitLocked(lock, [this] { return !writingBack_ || tasks_.GivenUpLocked(); });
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
