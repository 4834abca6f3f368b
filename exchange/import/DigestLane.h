#pragma once
// The digest relay of an import: the digests of decoded files, taken beside the decoding.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Md5.h"

class DecodeWorkers;

// Digests of decoded files taken on threads of their own, several files at once, so that the
// file after is decoded and placed meanwhile. Memory stays bounded: lanes far behind take no
// more, and the caller hashes for itself.
class DigestLane {
public:
    // buffers: where the bytes go once hashed (freed without).
    explicit DigestLane(DecodeWorkers* buffers = nullptr);
    ~DigestLane();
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

private:
    // The pieces of Add are passed on to the workers by a thread of the lane's own: passing one on
    // may wait for the workers' threads to run, which on a busy machine would hold the import up.
    struct Passing {
        std::uint64_t ticket;
        unsigned char* bytes;
        std::size_t size;
        bool last;
    };
    void PassOn();
    bool HoldsLocked(std::uint64_t ticket) const;

    const std::function<void(unsigned char*)> release_;
    Md5Workers workers_;
    std::mutex mutex_;
    std::condition_variable given_;    // the passing thread waits for pieces
    std::condition_variable passed_;   // Add waits for room, Take for its pieces to be passed on
    std::deque<Passing> passing_;
    std::size_t held_ = 0;       // bytes of passing_ and of the piece being passed on
    std::uint64_t inHand_ = 0;   // the ticket of the piece being passed on
    int waiting_ = 0;            // callers asleep on passed_
    bool stop_ = false;
    bool noThread_ = false;   // the passing thread could not be started: Add passes on itself
    std::thread passer_;
};
