// Decoding an embedded file's base64 text into a file: in one piece, side by side on the
// decoding pool, or skipping white space.
#include "exchange/import/BodyDecoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "exchange/import/DigestLane.h"
#include "exchange/import/Import.h"
#include "foundation/Base64.h"
#include "foundation/Executor.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "platform/WriteAll.h"

bool HasBase64Blank(const char* text, std::size_t length)
{
    for (const char blank : {' ', '\t', '\n', '\r'})
        if (std::memchr(text, blank, length))
            return true;
    return false;
}

namespace {

// Text with white space between its characters: read in order, the blanks dropped, and decoded
// in whole groups of 4. The last group is held back until no further character follows, so
// that padding is taken only at the very end.
bool DecodeSkippingBlanks(std::uint64_t length, const Base64Source& text,
                          const std::function<bool(const unsigned char*, std::size_t)>& write)
{
    std::string storage;
    std::string pending;
    std::vector<unsigned char> decoded;
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodePiece, length - at));
        const char* chars = text(at, count, storage);
        if (!chars)
            return false;
        at += count;
        for (std::size_t i = 0; i < count; ++i)
            if (!IsBlank(chars[i]))
                pending.push_back(chars[i]);
        const std::size_t whole = pending.size() / 4 * 4;
        const std::size_t ready = at < length ? (whole >= 4 ? whole - 4 : 0) : pending.size();
        if (ready == 0)
            continue;
        // Padding ends the whole text: a part before the last may not end in it.
        if (at < length || ready < pending.size()) {
            if (pending[ready - 1] == '=')
                return false;
        }
        if (decoded.size() < ready / 4 * 3)
            decoded.resize(ready / 4 * 3);
        std::size_t size = 0;
        if (!Base64DecodeInto(pending.data(), ready, decoded.data(), &size) || !write(decoded.data(), size))
            return false;
        pending.erase(0, ready);
    }
    return pending.empty();
}

thread_local FileWriteFailure g_lastFailure;

}   // namespace

FileWriteFailure LastFileWriteFailure() { return g_lastFailure; }

void TraceFileWriteFailure(const FileWriteFailure& failure)
{
    if (failure.step == FileWriteFailure::kOpen) {
        std::wstring message;
        try {
            message = GetSystemErrorText(failure.error);
        } catch (const std::exception&) {
        }
        TraceFormatW(L"Cannot save file\n%s\n", message.c_str());
    } else if (failure.step == FileWriteFailure::kWrite) {
        TraceFormat("Cannot save file\n%s\n", std::strerror(failure.error));
    }
}

namespace {

// Where a body's decoded bytes go: the file written in order, and the digest they are added to
// unless it is taken elsewhere.
struct DecodedFile {
    int fd;
    MD5* digest;
    DigestLane* lane;
    std::uint64_t* ticket;   // with lane: the lane's ticket of the bytes, set once all are given
    DecodeWorkers* workers;
    std::atomic<int>* writeError;   // the first write that failed, from whichever thread wrote

    // The first failed write is the one the user is told of.
    void Failed(int error) const
    {
        int none = 0;
        writeError->compare_exchange_strong(none, error);
        TraceFileWriteFailure({FileWriteFailure::kWrite, error});
    }

