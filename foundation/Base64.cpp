// Base64 of RFC 4648, whole or in pieces.
#include "foundation/Base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits: whole documents go through here, and a table
// lookup per 12 bits is several times faster than one per 6.
constexpr std::array<char, 8192> MakePairs()
{
    std::array<char, 8192> pairs{};
    for (int v = 0; v < 4096; ++v) {
        pairs[2 * v] = kAlphabet[v >> 6];
        pairs[2 * v + 1] = kAlphabet[v & 63];
    }
    return pairs;
}
constexpr std::array<char, 8192> kPairs = MakePairs();

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::array<std::uint8_t, 256> MakeValues()
{
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values)
        v = kInvalid;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}
constexpr std::array<std::uint8_t, 256> kValues = MakeValues();

// Encodes whole groups of 3 bytes; returns the end of the written text.
char* EncodeGroups(const unsigned char* in, std::size_t groups, char* out);

// One group at a time, as the blocks leave them.
char* EncodeGroupsOneByOne(const unsigned char* in, std::size_t groups, char* out)
{
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
    }
    return out;
}

// The last one or two bytes with their padding.
char* EncodeTail(const unsigned char* in, std::size_t count, char* out)
{
    if (count == 0)
        return out;
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (count > 1 ? std::uint32_t{in[1]} << 8 : 0u);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = count > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_BASE64_AVX2 1

// Decodes whole blocks of 32 characters, 24 bytes each, while a block holds only characters of
// the alphabet (no padding); returns the characters decoded. What is left, a block with any other
// character among them, is the caller's. The lookups classify and translate each character by
// its two halves (W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding using AVX2").
__attribute__((target("avx2"))) std::size_t DecodeBlocks(const unsigned char* in, std::size_t length,
                                                         unsigned char* out)
{
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                           0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                           9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t done = 0;
    for (; length - done >= 32; done += 32, out += 24) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, _mm256_and_si256(text, nibble));
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        if (!_mm256_testz_si256(lo, hi))
            break;
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hiNibbles));
        const __m256i values = _mm256_add_epi8(text, roll);
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), together);
        // Exactly 24 bytes: the output has no room after the last block.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return done;
}

// Encodes whole blocks of 24 bytes, 32 characters each; returns the bytes encoded. Each half of
// the register takes 12 bytes, spread into 16 six-bit values that one lookup turns into characters
// (the same paper).
__attribute__((target("avx2"))) std::size_t EncodeBlocks(const unsigned char* in, std::size_t count, char* out)
{
    // Bytes 0..11 in the low half, 12..23 at places 4..15 of the high half (loaded from byte 8, so
    // that nothing past the block is read); each group of 3 becomes 4 bytes b1 b0 b2 b1.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 5, 4, 6, 5, 8, 7, 9, 8,
                                            11, 10, 12, 11, 14, 13, 15, 14);
    const __m256i maskAC = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shiftAC = _mm256_set1_epi32(0x04000040);
    const __m256i maskBD = _mm256_set1_epi32(0x003F03F0);
    const __m256i shiftBD = _mm256_set1_epi32(0x01000010);
    const __m256i above51 = _mm256_set1_epi8(51);
    const __m256i above25 = _mm256_set1_epi8(25);
    // What to add to a value to reach its character, by its range: A-Z, a-z, 0-9, "+", "/".
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t done = 0;
    for (; count - done >= 24; done += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 8));
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, maskAC), shiftAC);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, maskBD), shiftBD);
        const __m256i values = _mm256_or_si256(ac, bd);
        // 0 for A-Z, 1 for a-z, 2..11 for 0-9, 12 for "+", 13 for "/".
        const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, above51), _mm256_cmpgt_epi8(values, above25));
        const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return done;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

char* EncodeGroups(const unsigned char* in, std::size_t groups, char* out)
{
#ifdef VELMORA_BASE64_AVX2
    // Whole documents go through here: most of them in blocks, the rest group by group.
    if (HasAvx2() && groups >= 8) {
        const std::size_t done = EncodeBlocks(in, groups * 3, out);
        in += done;
        out += done / 3 * 4;
        groups -= done / 3;
    }
#endif
    return EncodeGroupsOneByOne(in, groups, out);
}

}   // namespace

