// The digests of an import: pieces of decoded files handed to the digest tasks.
#include "exchange/import/DigestLane.h"

#include <cstdint>
#include <cstdlib>

#include "exchange/import/DecodeWorkers.h"

namespace {
// Bytes the lanes hold before the caller hashes for itself.
constexpr std::size_t kLaneBytes = std::size_t{32} << 20;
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
    workers_.Add(ticket, bytes, size, last);
}

bool DigestLane::Take(std::uint64_t ticket, bool wait, std::string& hex) { return workers_.Take(ticket, wait, hex); }
