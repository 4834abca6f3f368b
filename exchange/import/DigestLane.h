#pragma once
// The digests of an import: the digests of decoded files, taken beside the decoding.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/Md5.h"

class DecodeWorkers;

// Digests of decoded files taken by tasks on the shared executor, several files at once, so that
// the file after is decoded and placed meanwhile. Memory stays bounded: lanes far behind take no
// more, and the caller hashes for itself.
class DigestLane {
public:
    // buffers: where the bytes go once hashed (freed without).
    explicit DigestLane(DecodeWorkers* buffers = nullptr);
    DigestLane(const DigestLane&) = delete;
    DigestLane& operator=(const DigestLane&) = delete;

    // Takes bytes (from malloc; the lane frees them) to hash: their ticket, or 0 when the lane
    // does not take them (the caller keeps them).
    std::uint64_t Give(unsigned char* bytes, std::size_t size);
    // A file given in pieces: Open gives its ticket (0: no lane, hash it yourself), Add each piece
    // in order, the last one marked. Add takes the bytes whatever happens; while the lane holds
    // too much it waits for room.
    std::uint64_t Open();
    void Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last);
    // The digest of ticket as 32 lower-case hex digits. wait: until it is taken; else false while
    // it is not. A ticket asked for forgets every one before it.
    bool Take(std::uint64_t ticket, bool wait, std::string& hex);
    // 0, or the error of a digest task that failed: no digest not yet taken comes then.
    int Failure() const { return workers_.Failure(); }

private:
    const std::function<void(unsigned char*)> release_;
    Md5Workers workers_;
};