std::string Base64Encode(const unsigned char* data, std::size_t count)
{
    if (!data || count == 0)
        return {};
    std::string text(Base64Stream::MaxEncodedSize(count), '\0');
    char* end = EncodeGroups(data, count / 3, text.data());
    EncodeTail(data + count / 3 * 3, count % 3, end);
    return text;
}

bool Base64DecodeInto(const char* text, std::size_t length, unsigned char* into, std::size_t* resultLength)
{
    if (length % 4 != 0 || (length > 0 && (!text || !into)) || !resultLength)
        return false;
    std::size_t padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = text[length - 2] == '=' ? 2 : 1;
    } else if (length > 0 && text[length - 2] == '=') {
        return false;   // "x=x" : padding that is not at the end
    }
    const std::size_t size = length / 4 * 3 - padding;
    // One pass that decodes and checks: every character before the padding must be of the
    // alphabet, nothing is skipped. An invalid character sets the high bit of `bad`.
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char* out = into;
    std::uint8_t bad = 0;
    const std::size_t groups = length / 4;
    const std::size_t whole = padding ? groups - 1 : groups;
    std::size_t g = 0;
#ifdef VELMORA_BASE64_AVX2
    // Most of a long text in blocks; the rest, and a block that holds anything but the alphabet,
    // character by character below.
    if (HasAvx2()) {
        const std::size_t decoded = DecodeBlocks(in, whole * 4, out);
        g = decoded / 4;
        in += decoded;
        out += decoded / 4 * 3;
    }
#endif
    for (; g < whole; ++g, in += 4, out += 3) {
        const std::uint8_t a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
        bad |= a | b | c | d;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    if (whole < groups) {
        // The last group: one or two bytes before its padding.
        const std::uint8_t a = kValues[in[0]], b = kValues[in[1]], c = padding == 1 ? kValues[in[2]] : 0;
        bad |= a | b | c;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        out[0] = static_cast<unsigned char>(v >> 16);
        if (padding == 1)
            out[1] = static_cast<unsigned char>(v >> 8);
    }
    if (bad & 0x80)
        return false;
    *resultLength = size;
    return true;
}

bool Base64Decode(const char* text, std::size_t length, unsigned char** result, std::size_t* resultLength)
{
    if (length % 4 != 0 || (length > 0 && !text) || !result || !resultLength)
        return false;
    // One byte at least, so that an empty result is a buffer the caller can free like any other.
    const std::size_t room = length / 4 * 3;
    auto* bytes = static_cast<unsigned char*>(std::malloc(room > 0 ? room : 1));
    if (!bytes)
        return false;
    std::size_t size = 0;
    if (!Base64DecodeInto(text, length, bytes, &size)) {
        std::free(bytes);
        return false;
    }
    *result = bytes;
    *resultLength = size;
    return true;
}

std::size_t Base64Stream::Encode(const unsigned char* data, std::size_t count, char* out)
{
    char* const start = out;
    if (!data || count == 0)
        return 0;
    // Complete the group begun by the previous piece.
    if (pendingCount_ > 0) {
        unsigned char group[3] = {pending_[0], pending_[1], 0};
        while (pendingCount_ < 3 && count > 0) {
            group[pendingCount_++] = *data++;
            --count;
        }
        if (pendingCount_ < 3) {
            pending_[0] = group[0];
            pending_[1] = group[1];
            return 0;
        }
        out = EncodeGroups(group, 1, out);
        pendingCount_ = 0;
    }
    out = EncodeGroups(data, count / 3, out);
    const std::size_t rest = count % 3;
    for (std::size_t i = 0; i < rest; ++i)
        pending_[i] = data[count - rest + i];
    pendingCount_ = rest;
    return static_cast<std::size_t>(out - start);
}

std::size_t Base64Stream::Finish(char* out)
{
    char* end = EncodeTail(pending_, pendingCount_, out);
    pendingCount_ = 0;
    return static_cast<std::size_t>(end - out);
}
