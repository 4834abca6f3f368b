#pragma once
// The bytes of an export on their way into a file: buffered output with the line ends of a
// text-mode file, and tinyxml2's printer writing into it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <tinyxml2.h>

#include "foundation/TaskGroup.h"

// Buffered writing into an open file. Text written by the XML printer gets CR LF line ends,
// as a text-mode file on Windows does; raw bytes (base64 bodies) are written as they are.
// Full buffers are written by a task on the shared executor, so that producing the bytes and
// copying them into the file go on at once. The first failing write is remembered and later
// writes do nothing.
class ExportOutput {
public:
    // With writeBack the disk is given what was written at once, and made to keep it step by step,
    // so that the flush to the disk at the end finds little left (an export of gigabytes would
    // otherwise wait for all of it). A failed flush on the way fails the output.
    explicit ExportOutput(int fd, bool writeBack = false);
    ~ExportOutput();
    ExportOutput(const ExportOutput&) = delete;
    ExportOutput& operator=(const ExportOutput&) = delete;

    void WriteText(const char* data, std::size_t size);
    void WriteRaw(const char* data, std::size_t size);
    // Room for up to size bytes (at most kRoom) at the end of the output, to be filled and then
    // committed with the count filled before anything else is written.
    static constexpr std::size_t kRoom = 1 << 20;
    char* Reserve(std::size_t size);
    void Commit(std::size_t size);
    // The base64 text of size bytes at the end of the output, encoded and written by tasks on the
    // shared executor while the caller goes on; the end moves past the text at once. Every piece
    // is a whole text with its padding, so pieces of one body but its last are multiples of 3.
    // The bytes stay untouched until done(bytes) is called (on any thread, also after a failure).
    // Waits while many bytes wait to be encoded.
    void WriteBase64(unsigned char* bytes, std::size_t size, const std::function<void(unsigned char*)>& done);
    // Bytes written so far, in the file or not.
    std::uint64_t Position() const { return handed_ + used_; }
    // Overwrites bytes written earlier, outside every base64 text (a digest that is known only
    // after its body).
    void Patch(std::uint64_t at, const char* data, std::size_t size);
    // Every byte in the file (not necessarily on the disk); false after a failed write.
    bool Flush();
    // The error of the first failed write, or of a task of the output that failed; 0 while none.
    int error() const;
    // Fails the output with error, as a failed write would (what it was to hold cannot be had).
    void Fail(int error);

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::uint64_t at = 0;
        bool patch = false;   // a few bytes written over earlier ones
    };
    struct Body {
        unsigned char* bytes;
        std::size_t size;
        std::uint64_t at;
        std::function<void(unsigned char*)> done;
    };
    void Hand();
    // The tasks: the writer writes the full buffers in turn, an encoder encodes and writes bodies,
    // the write-back gives the disk what is in the file. Each runs while it has work, then ends.
    // Each is given a lock on mutex_, not held, and ends holding it.
    void WriteQueued(std::unique_lock<std::mutex>& lock);
    void EncodeBodies(std::unique_lock<std::mutex>& lock);
    void WriteBack(std::unique_lock<std::mutex>& lock);
    void StartWriterLocked(std::unique_lock<std::mutex>& lock);
    // Marks bytes as in the file; what follows the file's written start without a gap counts.
    void WrittenLocked(std::uint64_t at, std::size_t size);
    // Only the output's user waits, on changed_: woken only while it waits.
    template <class Ready>
    void WaitLocked(std::unique_lock<std::mutex>& lock, Ready ready);
    void WakeUserLocked();

    int fd_;
    const bool writeBack_;
    std::unique_ptr<char[]> current_;
    std::size_t used_ = 0;
    std::uint64_t handed_ = 0;   // bytes handed to the writer before current_

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TaskGroup tasks_;
    bool userWaits_ = false;
    // One write into the file at a time: the file system takes them one by one anyway, and a
    // writer waiting here sleeps rather than spins in the kernel.
    std::mutex fileMutex_;
    std::deque<Block> queue_;
    std::vector<std::unique_ptr<char[]>> spare_;
    bool writing_ = false;   // the writer's task is posted or runs
    bool stop_ = false;
    int error_ = 0;
    std::uint64_t inFile_ = 0;                              // the file's bytes up to here are written
    std::map<std::uint64_t, std::uint64_t> writtenAfter_;   // written ranges beyond inFile_
    std::deque<Body> bodies_;                               // waiting to be encoded, in the output's order
    std::size_t bodyBytes_ = 0;                             // their bytes, and those being encoded
    unsigned encoders_ = 0;                                 // encoders' tasks posted or running
    unsigned encoding_ = 0;                                 // bodies being encoded
    std::vector<std::unique_ptr<char[]>> texts_;            // the encoders' buffers, kept from task to task
    bool writingBack_ = false;                              // the write-back's task is posted or runs
    bool writeBackDone_ = false;
    std::uint64_t givenToDisk_ = 0;   // the write-back's: given to the disk up to here
    std::uint64_t flushed_ = 0;       // and made to keep up to here
};

// tinyxml2's indented printer writing into an ExportOutput: the same bytes as printing a
// built document, without building it.
class ExportPrinter : public tinyxml2::XMLPrinter {
public:
    explicit ExportPrinter(ExportOutput& out) : tinyxml2::XMLPrinter(nullptr, false), out_(out) {}

protected:
    void Write(const char* data, std::size_t size) override { out_.WriteText(data, size); }
    void Putc(char ch) override { out_.WriteText(&ch, 1); }
    void Print(const char* format, ...) override;

private:
    ExportOutput& out_;
};
