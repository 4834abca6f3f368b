// The MD5 digest of RFC 1321.
#include "foundation/Md5.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "foundation/Executor.h"

namespace {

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

// The 64 steps of the four rounds: the constant, the word of the block and the rotation of each.
struct Md5Step {
    std::uint32_t constant;
    int word;
    int shift;
};
constexpr Md5Step kSteps[64] = {
    {0xd76aa478, 0, 7},   {0xe8c7b756, 1, 12},  {0x242070db, 2, 17},  {0xc1bdceee, 3, 22},  {0xf57c0faf, 4, 7},
    {0x4787c62a, 5, 12},  {0xa8304613, 6, 17},  {0xfd469501, 7, 22},  {0x698098d8, 8, 7},   {0x8b44f7af, 9, 12},
    {0xffff5bb1, 10, 17}, {0x895cd7be, 11, 22}, {0x6b901122, 12, 7},  {0xfd987193, 13, 12}, {0xa679438e, 14, 17},
    {0x49b40821, 15, 22}, {0xf61e2562, 1, 5},   {0xc040b340, 6, 9},   {0x265e5a51, 11, 14}, {0xe9b6c7aa, 0, 20},
    {0xd62f105d, 5, 5},   {0x02441453, 10, 9},  {0xd8a1e681, 15, 14}, {0xe7d3fbc8, 4, 20},  {0x21e1cde6, 9, 5},
    {0xc33707d6, 14, 9},  {0xf4d50d87, 3, 14},  {0x455a14ed, 8, 20},  {0xa9e3e905, 13, 5},  {0xfcefa3f8, 2, 9},
    {0x676f02d9, 7, 14},  {0x8d2a4c8a, 12, 20}, {0xfffa3942, 5, 4},   {0x8771f681, 8, 11},  {0x6d9d6122, 11, 16},
    {0xfde5380c, 14, 23}, {0xa4beea44, 1, 4},   {0x4bdecfa9, 4, 11},  {0xf6bb4b60, 7, 16},  {0xbebfbc70, 10, 23},
    {0x289b7ec6, 13, 4},  {0xeaa127fa, 0, 11},  {0xd4ef3085, 3, 16},  {0x04881d05, 6, 23},  {0xd9d4d039, 9, 4},
    {0xe6db99e5, 12, 11}, {0x1fa27cf8, 15, 16}, {0xc4ac5665, 2, 23},  {0xf4292244, 0, 6},   {0x432aff97, 7, 10},
    {0xab9423a7, 14, 15}, {0xfc93a039, 5, 21},  {0x655b59c3, 12, 6},  {0x8f0ccc92, 3, 10},  {0xffeff47d, 10, 15},
    {0x85845dd1, 1, 21},  {0x6fa87e4f, 8, 6},   {0xfe2ce6e0, 15, 10}, {0xa3014314, 6, 15},  {0x4e0811a1, 13, 21},
    {0xf7537e82, 4, 6},   {0xbd3af235, 11, 10}, {0x2ad7d2bb, 2, 15},  {0xeb86d391, 9, 21},
};

// Step i of the rounds, on one digest (V a word) or on one in each lane of a vector (V a vector of
// words): s holds a, b, c and d, which move one place to the right at each step. The word and the
// constant are added first, off the path that waits for b; in the second round the part of G that
// does not need b is added too (its two halves share no bit).
template <std::size_t i, class V>
[[gnu::always_inline]] inline void Step(V (&s)[4], const V (&x)[16])
{
    constexpr Md5Step step = kSteps[i];
    V& a = s[(64 - i) % 4];
    const V b = s[(65 - i) % 4];
    const V c = s[(66 - i) % 4];
    const V d = s[(67 - i) % 4];
    V t;
    if constexpr (i < 16)
        t = (d ^ (b & (c ^ d))) + (a + x[step.word] + step.constant);
    else if constexpr (i < 32)
        t = (b & d) + (a + x[step.word] + step.constant + (c & ~d));
    else if constexpr (i < 48)
        t = (b ^ c ^ d) + (a + x[step.word] + step.constant);
    else
        t = (c ^ (b | ~d)) + (a + x[step.word] + step.constant);
    a = b + ((t << step.shift) | (t >> (32 - step.shift)));
}

template <class V, std::size_t... i>
[[gnu::always_inline]] inline void Rounds(V (&s)[4], const V (&x)[16], std::index_sequence<i...>)
{
    (Step<i>(s, x), ...);
}

// The rounds of one block: s is the state before, and after without the state added.
template <class V>
[[gnu::always_inline]] inline void Rounds(V (&s)[4], const V (&x)[16])
{
    Rounds(s, x, std::make_index_sequence<64>{});
}

const unsigned char kPadding[64] = {0x80};

}   // namespace