    // The next bytes of the file, written in order. hashed: their digest is taken elsewhere.
    bool Write(const unsigned char* bytes, std::size_t size, bool hashed = false) const
    {
        if (digest && !hashed)
            digest->Update(bytes, static_cast<std::uint32_t>(size));
        if (const int error = WriteAll(fd, bytes, size); error != 0) {
            Failed(error);
            return false;
        }
        return true;
    }
};

// A body of one piece, decoded here in a buffer of the workers' when there are some, written, and
// handed to the lane to be hashed, or hashed here.
bool DecodeInOnePiece(std::uint64_t length, const Base64Source& text, const DecodedFile& out)
{
    const std::size_t count = static_cast<std::size_t>(length);
    DecodeWorkers* const workers = out.workers;
    auto* bytes =
        static_cast<unsigned char*>(workers ? workers->Buffer() : std::malloc(std::max(count / 4 * 3, std::size_t{1})));
    std::size_t size = 0;
    bool ok = false;
    try {
        std::string storage;
        const char* chars = bytes ? text(0, count, storage) : nullptr;
        ok = chars && Base64DecodeInto(chars, count, bytes, &size);
    } catch (const std::exception&) {
        ok = false;
    }
    const bool onLane = out.lane && out.ticket;
    ok = ok && out.Write(bytes, size, onLane);
    if (ok && onLane) {
        // Written now, hashed by the lane (which gives the buffer back).
        if ((*out.ticket = out.lane->Give(bytes, size)) != 0)
            bytes = nullptr;
        else if (out.digest)
            out.digest->Update(bytes, static_cast<std::uint32_t>(size));
    }
    if (workers)
        workers->Release(bytes);
    else
        std::free(bytes);
    return ok;
}

// Writes a decoded piece at its place in the file: 0, or the system's error.
int WritePieceAt(int fd, const unsigned char* bytes, std::size_t size, std::uint64_t at)
{
    return WriteAllAt(fd, bytes, size, at);
}

// A body of several pieces, decoded side by side on the workers, a few ahead of the caller, each
// written into its place by the task that decoded it; then, in their order, each goes to the lane,
// so that the next file need not wait for this one's digest, or is hashed here. A failed write is
// traced for the first piece that failed, as a writing in order would.
bool DecodeSideBySide(std::uint64_t length, std::size_t pieces, const Base64Source& text, const DecodedFile& out)
{
    DecodeWorkers* workers = out.workers;
    std::optional<DecodeWorkers> own;
    if (!workers) {
        try {
            own.emplace(static_cast<unsigned>(std::min<std::size_t>(pieces, Parallel::DecodeTasks())));
        } catch (const std::exception&) {
            return false;
        }
        workers = &*own;
    }
    const std::uint64_t laneTicket = out.digest && out.lane && out.ticket ? out.lane->Open() : 0;
    std::size_t given = 0;
    const int fd = out.fd;
    const DecodeWorkers::Outcome outcome = workers->Decode(
        length, text,
        [fd](const unsigned char* bytes, std::size_t size, std::uint64_t at) {
            return WritePieceAt(fd, bytes, size, at);
        },
        [&](unsigned char* bytes, std::size_t size, int error) {
            if (error != 0) {
                out.Failed(error);
                workers->Release(bytes);
                return false;
            }
            if (laneTicket) {
                out.lane->Add(laneTicket, bytes, size, ++given == pieces);   // the lane's now
                return true;
            }
            if (out.digest)
                out.digest->Update(bytes, static_cast<std::uint32_t>(size));
            workers->Release(bytes);
            return true;
        });
    if (outcome == DecodeWorkers::Outcome::kNoThread)
        TraceText("base64byte2File: no thread to decode with\n");
    // A decoding task that failed: told as a write that failed.
    if (outcome == DecodeWorkers::Outcome::kFailed)
        if (const int error = workers->Failure(); error != 0)
            out.Failed(error);
    const bool ok = outcome == DecodeWorkers::Outcome::kDone;
    if (ok && laneTicket)
        *out.ticket = laneTicket;
    return ok;
}

}   // namespace

bool DecodeBase64ToFile(std::uint64_t length, const Base64Source& text, const std::wstring& path, MD5* digest,
                        bool blanks, DigestLane* lane, std::uint64_t* ticket, DecodeWorkers* workers)
{
    g_lastFailure = {FileWriteFailure::kDecode, 0};
    if (ticket)
        *ticket = 0;
    if (length % 4 != 0 && !blanks)
        return false;
    const std::string file = WideToUtf8(path);
    // The decoding folder is private; the file keeps this mode in the project, as an attached one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        g_lastFailure = {FileWriteFailure::kOpen, errno};
        TraceFileWriteFailure(g_lastFailure);
        return false;
    }
    std::atomic<int> writeError{0};
    const DecodedFile out{fd, digest, lane, ticket, workers, &writeError};
    const std::size_t pieces = static_cast<std::size_t>((length + kDecodePiece - 1) / kDecodePiece);
    bool ok = false;
    if (blanks) {
        try {
            ok = DecodeSkippingBlanks(
                length, text, [&out](const unsigned char* bytes, std::size_t size) { return out.Write(bytes, size); });
        } catch (const std::exception&) {
            ok = false;   // out of memory: the file fails
        }
    } else {
        ok = pieces == 0 ||
             (pieces == 1 ? DecodeInOnePiece(length, text, out) : DecodeSideBySide(length, pieces, text, out));
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        g_lastFailure = {FileWriteFailure::kClose, errno};
    } else if (!ok && writeError.load() != 0) {
        g_lastFailure = {FileWriteFailure::kWrite, writeError.load()};
    } else if (ok) {
        g_lastFailure = {};
    }
    if (!ok)
        ::unlink(file.c_str());
    return ok;
}

bool base64byte2File(const char* text, std::size_t length, const std::wstring& path, MD5* digest)
{
    return DecodeBase64ToFile(
        length, [text](std::uint64_t at, std::size_t, std::string&) { return text + at; }, path, digest,
        HasBase64Blank(text, length));
}
