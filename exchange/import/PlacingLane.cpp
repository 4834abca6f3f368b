// The placing lane: small files' bodies written ahead by tasks of its own, then moved into place.
#include "exchange/import/PlacingLane.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "exchange/import/DigestLane.h"
#include "exchange/import/ImportFiles.h"
#include "foundation/Executor.h"
#include "foundation/Md5.h"
#include "platform/WriteAll.h"

FileWriteFailure PlacingLane::WriteBody(const std::string& path, const ImportBodies* bodies,
                                        const ImportBodies::Range& range, DigestLane* digests, PlaceResult& result)
{
    // In the decoding's order: the file is made, the text decoded, the bytes written.
    FileWriteFailure failure;
    // The decoding folder is private; the file keeps this mode in the project, as an attached one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return {FileWriteFailure::kOpen, errno};
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    try {
        if (!bodies || !bodies->DecodeSmall(range, bytes, size))
            failure = {FileWriteFailure::kDecode, 0};
    } catch (const std::exception&) {
        // Out of memory on the way: told as a write that failed, the file gone.
        failure = {FileWriteFailure::kWrite, ENOMEM};
    }
    if (failure.step == FileWriteFailure::kNone)
        if (const int error = WriteAll(fd, bytes, size); error != 0)
            failure = {FileWriteFailure::kWrite, error};
    if (::close(fd) != 0 && failure.step == FileWriteFailure::kNone)
        failure = {FileWriteFailure::kClose, errno};
    if (failure.step != FileWriteFailure::kNone) {
        ::unlink(path.c_str());
        std::free(bytes);
        return failure;
    }
    // As a decoded file of one piece: hashed on the digest lane, or here.
    if (digests && (result.digestTicket = digests->Give(bytes, size)) != 0) {
        bytes = nullptr;
    } else {
        MD5 md5;
        md5.Update(bytes, static_cast<std::uint32_t>(size));
        result.digest = md5.Finalize().HexDigest();
    }
    std::free(bytes);
    return failure;
}

PlaceResult PlacingLane::Do(PlaceJob& job, DigestLane* digests)
{
    PlaceResult result;
    try {
        result.failure = WriteBody(job.temp, job.bodies, job.range, digests, result);
    } catch (const std::exception&) {
        ::unlink(job.temp.c_str());
        result = {};
        result.failure = {FileWriteFailure::kWrite, ENOMEM};
    }
    if (result.failure.step == FileWriteFailure::kNone && !job.dest.empty())
        result.moved = RenameNoReplace(job.temp, job.dest);
    return result;
}

PlacingLane::PlacingLane() : writers_(Executor::Shared(), mutex_, "PlacingLane", [this] { written_.notify_all(); }) {}

PlacingLane::~PlacingLane()
{
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        writers_.JoinLocked(lock);
    }
    // What was written ahead for documents the import never came to.
    for (const Ahead& a : ahead_)
        if (a.failure.step == FileWriteFailure::kNone)
            ::unlink(a.path.c_str());
}

void PlacingLane::StartWriters(const ImportBodies* bodies, const std::string& folder, std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    bodies_ = bodies;
    folder_ = folder;
    after_ = offset;
    PostWritersLocked();
}

void PlacingLane::PostWritersLocked()
{
    // Fewer tasks, or none: the import writes what no task took.
    while (writers_.RunningLocked() < Parallel::kPlacingTasks && !stop_ && !exhausted_ && !writers_.FailedLocked()) {
        if (!writers_.PostLocked("writing bodies ahead",
                                 [this](std::unique_lock<std::mutex>& lock) { WriteAhead(lock); }))
            return;
    }
}

