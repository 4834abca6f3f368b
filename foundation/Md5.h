#pragma once
// The MD5 digest of RFC 1321 as a value type on the caller's stack.
#include <cstddef>
#include <cstdint>
#include <string>

class MD5 {
public:
    MD5();
    // Adds bytes to the computation; may be called any number of times before Finalize.
    void Update(const unsigned char* input, std::uint32_t length);

    // How several digests are taken side by side: one block of each at once in the lanes of the
    // vector unit (16 bytes of lanes: 4 digests, 32: 8), or one after another.
    enum class Lanes { Best, OneByOne, Sse2, Avx2, Avx512 };
    // Whether this processor can take digests in that way (Best and OneByOne: always).
    static bool Supported(Lanes lanes);
    // Adds input[i] (size[i] bytes) to *md5[i] for every i below count: the same digests as
    // Update on each in turn. An unsupported way is taken as Best.
    static void UpdateSideBySide(MD5* const md5[], const unsigned char* const input[], const std::size_t size[],
                                 std::size_t count, Lanes lanes = Lanes::Best);
    // Pads, stores the digest and forgets the input; a second call changes nothing.
    MD5& Finalize();
    // The digest as 32 lower-case hexadecimal digits; empty before Finalize.
    std::string HexDigest() const;

private:
    friend struct Md5Lanes;
    void Transform(const unsigned char block[64]);
    // The bytes in buffer, waiting for the rest of their block.
    std::uint32_t Buffered() const { return (count[0] >> 3) & 0x3F; }
    void Count(std::uint64_t bytes);

    bool finalized;
    unsigned char buffer[64];
    std::uint32_t count[2];   // bits so far, low word first
    std::uint32_t state[4];
    unsigned char digest[16];
};

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/TaskGroup.h"

// Digests of several files taken at once by a few tasks on the shared executor. The pieces of one
// file are hashed one after another in the order given; the pieces of different files side by
// side, the oldest file first, as a text that needs its digests in order would ask for them. A
// task takes every file waiting, up to 8, and hashes them at once in the lanes of the vector unit.
// Memory stays bounded: at most maxBytes wait at once, a caller with more waits for room.
class Md5Workers {
public:
    // tasks 0: Parallel::DigestTasks. release: what becomes of a piece once it is hashed
    // (std::free when none is given); called on any thread. spreadBytes: while a task hashes,
    // another one is started only when this many bytes wait (0: as soon as any wait), so that one
    // task takes the files side by side in its lanes as long as it keeps up.
    explicit Md5Workers(std::size_t maxBytes, unsigned tasks = 0, std::function<void(unsigned char*)> release = {},
                        std::size_t spreadBytes = 0);
    ~Md5Workers();
    Md5Workers(const Md5Workers&) = delete;
    Md5Workers& operator=(const Md5Workers&) = delete;

    // A new file's ticket; 0 once the object is being destroyed.
    std::uint64_t Open();
    // Adds a piece to the file's digest, released once hashed; last: its final piece. Waits while
    // more than maxBytes wait. Where the executor has no thread to give, the caller hashes.
    void Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last);
    // The digest of ticket as 32 lower-case hex digits. wait: until it is taken (false if its last
    // piece never comes); else false while it is not. A ticket taken is forgotten, and so are those
    // before it: their digests are dropped when they come.
    bool Take(std::uint64_t ticket, bool wait, std::string& hex);
    // Bytes waiting to be hashed.
    std::size_t Queued() const;
    // 0, or the error of a task that failed: from then on no digest comes that was not taken yet,
    // Take and Add return at once and Open gives no ticket.
    int Failure() const;

private:
    struct Piece {
        unsigned char* bytes;
        std::size_t size;
        bool last;
    };
    struct File {
        MD5 md5;
        std::vector<Piece> pieces;   // waiting, in order
        bool busy = false;           // a task hashes one of its pieces
        bool lastGiven = false;
        bool done = false;
        std::string hex;
    };
    // Starts up to count more tasks (never more than taskCount_ run); with none running and none to be
    // had, the caller runs one itself.
    void StartLocked(std::unique_lock<std::mutex>& lock, std::size_t count);
    bool PostLocked();
    // A task: hashes the ready files until none is left; ends holding lock.
    void Drain(std::unique_lock<std::mutex>& lock);
    void Wake(std::unique_lock<std::mutex>& lock, bool force);
    // Whether another task should join those that hash.
    bool SpreadLocked() const;

    const std::size_t maxBytes_;
    const unsigned taskCount_;
    const std::function<void(unsigned char*)> release_;
    const std::size_t spreadBytes_;
    mutable std::mutex mutex_;
    std::condition_variable answer_;   // callers wait for digests and room
    TaskGroup tasks_;
    std::map<std::uint64_t, File> files_;
    std::set<std::uint64_t> ready_;   // files with a piece to hash and no task on them
    std::size_t queued_ = 0;
    std::uint64_t next_ = 1;
    std::uint64_t forgotten_ = 0;   // tickets up to this one are forgotten
    int waiting_ = 0;               // callers asleep on answer_
    bool stop_ = false;
};
