// Reading a document file for the export: opened once, checked, read in fixed pieces.
#include "exchange/DocumentFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exchange/ExportFailure.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

// The descriptor is closed only when Open obtained one; fd_ stays -1 when the open itself failed,
// while a failure after it (fstat, type or size) leaves the descriptor for this destructor to
// close.
DocumentSource::~DocumentSource()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void DocumentSource::Open(const std::wstring& path, const char* fileName)
{
    path_ = path;
    fileName_ = fileName ? fileName : "";
    // Not blocking: a FIFO in a document's place must not hold the export.
    fd_ = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // errno is saved before any tracing, because the trace calls may change it before the message
    // is built.
    if (fd_ < 0) {
        const int error = errno;
        TraceText("[ERROR] file cannot be opened!\n");
        TraceText((WideToUtf8(SystemText(error)) + "\n").c_str());
        throw ExportFailure{DocumentFailureText(fileName, path, SystemText(error))};
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        throw ExportFailure{DocumentFailureText(fileName, path, SystemText(error))};
    }
    // Because of O_NONBLOCK, a FIFO with no writer opens without waiting and is rejected here; a
    // directory is reported with the system's EISDIR text, and any other kind with
    // kReasonNotAFile.
    if (!S_ISREG(st.st_mode)) {
        TraceFormatWStr(L"[ERROR] not a regular file: %s\n", path.c_str());
        throw ExportFailure{DocumentFailureText(
            fileName, path, S_ISDIR(st.st_mode) ? SystemText(EISDIR) : std::wstring(kReasonNotAFile))};
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // The limit is inclusive: a size of 2147483647 bytes passes, and 2147483648 throws.
    if (size_ > kMaxDocumentSize) {
        TraceFormatStr("[ERROR] file is too large for the export: %llu bytes\n", size_);
        throw ExportFailure{DocumentFailureText(fileName, path, kReasonTooLarge)};
    }
    // Blocking mode is restored once the file is known to be regular; when F_GETFL fails, the
    // flags are left as they are.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    // Read once from start to end: a file not in the cache is read ahead in large steps.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void DocumentSource::Read(std::vector<unsigned char> (&buffers)[2],
                          const std::function<void(const unsigned char*, std::size_t)>& consume) const
{
    // A single file's reading starts at buffer 0; the caller has no turn to carry on.
    int turn = 0;
    Read(buffers, turn, consume);
}

void DocumentSource::Read(std::vector<unsigned char> (&buffers)[2], int& turn,
                          const std::function<void(const unsigned char*, std::size_t)>& consume) const
{
    std::uint64_t done = 0;
    // turn flips after each piece. For example, a 7 MiB file with 3 MiB pieces goes into buffers
    // 0, 1, 0 (3, 3 and 1 MiB) and leaves turn at 1. An empty file calls consume never and leaves
    // turn unchanged.
    for (; done < size_; turn ^= 1) {
        std::vector<unsigned char>& piece = buffers[turn];
        // Buffers are only grown, to the full piece size, and never shrunk, so the last short
        // piece reuses the same storage.
        if (piece.size() < kDocumentPiece)
            piece.resize(kDocumentPiece);
        const std::uint64_t left = size_ - done;
        const std::size_t want = left < kDocumentPiece ? static_cast<std::size_t>(left) : kDocumentPiece;
        ReadPiece(piece.data(), done, want);
        consume(piece.data(), want);
        done += want;
    }
}

void DocumentSource::Read(const std::function<unsigned char*(std::size_t)>& buffer,
                          const std::function<void(unsigned char*)>& release,
                          const std::function<void(unsigned char*, std::size_t, bool)>& consume) const
{
    // buffer is asked for exactly the bytes of this piece, and the last flag is true when done
    // reaches size_. An empty file never calls buffer.
    for (std::uint64_t done = 0; done < size_;) {
        const std::uint64_t left = size_ - done;
        const std::size_t want = left < kDocumentPiece ? static_cast<std::size_t>(left) : kDocumentPiece;
        unsigned char* piece = buffer(want);
        try {
            ReadPiece(piece, done, want);
        } catch (...) {
            release(piece);
            throw;
        }
        done += want;
        consume(piece, want, done == size_);
    }
}

void DocumentSource::ReadPiece(unsigned char* into, std::uint64_t done, std::size_t want) const
{
    std::size_t got = 0;
    while (got < want) {
        // pread takes the offset done + got explicitly, so the descriptor's own position is never
        // used or moved. A short read loops for the rest, and EINTR retries.
        const ssize_t n = ::pread(fd_, into + got, want - got, static_cast<off_t>(done + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            TraceText((WideToUtf8(SystemText(error)) + "\n").c_str());
            throw ExportFailure{DocumentFailureText(fileName_.c_str(), path_, SystemText(error))};
        }
        // A zero return means the file ended before the size fstat reported; the export stops
        // rather than sending fewer bytes.
        if (n == 0) {
            TraceText("[ERROR] fread read wrong number ot files!\n");
            throw ExportFailure{DocumentFailureText(fileName_.c_str(), path_, kReasonShortRead)};
        }
        got += static_cast<std::size_t>(n);
    }
}