MD5::MD5() : finalized(false), buffer{}, count{0, 0}, state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, digest{} {}

void MD5::Update(const unsigned char* input, std::uint32_t length)
{
    if (length == 0)
        return;
    std::uint32_t index = Buffered();
    Count(length);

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

void MD5::Count(std::uint64_t bytes)
{
    // The bit count is a 64-bit number kept in two words.
    const std::uint64_t bits = ((std::uint64_t{count[1]} << 32) | count[0]) + (bytes << 3);
    count[0] = static_cast<std::uint32_t>(bits);
    count[1] = static_cast<std::uint32_t>(bits >> 32);
}

MD5& MD5::Finalize()
{
    if (finalized)
        return *this;
    unsigned char bits[8];
    StoreLe(bits, count[0]);
    StoreLe(bits + 4, count[1]);
    const std::uint32_t index = Buffered();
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
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = LoadLe(block + 4 * k);
    std::uint32_t s[4] = {state[0], state[1], state[2], state[3]};
    Rounds(s, x);
    for (int k = 0; k < 4; ++k)
        state[k] += s[k];
}

// Several digests side by side: word k of every lane's block in one vector, each step of the
// rounds done for all lanes at once. A lane's digest is exactly what Transform would make of it.
namespace {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_MD5_LANES 1

typedef std::uint32_t Words4 __attribute__((vector_size(16)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));

// The 16 words of the next block of every lane, word k of them all in x[k].
template <class V, int W>
[[gnu::always_inline]] inline void LoadWords(const unsigned char* const (&at)[W], V (&x)[16])
{
    if constexpr (W == 8) {
        for (int half = 0; half < 2; ++half) {
            V r[8];
            for (int j = 0; j < 8; ++j)
                std::memcpy(&r[j], at[j] + 32 * half, sizeof r[j]);
            // An 8 by 8 transposition: pairs of words, then pairs of pairs, then the halves.
            const V t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
            const V t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
            const V t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
            const V t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
            const V u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
            const V u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
            const V u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
            const V u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
            const V u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
            const V u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
            const V u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
            const V u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
            V* const out = x + 8 * half;
            out[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
            out[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
            out[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
            out[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
            out[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
            out[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
            out[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
            out[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
        }
    } else {
        static_assert(W == 4);
        for (int quarter = 0; quarter < 4; ++quarter) {
            V r[4];
            for (int j = 0; j < 4; ++j)
                std::memcpy(&r[j], at[j] + 16 * quarter, sizeof r[j]);
            const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
            const V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
            const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
            const V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
            V* const out = x + 4 * quarter;
            out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        }
    }
}

// blocks blocks of every lane: lane j's state in state[0..3][j], its next block at at[j], which
// moves on by step[j] (0 for a lane in no use, whose state is left to be ignored).
template <class V, int W>
[[gnu::always_inline]] inline void LaneBlocks(std::uint32_t (&state)[4][W], const unsigned char* (&at)[W],
                                              const std::size_t (&step)[W], std::size_t blocks)
{
    V v[4];
    for (int k = 0; k < 4; ++k)
        std::memcpy(&v[k], state[k], sizeof v[k]);
    for (; blocks > 0; --blocks) {
        V x[16];
        LoadWords<V, W>(at, x);
        for (int j = 0; j < W; ++j)
            at[j] += step[j];
        V s[4] = {v[0], v[1], v[2], v[3]};
        Rounds(s, x);
        for (int k = 0; k < 4; ++k)
            v[k] += s[k];
    }
    for (int k = 0; k < 4; ++k)
        std::memcpy(state[k], &v[k], sizeof v[k]);
}

__attribute__((target("sse2"))) void Blocks4(std::uint32_t (&state)[4][4], const unsigned char* (&at)[4],
                                             const std::size_t (&step)[4], std::size_t blocks)
{
    LaneBlocks<Words4, 4>(state, at, step, blocks);
}

__attribute__((target("avx2"))) void Blocks8(std::uint32_t (&state)[4][8], const unsigned char* (&at)[8],
                                             const std::size_t (&step)[8], std::size_t blocks)
{
    LaneBlocks<Words8, 8>(state, at, step, blocks);
}

// The same code: the compiler turns the rotations and the three-way logic into single instructions.
__attribute__((target("avx512f,avx512vl"))) void Blocks8Avx512(std::uint32_t (&state)[4][8],
                                                               const unsigned char* (&at)[8],
                                                               const std::size_t (&step)[8], std::size_t blocks)
{
    LaneBlocks<Words8, 8>(state, at, step, blocks);
}

#endif

// What a lane in no use reads.
const unsigned char kNoBlock[64] = {};

}   // namespace

// Streams of bytes hashed side by side, each lane taking the next stream when its own has no more.
struct Md5Lanes {
    static constexpr int kMaxWidth = 8;
    // A lane: its digest and its bytes not yet hashed.
    struct Slot {
        MD5* md5 = nullptr;
        const unsigned char* at = nullptr;
        std::size_t left = 0;
    };

    static MD5::Lanes Resolve(MD5::Lanes lanes)
    {
        if (lanes != MD5::Lanes::Best && MD5::Supported(lanes))
            return lanes;
        for (const MD5::Lanes best : {MD5::Lanes::Avx512, MD5::Lanes::Avx2, MD5::Lanes::Sse2})
            if (MD5::Supported(best))
                return best;
        return MD5::Lanes::OneByOne;
    }

    static int Width(MD5::Lanes lanes)
    {
        switch (lanes) {
        case MD5::Lanes::Avx512:
        case MD5::Lanes::Avx2: return 8;
        case MD5::Lanes::Sse2: return 4;
        default: return 1;
        }
    }

    // Runs blocks blocks of every slot in use (at least one whole block left in each) at once.
    template <int W>
    static void Blocks(MD5::Lanes lanes, Slot (&slots)[kMaxWidth], std::size_t blocks)
    {
        std::uint32_t state[4][W];
        const unsigned char* at[W];
        std::size_t step[W];
        for (int j = 0; j < W; ++j) {
            const bool used = slots[j].md5 && slots[j].left >= 64;
            for (int k = 0; k < 4; ++k)
                state[k][j] = used ? slots[j].md5->state[k] : 0;
            at[j] = used ? slots[j].at : kNoBlock;
            step[j] = used ? 64 : 0;
        }
#ifdef VELMORA_MD5_LANES
        if constexpr (W == 8) {
            if (lanes == MD5::Lanes::Avx512)
                Blocks8Avx512(state, at, step, blocks);
            else
                Blocks8(state, at, step, blocks);
        } else {
            Blocks4(state, at, step, blocks);
        }
#else
        (void)lanes;
#endif
        for (int j = 0; j < W; ++j) {
            if (step[j] == 0)
                continue;
            Slot& slot = slots[j];
            for (int k = 0; k < 4; ++k)
                slot.md5->state[k] = state[k][j];
            slot.md5->Count(blocks * 64);
            slot.at += blocks * 64;
            slot.left -= blocks * 64;
        }
    }

    // Hashes what next gives: next(lane, slot) is asked for a lane's next bytes each time the
    // lane has hashed all of its own (the same digest or another one), and says false when it has
    // none for it. The bytes given stay untouched until next is asked again for that lane.
    template <class Next>
    static void Run(MD5::Lanes lanes, Next&& next)
    {
        lanes = Resolve(lanes);
        const int width = Width(lanes);
        Slot slots[kMaxWidth];
        // Brings a lane to a whole block of its own: bytes before it complete the block that
        // waits in its digest's buffer, a rest too short for a block goes into the buffer.
        // False when it has no more bytes.
        const auto ready = [&](int j) {
            Slot& slot = slots[j];
            for (;;) {
                if (slot.md5 && slot.left > 0) {
                    const std::uint32_t buffered = slot.md5->Buffered();
                    if (buffered != 0) {
                        const std::size_t part = std::min<std::size_t>(64 - buffered, slot.left);
                        slot.md5->Update(slot.at, static_cast<std::uint32_t>(part));
                        slot.at += part;
                        slot.left -= part;
                    }
                    if (slot.left >= 64)
                        return true;
                    slot.md5->Update(slot.at, static_cast<std::uint32_t>(slot.left));
                    slot.left = 0;
                }
                if (!next(j, slot)) {
                    slot = Slot{};
                    return false;
                }
            }
        };
        int active = 0;
        for (int j = 0; j < width; ++j)
            active += ready(j);
        while (active > 0) {
            if (active == 1) {
                // A lane alone goes faster one block after another.
                for (int j = 0; j < width; ++j) {
                    Slot& slot = slots[j];
                    if (slot.md5 && slot.left >= 64) {
                        const std::size_t part = std::min(slot.left / 64, std::size_t{1} << 24) * 64;
                        slot.md5->Update(slot.at, static_cast<std::uint32_t>(part));
                        slot.at += part;
                        slot.left -= part;
                    }
                }
            } else {
                std::size_t blocks = SIZE_MAX;
                for (int j = 0; j < width; ++j)
                    if (slots[j].md5 && slots[j].left >= 64)
                        blocks = std::min(blocks, slots[j].left / 64);
                if (width == 8)
                    Blocks<8>(lanes, slots, blocks);
                else
                    Blocks<4>(lanes, slots, blocks);
            }
            // Lanes that ran out take their next bytes, and empty ones are offered more.
            active = 0;
            for (int j = 0; j < width; ++j)
                active += (slots[j].md5 && slots[j].left >= 64) || ready(j);
        }
    }
};

bool MD5::Supported(Lanes lanes)
{
    switch (lanes) {
    case Lanes::Best:
    case Lanes::OneByOne: return true;
#ifdef VELMORA_MD5_LANES
    case Lanes::Sse2: {
        static const bool has = __builtin_cpu_supports("sse2");
        return has;
    }
    case Lanes::Avx2: {
        static const bool has = __builtin_cpu_supports("avx2");
        return has;
    }
    case Lanes::Avx512: {
        static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
        return has;
    }
#endif
    default: return false;
    }
}

void MD5::UpdateSideBySide(MD5* const md5[], const unsigned char* const input[], const std::size_t size[],
                           std::size_t count, Lanes lanes)
{
    std::size_t taken = 0;
    Md5Lanes::Run(lanes, [&](int, Md5Lanes::Slot& slot) {
        while (taken < count) {
            const std::size_t i = taken++;
            if (size[i] > 0) {
                slot = {md5[i], input[i], size[i]};
                return true;
            }
        }
        return false;
    });
}

namespace {
// Waiting files or bytes that start a task: a task's start costs about what a small file's digest
// does, so small files are handed over in batches. A task takes every ready file into its lanes:
// while the tasks keep up, each hashes a file as it comes; when they fall behind, several files
// wait and go side by side, at a fraction of the cost.
constexpr std::size_t kWakeFiles = 16;
constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
}   // namespace

Md5Workers::Md5Workers(std::size_t maxBytes, unsigned tasks, std::function<void(unsigned char*)> release,
                       std::size_t spreadBytes)
    : maxBytes_(maxBytes),
      taskCount_(tasks ? tasks : Parallel::DigestTasks()),
      release_(release ? std::move(release) : [](unsigned char* bytes) { std::free(bytes); }),
      spreadBytes_(spreadBytes),
      tasks_(Executor::Shared(), mutex_, "Md5Workers", [this] { answer_.notify_all(); })
{
}

Md5Workers::~Md5Workers()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    tasks_.JoinLocked(lock);
    for (auto& [ticket, file] : files_)
        for (const Piece& piece : file.pieces)
            release_(piece.bytes);
}

bool Md5Workers::PostLocked()
{
    return tasks_.PostLocked("hashing files", [this](std::unique_lock<std::mutex>& lock) { Drain(lock); });
}

void Md5Workers::StartLocked(std::unique_lock<std::mutex>& lock, std::size_t count)
{
    for (std::size_t i = 0; i < count && tasks_.RunningLocked() < taskCount_ && !tasks_.FailedLocked(); ++i) {
        if (PostLocked())
            continue;
        if (tasks_.RunningLocked() == 0) {
            // No thread to be had: the caller hashes what waits.
            tasks_.RunHereLocked(lock, "hashing files", [this](std::unique_lock<std::mutex>& own) { Drain(own); });
        }
        return;
    }
}

std::uint64_t Md5Workers::Open()
{
    std::lock_guard lock(mutex_);
    if (stop_ || tasks_.FailedLocked())
        return 0;
    const std::uint64_t ticket = next_++;
    files_.try_emplace(ticket);
    return ticket;
}

bool Md5Workers::SpreadLocked() const
{
    // A task that hashes takes what comes into its empty lanes; another one costs processor
    // time of its own for lanes that run part empty.
    return tasks_.RunningLocked() == 0 || spreadBytes_ == 0 || queued_ >= spreadBytes_;
}

void Md5Workers::Wake(std::unique_lock<std::mutex>& lock, bool force)
{
    if (tasks_.RunningLocked() < taskCount_ && !ready_.empty() &&
        (force || ready_.size() >= kWakeFiles || queued_ >= kWakeBytes) && SpreadLocked())
        StartLocked(lock, 1);
}

void Md5Workers::Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last)
{
    std::unique_lock lock(mutex_);
    const auto it = files_.find(ticket);
    if (it == files_.end() || it->second.lastGiven || stop_ || tasks_.FailedLocked()) {
        lock.unlock();
        release_(bytes);
        return;
    }
    if (queued_ > 0 && queued_ + size > maxBytes_) {
        // Far behind: the digests are what holds the caller up anyway.
        StartLocked(lock, ready_.size());
        ++waiting_;
        answer_.wait(lock,
                     [&] { return stop_ || tasks_.FailedLocked() || queued_ == 0 || queued_ + size <= maxBytes_; });
        --waiting_;
        if (tasks_.FailedLocked()) {
            lock.unlock();
            release_(bytes);
            return;
        }
    }
    File& file = it->second;
    file.pieces.push_back({bytes, size, last});
    file.lastGiven = last;
    queued_ += size;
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
        StartLocked(lock, ready_.size());
        ++waiting_;
        answer_.wait(lock, [&] { return stop_ || tasks_.FailedLocked() || it->second.done; });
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

int Md5Workers::Failure() const
{
    std::lock_guard lock(mutex_);
    return tasks_.FailedLocked();
}

void Md5Workers::Drain(std::unique_lock<std::mutex>& lock)
{
    // Each lane hashes one file's pieces, the next of them as it finishes one. A lane whose file
    // has no piece waiting takes the oldest file that no task hashes, or stays empty.
    struct Lane {
        std::uint64_t ticket = 0;
        File* file = nullptr;
        std::vector<Piece> pieces;          // taken from the file, in order
        std::size_t next = 0;               // the first of them not given to the lane
        unsigned char* hashing = nullptr;   // the piece the lane hashes, released when it is done
        std::size_t bytes = 0;              // hashed and still counted as waiting
        bool last = false;
    };
    Lane lanes[Md5Lanes::kMaxWidth];
    const auto next = [&](int j, Md5Lanes::Slot& slot) {
        Lane& lane = lanes[j];
        for (;;) {
            if (lane.hashing) {
                release_(lane.hashing);
                lane.hashing = nullptr;
            }
            while (lane.next < lane.pieces.size()) {
                const Piece& piece = lane.pieces[lane.next++];
                lane.bytes += piece.size;
                lane.last = lane.last || piece.last;
                if (piece.size == 0) {
                    release_(piece.bytes);
                    continue;
                }
                lane.hashing = piece.bytes;
                slot = {&lane.file->md5, piece.bytes, piece.size};
                return true;
            }
            std::string hex = lane.file && lane.last ? lane.file->md5.Finalize().HexDigest() : std::string();
            lock.lock();
            lane.pieces.clear();
            lane.next = 0;
            if (lane.file) {
                File& file = *lane.file;
                queued_ -= lane.bytes;
                lane.bytes = 0;
                if (lane.last) {
                    file.busy = false;
                    file.done = true;
                    file.hex = std::move(hex);
                    if (lane.ticket <= forgotten_)
                        files_.erase(lane.ticket);
                    lane.file = nullptr;
                } else if (!file.pieces.empty()) {
                    // More of it came meanwhile: it keeps its lane.
                    lane.pieces.swap(file.pieces);
                } else {
                    file.busy = false;
                    lane.file = nullptr;
                }
                if (waiting_ > 0)
                    answer_.notify_all();
            }
            if (!lane.file && !stop_ && !ready_.empty()) {
                lane.ticket = *ready_.begin();
                ready_.erase(ready_.begin());
                lane.file = &files_.find(lane.ticket)->second;
                lane.file->busy = true;
                lane.last = false;
                lane.pieces.swap(lane.file->pieces);
                // What this task leaves may go to another one.
                if (!ready_.empty() && tasks_.RunningLocked() < taskCount_ && SpreadLocked())
                    PostLocked();
            }
            lock.unlock();
            if (!lane.file)
                return false;
        }
    };
    lock.lock();
    while (!stop_ && !tasks_.FailedLocked() && !ready_.empty()) {
        lock.unlock();
        Md5Lanes::Run(MD5::Lanes::Best, next);
        lock.lock();
    }
    // A caller may wait for room or a digest.
    if (waiting_ > 0)
        answer_.notify_all();
}
