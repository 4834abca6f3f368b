// The MD5 digest of RFC 1321.
#include "foundation/Md5.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadLe(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline void StoreLe(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// The word and the constant are added first, off the path that waits for b; in the second
// round the part of G that does not need b is added too (its two halves share no bit).
#define MD5_STEP(f, a, b, c, d, x, s, ac) a = b + Rotl(f(b, c, d) + (a + (x) + (ac)), s)
#define MD5_STEP_G(a, b, c, d, x, s, ac) a = b + Rotl(((b) & (d)) + (a + (x) + (ac) + ((c) & ~(d))), s)

const unsigned char kPadding[64] = {0x80};

}   // namespace

MD5::MD5() : finalized(false), buffer{}, count{0, 0}, state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, digest{} {}

void MD5::Update(const unsigned char* input, std::uint32_t length)
{
    if (length == 0)
        return;
    std::uint32_t index = (count[0] >> 3) & 0x3F;
    // The bit count is a 64-bit number kept in two words.
    const std::uint32_t bits = length << 3;
    if ((count[0] += bits) < bits)
        ++count[1];
    count[1] += length >> 29;

    const std::uint32_t partLen = 64 - index;
    std::uint32_t i = 0;
    if (length >= partLen) {
        std::memcpy(&buffer[index], input, partLen);
        Transform(buffer);
        for (i = partLen; i + 63 < length; i += 64)
            Transform(&input[i]);
        index = 0;
    }
    std::memcpy(&buffer[index], &input[i], length - i);
}

MD5& MD5::Finalize()
{
    if (finalized)
        return *this;
    unsigned char bits[8];
    StoreLe(bits, count[0]);
    StoreLe(bits + 4, count[1]);
    const std::uint32_t index = (count[0] >> 3) & 0x3F;
    const std::uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLen);
    Update(bits, 8);
    for (int k = 0; k < 4; ++k)
        StoreLe(&digest[4 * k], state[k]);
    std::memset(buffer, 0, sizeof buffer);
    count[0] = count[1] = 0;
    finalized = true;
    return *this;
}

std::string MD5::HexDigest() const
{
    if (!finalized)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

void MD5::Transform(const unsigned char block[64])
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = LoadLe(block + 4 * k);

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

namespace {
// Waiting pieces that wake a sleeping thread: a wake-up costs about what a small file's digest
// does, so small files are handed over in batches.
constexpr std::size_t kWakePieces = 16;
constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
}   // namespace

Md5Workers::Md5Workers(std::size_t maxBytes, unsigned threads, std::function<void(unsigned char*)> release)
    : maxBytes_(maxBytes),
      threads_(threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      release_(release ? std::move(release) : [](unsigned char* bytes) { std::free(bytes); })
{
}

Md5Workers::~Md5Workers()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : pool_)
        t.join();
    for (auto& [ticket, file] : files_)
        for (const Piece& piece : file.pieces)
            release_(piece.bytes);
}

bool Md5Workers::StartLocked()
{
    if (failed_ || stop_)
        return false;
    if (pool_.empty()) {
        try {
            for (unsigned i = 0; i < threads_; ++i)
                pool_.emplace_back([this] { Run(); });
        } catch (const std::exception&) {
            // Those started do the work; none at all: the callers hash for themselves.
            failed_ = pool_.empty();
        }
    }
    return !failed_;
}

std::uint64_t Md5Workers::Open()
{
    std::lock_guard lock(mutex_);
    if (!StartLocked())
        return 0;
    const std::uint64_t ticket = next_++;
    files_.try_emplace(ticket);
    return ticket;
}

void Md5Workers::Wake(std::unique_lock<std::mutex>& lock, bool force)
{
    const bool wake = idle_ > 0 && !ready_.empty() && (force || readyPieces_ >= kWakePieces || queued_ >= kWakeBytes);
    lock.unlock();
    if (wake)
        work_.notify_all();
}

void Md5Workers::Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last)
{
    std::unique_lock lock(mutex_);
    const auto it = files_.find(ticket);
    if (it == files_.end() || it->second.lastGiven || stop_) {
        lock.unlock();
        release_(bytes);
        return;
    }
    if (queued_ > 0 && queued_ + size > maxBytes_) {
        // Far behind: the digests are what holds the caller up anyway.
        ++waiting_;
        lock.unlock();
        work_.notify_all();
        lock.lock();
        answer_.wait(lock, [&] { return stop_ || queued_ == 0 || queued_ + size <= maxBytes_; });
        --waiting_;
    }
    File& file = it->second;
    file.pieces.push_back({bytes, size, last});
    file.lastGiven = last;
    queued_ += size;
    ++readyPieces_;
    if (!file.busy)
        ready_.insert(ticket);
    Wake(lock, size >= kWakeBytes);
}

bool Md5Workers::Take(std::uint64_t ticket, bool wait, std::string& hex)
{
    std::unique_lock lock(mutex_);
    if (ticket <= forgotten_)
        return false;   // taken already, or forgotten
    auto it = files_.find(ticket);
    if (it != files_.end() && !it->second.done && wait && it->second.lastGiven) {
        ++waiting_;
        lock.unlock();
        work_.notify_all();
        lock.lock();
        answer_.wait(lock, [&] { return stop_ || it->second.done; });
        --waiting_;
    }
    const bool found = it != files_.end() && it->second.done;
    if (found)
        hex = std::move(it->second.hex);
    // Every one before it is forgotten, and it too once taken; those still being hashed go when done.
    forgotten_ = std::max(forgotten_, found ? ticket : ticket - 1);
    for (auto e = files_.begin(); e != files_.end() && e->first <= forgotten_;)
        e = e->second.done ? files_.erase(e) : std::next(e);
    return found;
}

std::size_t Md5Workers::Queued() const
{
    std::lock_guard lock(mutex_);
    return queued_;
}

void Md5Workers::Run()
{
    std::unique_lock lock(mutex_);
    std::vector<Piece> taken;
    for (;;) {
        while (!stop_ && ready_.empty()) {
            ++idle_;
            work_.wait(lock);
            --idle_;
        }
        if (stop_)
            return;
        const std::uint64_t ticket = *ready_.begin();
        ready_.erase(ready_.begin());
        File& file = files_.find(ticket)->second;
        file.busy = true;
        taken.swap(file.pieces);
        file.pieces.clear();
        readyPieces_ -= taken.size();
        // Another thread may take the pieces waiting for other files meanwhile.
        if (!ready_.empty() && idle_ > 0 && readyPieces_ > 0)
            work_.notify_one();
        lock.unlock();
        std::size_t bytes = 0;
        bool last = false;
        for (const Piece& piece : taken) {
            file.md5.Update(piece.bytes, static_cast<std::uint32_t>(piece.size));
            release_(piece.bytes);
            bytes += piece.size;
            last = last || piece.last;
        }
        std::string hex = last ? file.md5.Finalize().HexDigest() : std::string();
        lock.lock();
        queued_ -= bytes;
        file.busy = false;
        if (last) {
            file.done = true;
            file.hex = std::move(hex);
            if (ticket <= forgotten_)
                files_.erase(ticket);
        } else if (!file.pieces.empty()) {
            ready_.insert(ticket);
        }
        if (waiting_ > 0)
            answer_.notify_all();
    }
}
