#pragma once
// The placing lane of an import: small files' bodies decoded ahead of the import and moved into place.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/import/BodyDecoding.h"
#include "exchange/import/ImportReader.h"
#include "foundation/TaskGroup.h"

// A small file's body on its way into the project: decoded into the decoding folder, as the
// decoding writes a file, then moved to its place unless that name is taken.
struct PlaceJob {
    std::string temp;                       // the decoded file's path in the decoding folder
    std::filesystem::path dest;             // empty: only written
    const ImportBodies* bodies = nullptr;   // the body, small (ImportBodies::IsSmall)
    ImportBodies::Range range;
};
struct PlaceResult {
    FileWriteFailure failure;         // no file was written (none is left), nothing was moved
    int moved = -1;                   // RenameNoReplace's answer; -1: not tried
    std::uint64_t digestTicket = 0;   // the digest of the bytes, taken on the digest lane,
    std::string digest;               // or here when the lane did not take them
};

// Decodes small files' bodies and moves the files into place. Tasks on the shared executor write
// the bodies that come next in the file ahead of the import, each into a file of the lane's folder under a
// name no document can have; when the import comes to a body, its file only takes its name (or
// its place in the project), so that the import itself opens and writes nothing for it. A body
// that no task has begun when the import wants it is written by the import, as is every file
// outside the lane's folder and every file whose writing ahead failed (so that a failure is the
// one the file meets in its turn). The answers come in the order of the tickets. Once a task of
// the lane has failed, every answer is that failure.
class PlacingLane {
public:
    static constexpr std::size_t kFiles = 2;

    PlacingLane();
    ~PlacingLane();
    PlacingLane(const PlacingLane&) = delete;
    PlacingLane& operator=(const PlacingLane&) = delete;

    // The small body is to be decoded into temp; the file's ticket. Fewer than kFiles files may be
    // unanswered. The first file names the lane's folder (temp's) and the bodies written ahead.
    std::uint64_t Write(std::string temp, const ImportBodies* bodies, const ImportBodies::Range& range,
                        DigestLane* digests);
    // The written file is moved to dest, unless its write failed.
    void Move(std::uint64_t ticket, std::filesystem::path dest);
    // The file's answer once its write, and its move if one was asked for, are done: the file is
    // then at dest (moved 0) or at temp.
    PlaceResult Wait(std::uint64_t ticket);
    // 0, or the error of a writer's task that failed.
    int Failure();
    // The job's work on the calling thread: written, then moved when dest is given.
    static PlaceResult Do(PlaceJob& job, DigestLane* digests);

private:
    struct File {
        PlaceJob job;
        DigestLane* digests = nullptr;
    };
    // A body written ahead (or being written) into path.
    struct Ahead {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;   // of its text
        std::string path;
        bool done = false;
        FileWriteFailure failure;
        std::string digest;
    };
    File& FileOf(std::uint64_t ticket) { return files_[ticket % kFiles]; }
    void StartWriters(const ImportBodies* bodies, const std::string& folder, std::uint64_t offset);
    // Starts writers up to Parallel::kPlacingTasks while bodies are left to write ahead.
    void PostWritersLocked();
    // A writer's task: writes the next bodies ahead while there is room; ends holding lock.
    void WriteAhead(std::unique_lock<std::mutex>& lock);
    // The body at offset as written ahead, waited for while a task writes it; false when no
    // task took it (nor will). The bodies before it that nobody asked for go.
    bool TakeAhead(std::uint64_t offset, Ahead& ahead);
    // Writes the body into path; the failure, or the digest.
    static FileWriteFailure WriteBody(const std::string& path, const ImportBodies* bodies,
                                      const ImportBodies::Range& range, DigestLane* digests, PlaceResult& result);

    std::array<File, kFiles> files_;
    std::uint64_t tickets_ = 0;

    // Bodies are written ahead while fewer than kAheadFiles (and kAheadBytes of text) wait; a writer
    // that found no room ends, and writers start again once half of them are taken, once per batch.
    static constexpr std::size_t kAheadFiles = 64;
    static constexpr std::uint64_t kAheadBytes = std::uint64_t{8} << 20;
    std::mutex mutex_;
    std::condition_variable written_;   // the import waits for a body being written
    TaskGroup writers_;
    const ImportBodies* bodies_ = nullptr;
    std::string folder_;             // the lane's folder, with its trailing "/"
    std::list<Ahead> ahead_;         // in the file's order, not yet taken
    std::uint64_t aheadBytes_ = 0;   // of the text of the bodies in ahead_
    std::uint64_t after_ = 0;        // the offset of the last body taken by a writer or asked for
    std::uint64_t names_ = 0;
    bool exhausted_ = false;   // no small body is left after after_
    bool waiting_ = false;     // the import sleeps on written_
    bool stop_ = false;
};