void PlacingLane::WriteAhead(std::unique_lock<std::mutex>& lock)
{
    lock.lock();
    for (;;) {
        // Started again once half the room is free; none is left after the last body.
        ImportBodies::Range range;
        if (stop_ || writers_.FailedLocked() || ahead_.size() >= kAheadFiles || aheadBytes_ >= kAheadBytes)
            break;
        if (!bodies_->NextSmall(true, after_, range)) {
            exhausted_ = true;
            break;
        }
        after_ = range.offset;
        Ahead* ahead = nullptr;
        try {
            ahead = &ahead_.emplace_back();
            ahead->offset = range.offset;
            ahead->length = range.length;
            ahead->path = folder_ + "ahead\\" + std::to_string(++names_);
        } catch (const std::exception&) {
            if (ahead)
                ahead_.pop_back();
            break;   // out of memory: the import writes the rest
        }
        aheadBytes_ += range.length;
        lock.unlock();
        PlaceResult result;
        FileWriteFailure failure;
        try {
            failure = WriteBody(ahead->path, bodies_, range, nullptr, result);
        } catch (const std::exception&) {
            ::unlink(ahead->path.c_str());
            failure = {FileWriteFailure::kWrite, ENOMEM};
        }
        lock.lock();
        ahead->failure = failure;
        ahead->digest = std::move(result.digest);
        ahead->done = true;
        if (waiting_)
            written_.notify_one();
    }
}

bool PlacingLane::TakeAhead(std::uint64_t offset, Ahead& taken)
{
    std::vector<std::string> unused;
    bool found = false;
    {
        std::unique_lock lock(mutex_);
        for (auto it = ahead_.begin(); it != ahead_.end();) {
            if (it->offset < offset && it->done) {
                // A body the import passed by: nobody asks for its file.
                if (it->failure.step == FileWriteFailure::kNone)
                    unused.push_back(std::move(it->path));
                aheadBytes_ -= it->length;
                it = ahead_.erase(it);
                continue;
            }
            if (it->offset != offset) {
                ++it;
                continue;
            }
            if (!it->done) {
                waiting_ = true;
                written_.wait(lock, [&] { return it->done || writers_.FailedLocked(); });
                waiting_ = false;
                if (!it->done)
                    break;   // its writer failed: the lane answers with that
            }
            aheadBytes_ -= it->length;
            taken = std::move(*it);
            ahead_.erase(it);
            found = true;
            break;
        }
        // No task took it: none will.
        if (!found && offset > after_)
            after_ = offset;
        if (ahead_.size() <= kAheadFiles / 2 && aheadBytes_ <= kAheadBytes / 2)
            PostWritersLocked();
    }
    for (const std::string& path : unused)
        ::unlink(path.c_str());
    return found;
}

std::uint64_t PlacingLane::Write(std::string temp, const ImportBodies* bodies, const ImportBodies::Range& range,
                                 DigestLane* digests)
{
    const std::uint64_t ticket = ++tickets_;
    File& file = FileOf(ticket);
    if (folder_.empty() && bodies) {
        const std::size_t slash = temp.rfind('/');
        if (slash != std::string::npos)
            StartWriters(bodies, temp.substr(0, slash + 1), range.offset);
    }
    file.job = PlaceJob{std::move(temp), {}, bodies, range};
    file.digests = digests;
    return ticket;
}

int PlacingLane::Failure()
{
    std::lock_guard lock(mutex_);
    return writers_.FailedLocked();
}

void PlacingLane::Move(std::uint64_t ticket, std::filesystem::path dest) { FileOf(ticket).job.dest = std::move(dest); }

PlaceResult PlacingLane::Wait(std::uint64_t ticket)
{
    File& file = FileOf(ticket);
    PlaceJob& job = file.job;
    const bool inFolder = !folder_.empty() && job.bodies == bodies_ && job.temp.size() > folder_.size() &&
                          job.temp.compare(0, folder_.size(), folder_) == 0 &&
                          job.temp.find('/', folder_.size()) == std::string::npos;
    Ahead ahead;
    const bool taken = inFolder && TakeAhead(job.range.offset, ahead);
    if (const int error = Failure(); error != 0) {
        if (taken && ahead.failure.step == FileWriteFailure::kNone)
            ::unlink(ahead.path.c_str());
        PlaceResult failed;
        failed.failure = {FileWriteFailure::kWrite, error};
        return failed;
    }
    if (taken && ahead.failure.step == FileWriteFailure::kNone) {
        // Written ahead: the file only takes its place, or the name it would have been written under.
        PlaceResult result;
        result.digest = std::move(ahead.digest);
        if (!job.dest.empty()) {
            result.moved = RenameNoReplace(ahead.path, job.dest);
            if (result.moved == 0)
                return result;
        }
        if (::rename(ahead.path.c_str(), job.temp.c_str()) == 0)
            return result;
        ::unlink(ahead.path.c_str());
    }
    // Not written ahead, or that failed: written now, so that a failure is the one met in turn.
    return Do(job, file.digests);
}
