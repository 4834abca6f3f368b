// The MD5 digest of RFC 1321.
#include "foundation/Md5.h"

#include <algorithm>
#include <cstdint>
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

// Several digests side by side: word k of every lane's block in one vector, each step of the
// rounds done for all lanes at once. A lane's digest is exactly what Transform would make of it.
namespace {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_MD5_LANES 1

typedef std::uint32_t Words4 __attribute__((vector_size(16)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));

#define MD5_VF(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_VH(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_VI(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_VSTEP(f, a, b, c, d, x, s, ac)                                                                             \
    do {                                                                                                               \
        const V t = f(b, c, d) + (a + (x) + (ac));                                                                     \
        a = b + ((t << (s)) | (t >> (32 - (s))));                                                                      \
    } while (0)
#define MD5_VSTEP_G(a, b, c, d, x, s, ac)                                                                              \
    do {                                                                                                               \
        const V t = ((b) & (d)) + (a + (x) + (ac) + ((c) & ~(d)));                                                     \
        a = b + ((t << (s)) | (t >> (32 - (s))));                                                                      \
    } while (0)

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
    V a, b, c, d;
    std::memcpy(&a, state[0], sizeof a);
    std::memcpy(&b, state[1], sizeof b);
    std::memcpy(&c, state[2], sizeof c);
    std::memcpy(&d, state[3], sizeof d);
    for (; blocks > 0; --blocks) {
        V x[16];
        LoadWords<V, W>(at, x);
        for (int j = 0; j < W; ++j)
            at[j] += step[j];
        const V a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_VSTEP(MD5_VF, a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_VSTEP(MD5_VF, d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_VSTEP(MD5_VF, c, d, a, b, x[2], 17, 0x242070db);
        MD5_VSTEP(MD5_VF, b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_VSTEP(MD5_VF, a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_VSTEP(MD5_VF, d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_VSTEP(MD5_VF, c, d, a, b, x[6], 17, 0xa8304613);
        MD5_VSTEP(MD5_VF, b, c, d, a, x[7], 22, 0xfd469501);
        MD5_VSTEP(MD5_VF, a, b, c, d, x[8], 7, 0x698098d8);
        MD5_VSTEP(MD5_VF, d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_VSTEP(MD5_VF, c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_VSTEP(MD5_VF, b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_VSTEP(MD5_VF, a, b, c, d, x[12], 7, 0x6b901122);
        MD5_VSTEP(MD5_VF, d, a, b, c, x[13], 12, 0xfd987193);
        MD5_VSTEP(MD5_VF, c, d, a, b, x[14], 17, 0xa679438e);
        MD5_VSTEP(MD5_VF, b, c, d, a, x[15], 22, 0x49b40821);

        MD5_VSTEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_VSTEP_G(d, a, b, c, x[6], 9, 0xc040b340);
        MD5_VSTEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_VSTEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_VSTEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_VSTEP_G(d, a, b, c, x[10], 9, 0x02441453);
        MD5_VSTEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_VSTEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_VSTEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_VSTEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_VSTEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_VSTEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_VSTEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_VSTEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_VSTEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_VSTEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

        MD5_VSTEP(MD5_VH, a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_VSTEP(MD5_VH, d, a, b, c, x[8], 11, 0x8771f681);
        MD5_VSTEP(MD5_VH, c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_VSTEP(MD5_VH, b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_VSTEP(MD5_VH, a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_VSTEP(MD5_VH, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_VSTEP(MD5_VH, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_VSTEP(MD5_VH, b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_VSTEP(MD5_VH, a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_VSTEP(MD5_VH, d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_VSTEP(MD5_VH, c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_VSTEP(MD5_VH, b, c, d, a, x[6], 23, 0x04881d05);
        MD5_VSTEP(MD5_VH, a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_VSTEP(MD5_VH, d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_VSTEP(MD5_VH, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_VSTEP(MD5_VH, b, c, d, a, x[2], 23, 0xc4ac5665);

        MD5_VSTEP(MD5_VI, a, b, c, d, x[0], 6, 0xf4292244);
        MD5_VSTEP(MD5_VI, d, a, b, c, x[7], 10, 0x432aff97);
        MD5_VSTEP(MD5_VI, c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_VSTEP(MD5_VI, b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_VSTEP(MD5_VI, a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_VSTEP(MD5_VI, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_VSTEP(MD5_VI, c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_VSTEP(MD5_VI, b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_VSTEP(MD5_VI, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_VSTEP(MD5_VI, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_VSTEP(MD5_VI, c, d, a, b, x[6], 15, 0xa3014314);
        MD5_VSTEP(MD5_VI, b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_VSTEP(MD5_VI, a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_VSTEP(MD5_VI, d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_VSTEP(MD5_VI, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_VSTEP(MD5_VI, b, c, d, a, x[9], 21, 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    std::memcpy(state[0], &a, sizeof a);
    std::memcpy(state[1], &b, sizeof b);
    std::memcpy(state[2], &c, sizeof c);
    std::memcpy(state[3], &d, sizeof d);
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

#undef MD5_VF
#undef MD5_VH
#undef MD5_VI
#undef MD5_VSTEP
#undef MD5_VSTEP_G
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
// Waiting files or bytes that wake a sleeping thread: a wake-up costs about what a small file's
// digest does, so small files are handed over in batches. A thread takes every ready file into
// its lanes: while the threads keep up, each hashes a file as it comes; when they fall behind,
// several files wait and go side by side, at a fraction of the cost.
constexpr std::size_t kWakeFiles = 16;
constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
}   // namespace

Md5Workers::Md5Workers(std::size_t maxBytes, unsigned threads, std::function<void(unsigned char*)> release,
                       std::size_t spreadBytes)
    : maxBytes_(maxBytes),
      threads_(threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      release_(release ? std::move(release) : [](unsigned char* bytes) { std::free(bytes); }),
      spreadBytes_(spreadBytes)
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

bool Md5Workers::SpreadLocked() const
{
    // A thread that hashes takes what comes into its empty lanes; another one costs processor
    // time of its own for lanes that run part empty.
    const bool hashing = idle_ < static_cast<int>(pool_.size());
    return !hashing || spreadBytes_ == 0 || queued_ >= spreadBytes_;
}

void Md5Workers::Wake(std::unique_lock<std::mutex>& lock, bool force)
{
    const bool wake = idle_ > 0 && !ready_.empty() && (force || ready_.size() >= kWakeFiles || queued_ >= kWakeBytes) &&
                      SpreadLocked();
    lock.unlock();
    if (wake)
        work_.notify_one();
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
    // Each lane hashes one file's pieces, the next of them as it finishes one. A lane whose file
    // has no piece waiting takes the oldest file that no thread hashes, or stays empty.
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
    std::unique_lock lock(mutex_);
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
                // What this thread leaves may go to another one.
                if (!ready_.empty() && idle_ > 0 && SpreadLocked())
                    work_.notify_one();
            }
            lock.unlock();
            if (!lane.file)
                return false;
        }
    };
    for (;;) {
        while (!stop_ && ready_.empty()) {
            ++idle_;
            work_.wait(lock);
            --idle_;
        }
        if (stop_)
            return;
        lock.unlock();
        Md5Lanes::Run(MD5::Lanes::Best, next);
        lock.lock();
    }
}
