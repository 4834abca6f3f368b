// The decoding pool: pieces of large bodies decoded side by side, their buffers used again.
#include "exchange/import/DecodeWorkers.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "foundation/Base64.h"
#include "foundation/Executor.h"

DecodeWorkers::DecodeWorkers(unsigned tasks)
    : tasks_(tasks > 0 ? tasks : Parallel::DecodeTasks()), group_(Executor::Shared(), mutex_, "DecodeWorkers", [this] {
          for (Job* job : jobs_)
              job->done.notify_all();
      })
{
}

DecodeWorkers::~DecodeWorkers()
{
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        group_.JoinLocked(lock);
    }
    for (unsigned char* bytes : kept_)
        std::free(bytes);
}

unsigned char* DecodeWorkers::Buffer()
{
    std::lock_guard lock(buffersMutex_);
    if (!kept_.empty()) {
        unsigned char* bytes = kept_.back();
        kept_.pop_back();
        return bytes;
    }
    auto* bytes = static_cast<unsigned char*>(std::malloc(kPieceBytes));
    if (!bytes)
        return nullptr;
    try {
        mine_.insert(bytes);
    } catch (const std::exception&) {
        std::free(bytes);
        return nullptr;
    }
    return bytes;
}

void DecodeWorkers::Release(unsigned char* bytes)
{
    if (!bytes)
        return;
    std::lock_guard lock(buffersMutex_);
    const auto it = mine_.find(bytes);
    if (it == mine_.end()) {
        std::free(bytes);
        return;
    }
    // As many as the pieces decoded ahead of the writing, and those of the file after.
    if (kept_.size() < 4 * static_cast<std::size_t>(tasks_)) {
        try {
            kept_.push_back(bytes);
            return;
        } catch (const std::exception&) {
        }
    }
    mine_.erase(it);
    std::free(bytes);
}

std::size_t DecodeWorkers::Lent() const
{
    std::lock_guard lock(buffersMutex_);
    return mine_.size() - kept_.size();
}

int DecodeWorkers::Failure() const
{
    std::lock_guard lock(mutex_);
    return group_.FailedLocked();
}

bool DecodeWorkers::ClaimableLocked(const Job& job) const { return ClaimableCountLocked(job) > 0; }

std::size_t DecodeWorkers::ClaimableCountLocked(const Job& job) const
{
    // Pieces a few ahead of the caller.
    const std::size_t until = std::min(job.pieces, job.taken + 2 * static_cast<std::size_t>(tasks_));
    return job.stop || group_.FailedLocked() || job.next >= until ? 0 : until - job.next;
}

DecodeWorkers::Job* DecodeWorkers::ClaimableLocked() const
{
    // The oldest file first.
    for (Job* job : jobs_)
        if (ClaimableLocked(*job))
            return job;
    return nullptr;
}

bool DecodeWorkers::StartLocked()
{
    std::size_t claimable = 0;
    for (const Job* job : jobs_)
        claimable += ClaimableCountLocked(*job);
    // Tasks posted and not yet at a piece take the first ones.
    while (group_.RunningLocked() < tasks_ && group_.RunningLocked() - decoding_ < claimable) {
        if (!group_.PostLocked("decoding pieces", [this](std::unique_lock<std::mutex>& lock) { Drain(lock); }))
            return group_.RunningLocked() > 0;
    }
    return true;
}

DecodeWorkers::Slot DecodeWorkers::DecodePiece(const Job& job, std::size_t index, std::string& storage)
{
    Slot slot;
    const std::uint64_t at = static_cast<std::uint64_t>(index) * kDecodePiece;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodePiece, job.length - at));
    try {
        const char* chars = (*job.text)(at, count, storage);
        // Padding ends the whole text: a piece before the last may not end in it.
        if (chars && !(at + count < job.length && (chars[count - 1] == '=' || chars[count - 2] == '='))) {
            slot.bytes = Buffer();
            slot.ok = slot.bytes && Base64DecodeInto(chars, count, slot.bytes, &slot.size);
        }
    } catch (const std::exception&) {
        slot.ok = false;   // out of memory: the piece fails, and the file with it
    }
    return slot;
}

