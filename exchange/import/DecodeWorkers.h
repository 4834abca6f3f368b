#pragma once
// The decoding pool of an import: tasks that decode the pieces of large bodies side by side.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/TaskGroup.h"

// The characters from at on, count of them: in memory, or read into storage (which lives until the
// piece is decoded); null when they cannot be had. Called from several threads at once.
using Base64Source = std::function<const char*(std::uint64_t at, std::size_t count, std::string& storage)>;

// Base64 characters decoded at a time: whole groups of 4, small enough for a file of a few MiB
// to be decoded side by side.
constexpr std::size_t kDecodePiece = std::size_t{512} << 10;
// The bytes of a decoded piece at most.
constexpr std::size_t kPieceBytes = kDecodePiece / 4 * 3;

// Tasks on the shared executor that decode the pieces of large bodies side by side, a few pieces
// ahead of the writing, and the buffers of decoded pieces, used again from piece to piece and from
// file to file (fresh memory costs more to touch than the decoding itself). A task is started
// while pieces wait that no task will take, and runs while it finds one; the object waits for its
// tasks when it goes.
class DecodeWorkers {
public:
    // tasks: how many decode at once; 0: Parallel::DecodeTasks.
    explicit DecodeWorkers(unsigned tasks = 0);
    ~DecodeWorkers();
    DecodeWorkers(const DecodeWorkers&) = delete;
    DecodeWorkers& operator=(const DecodeWorkers&) = delete;

    // Room for one decoded piece (from malloc), a kept one first; null when none can be had.
    unsigned char* Buffer();
    // Gives bytes back, from any thread: a buffer of Buffer's is kept for the next piece (a few
    // are), anything else is freed.
    void Release(unsigned char* bytes);
    // Buffers of Buffer's given out and not given back.
    std::size_t Lent() const;
    // 0, or the error of a task that failed: from then on every decoding fails.
    int Failure() const;

    enum class Outcome { kDone, kFailed, kNoThread };
    // Where a decoded piece goes at once, on the task that decoded it: the piece's bytes and
    // their place in the decoded whole. 0, or the system's error.
    using Place = std::function<int(const unsigned char* bytes, std::size_t size, std::uint64_t at)>;
    // What becomes of each decoded piece after, in order, on the caller's thread, with the error of
    // its placing. It owns the piece's buffer (to Release) whatever it answers; false stops the
    // decoding.
    using Take = std::function<bool(unsigned char* bytes, std::size_t size, int error)>;
    // Decodes the base64 text of the given length (whole groups of 4, no white space) piece by
    // piece on the tasks and the caller, places each and hands it to take. kFailed: a piece could not be read
    // or decoded, take refused one, or a task failed (Failure).
    Outcome Decode(std::uint64_t length, const Base64Source& text, const Place& place, const Take& take);

private:
    struct Slot {
        unsigned char* bytes = nullptr;
        std::size_t size = 0;
        int error = 0;   // of its placing
        bool ok = false;
        bool ready = false;
    };
    struct Job {
        std::uint64_t length = 0;
        const Base64Source* text = nullptr;
        const Place* place = nullptr;
        std::size_t pieces = 0;
        std::size_t next = 0;    // the next piece for a task to take
        std::size_t taken = 0;   // pieces handed to take
        int busy = 0;            // tasks decoding one of its pieces
        bool stop = false;
        bool waiting = false;                // the caller sleeps until the piece at taken is ready
        bool placing = false;                // a task writes the file's pieces
        std::vector<std::size_t> unplaced;   // decoded pieces waiting for it
        std::condition_variable done;        // only the caller waits on it
        std::vector<Slot> decoded;
    };
    bool ClaimableLocked(const Job& job) const;
    Job* ClaimableLocked() const;
    // Pieces of the job that a task may take now.
    std::size_t ClaimableCountLocked(const Job& job) const;
    // Reads and decodes one piece; no lock held.
    Slot DecodePiece(const Job& job, std::size_t index, std::string& storage);
    // Places a decoded piece, with the others decoded meanwhile, unless another task does.
    void PlaceLocked(std::unique_lock<std::mutex>& lock, Job& job, std::size_t index, const Slot& slot);
    // Starts tasks for the pieces that no task will take; false when none runs and none can be had.
    bool StartLocked();
    // A task: decodes and places pieces while it finds one; ends holding lock.
    void Drain(std::unique_lock<std::mutex>& lock);

    const unsigned tasks_;
    mutable std::mutex mutex_;
    std::deque<Job*> jobs_;
    TaskGroup group_;
    unsigned decoding_ = 0;   // of the tasks, those decoding or placing a piece
    bool stop_ = false;
    mutable std::mutex buffersMutex_;
    std::vector<unsigned char*> kept_;
    std::unordered_set<unsigned char*> mine_;   // every buffer of Buffer's not freed yet
};
