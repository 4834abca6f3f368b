// The digest relay: pieces of decoded files passed on to the digest workers by a thread of its own.
#include "exchange/import/DigestLane.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "exchange/import/DecodeWorkers.h"

namespace {
// Bytes the lanes hold before the caller hashes for itself.
constexpr std::size_t kLaneBytes = std::size_t{32} << 20;
// Bytes given to the lane and not yet passed on to its workers.
constexpr std::size_t kPassingBytes = std::size_t{8} << 20;
}   // namespace

DigestLane::DigestLane(DecodeWorkers* buffers)
    : release_([buffers](unsigned char* bytes) {
          if (buffers)
              buffers->Release(bytes);
          else
              std::free(bytes);
      }),
      workers_(kLaneBytes, 0, release_)
{
}

DigestLane::~DigestLane()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    given_.notify_one();
    if (passer_.joinable())
        passer_.join();
    for (const Passing& p : passing_)
        release_(p.bytes);
}

std::uint64_t DigestLane::Give(unsigned char* bytes, std::size_t size)
{
    if (size > UINT32_MAX || workers_.Queued() + size > kLaneBytes)
        return 0;
    const std::uint64_t ticket = workers_.Open();
    if (ticket)
        workers_.Add(ticket, bytes, size, true);
    return ticket;
}

std::uint64_t DigestLane::Open() { return workers_.Open(); }

void DigestLane::Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last)
{
    std::unique_lock lock(mutex_);
    if (!passer_.joinable() && !noThread_) {
        try {
            passer_ = std::thread([this] { PassOn(); });
        } catch (const std::exception&) {
            noThread_ = true;
        }
    }
    if (noThread_) {
        lock.unlock();
        workers_.Add(ticket, bytes, size, last);
        return;
    }
    // As much again as the workers hold waits to be passed on, at most.
    if (held_ > 0 && held_ + size > kPassingBytes) {
        ++waiting_;
        passed_.wait(lock, [&] { return held_ == 0 || held_ + size <= kPassingBytes; });
        --waiting_;
    }
    try {
        passing_.push_back({ticket, bytes, size, last});
    } catch (const std::exception&) {
        lock.unlock();
        workers_.Add(ticket, bytes, size, last);
        return;
    }
    held_ += size;
    if (passing_.size() == 1)
        given_.notify_one();
}

bool DigestLane::HoldsLocked(std::uint64_t ticket) const
{
    return inHand_ == ticket ||
           std::any_of(passing_.begin(), passing_.end(), [ticket](const Passing& p) { return p.ticket == ticket; });
}

bool DigestLane::Take(std::uint64_t ticket, bool wait, std::string& hex)
{
    {
        std::unique_lock lock(mutex_);
        if (HoldsLocked(ticket)) {
            if (!wait)
                return false;
            ++waiting_;
            passed_.wait(lock, [&] { return !HoldsLocked(ticket); });
            --waiting_;
        }
    }
    return workers_.Take(ticket, wait, hex);
}

void DigestLane::PassOn()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        given_.wait(lock, [&] { return stop_ || !passing_.empty(); });
        if (stop_)
            return;
        const Passing p = passing_.front();
        passing_.pop_front();
        inHand_ = p.ticket;
        lock.unlock();
        workers_.Add(p.ticket, p.bytes, p.size, p.last);
        lock.lock();
        inHand_ = 0;
        held_ -= p.size;
        if (waiting_ > 0)
            passed_.notify_all();
    }
}