void DecodeWorkers::PlaceLocked(std::unique_lock<std::mutex>& lock, Job& job, std::size_t index, const Slot& slot)
{
    job.decoded[index] = slot;
    if (slot.ok) {
        job.unplaced.push_back(index);
    } else {
        job.decoded[index].ready = true;
        if (job.waiting && index == job.taken)
            job.done.notify_one();
    }
    // One task at a time writes a file's pieces (the system takes them one at a time anyway);
    // the others leave theirs to it rather than wait.
    if (job.placing)
        return;
    job.placing = true;
    while (!job.unplaced.empty()) {
        const std::size_t i = job.unplaced.back();
        job.unplaced.pop_back();
        const Slot piece = job.decoded[i];
        lock.unlock();
        // Every piece before the last decodes to the same number of bytes.
        const int error = (*job.place)(piece.bytes, piece.size, static_cast<std::uint64_t>(i) * kPieceBytes);
        lock.lock();
        job.decoded[i].error = error;
        job.decoded[i].ready = true;
        if (job.waiting && i == job.taken)
            job.done.notify_one();
    }
    job.placing = false;
}

void DecodeWorkers::Drain(std::unique_lock<std::mutex>& lock)
{
    // Kept for the thread's life: the text of each piece is read into the same memory.
    thread_local std::string storage;
    lock.lock();
    for (;;) {
        Job* job = stop_ ? nullptr : ClaimableLocked();
        if (!job)
            break;
        const std::size_t index = job->next++;
        ++job->busy;
        ++decoding_;
        lock.unlock();
        const Slot slot = DecodePiece(*job, index, storage);
        lock.lock();
        PlaceLocked(lock, *job, index, slot);
        --decoding_;
        --job->busy;
        // The caller is woken only for the piece it waits for, or to leave the file.
        if (job->waiting && (index == job->taken || (job->stop && job->busy == 0)))
            job->done.notify_one();
    }
}

DecodeWorkers::Outcome DecodeWorkers::Decode(std::uint64_t length, const Base64Source& text, const Place& place,
                                             const Take& take)
{
    Job job;
    job.length = length;
    job.text = &text;
    job.place = &place;
    job.pieces = static_cast<std::size_t>((length + kDecodePiece - 1) / kDecodePiece);
    try {
        job.decoded.resize(job.pieces);
        job.unplaced.reserve(job.pieces);
    } catch (const std::exception&) {
        return Outcome::kFailed;
    }
    {
        std::lock_guard lock(mutex_);
        if (group_.FailedLocked())
            return Outcome::kFailed;
        jobs_.push_back(&job);
        // The caller decodes the first piece itself.
        if (!StartLocked()) {
            jobs_.pop_back();
            return Outcome::kNoThread;
        }
    }
    // Kept for the thread's life, as the workers keep theirs.
    thread_local std::string storage;
    bool ok = true;
    for (std::size_t i = 0; ok && i < job.pieces; ++i) {
        Slot slot;
        bool ready = true;
        {
            std::unique_lock lock(mutex_);
            while (!job.decoded[i].ready) {
                // A task failed: the piece it may have held never comes.
                if (group_.FailedLocked()) {
                    ready = false;
                    break;
                }
                // Rather than wait for a task to come, the caller decodes a piece none has taken.
                if (ClaimableLocked(job)) {
                    const std::size_t index = job.next++;
                    ++job.busy;
                    lock.unlock();
                    const Slot own = DecodePiece(job, index, storage);
                    lock.lock();
                    PlaceLocked(lock, job, index, own);
                    --job.busy;
                    continue;
                }
                job.waiting = true;
                job.done.wait(lock);
                job.waiting = false;
            }
            if (ready) {
                slot = job.decoded[i];
                job.decoded[i].bytes = nullptr;
            }
        }
        if (!ready) {
            ok = false;
            break;
        }
        if (slot.ok) {
            ok = take(slot.bytes, slot.size, slot.error);
        } else {
            Release(slot.bytes);
            ok = false;
        }
        std::lock_guard lock(mutex_);
        ++job.taken;
        job.stop = !ok;
        // One more piece may be decoded ahead: one task for it.
        if (ok && job.next < job.pieces)
            StartLocked();
    }
    // The tasks leave the file; what they decoded for nothing goes back.
    {
        std::unique_lock lock(mutex_);
        job.stop = true;
        job.waiting = true;
        // After a failure the tasks' counts of the job may never come down: then every task has ended.
        job.done.wait(lock, [&] { return job.busy == 0 || group_.GivenUpLocked(); });
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    for (Slot& slot : job.decoded)
        Release(slot.bytes);
    return ok ? Outcome::kDone : Outcome::kFailed;
}
