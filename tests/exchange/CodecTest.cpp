// Base64 and MD5: the standards' vectors, pieces split at every place, refused text, round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Md5.h"
#include "support/Md5Suite.h"

namespace {

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Encode(const std::string& s) { return Base64Encode(Bytes(s), s.size()); }

// Decodes; "(refused)" when the decoder says no.
std::string Decode(const std::string& text)
{
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    if (!Base64Decode(text.data(), text.size(), &bytes, &size))
        return "(refused)";
    std::string out(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    return out;
}

std::string Md5Of(const std::string& s)
{
    MD5 md5;
    md5.Update(Bytes(s), static_cast<std::uint32_t>(s.size()));
    return md5.Finalize().HexDigest();
}

// The whole text in pieces of the given sizes through the streaming encoder.
std::string StreamEncode(const std::string& s, const std::vector<std::size_t>& pieces)
{
    Base64Stream stream;
    std::string text;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
        std::string out(Base64Stream::MaxEncodedSize(n), '\0');
        out.resize(stream.Encode(Bytes(s) + at, n, out.data()));
        text += out;
        at += n;
    }
    char tail[4];
    text.append(tail, stream.Finish(tail));
    return text;
}

struct Vector {
    std::string bytes;
    std::string text;
};

const Vector kVectors[] = {
    // RFC 4648, section 10
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // trailing zero bytes are bytes too
    {std::string("a\0\0\0", 4), "YQAAAA=="},
    {std::string("\xff\xfe\xfd\x00\x01", 5), "//79AAE="},
};

TEST(Base64, StandardVectorsBothWays)
{
    for (const Vector& v : kVectors) {
        EXPECT_EQ(Encode(v.bytes), v.text) << v.text;
        EXPECT_EQ(Decode(v.text), v.bytes) << v.text;
        EXPECT_EQ(StreamEncode(v.bytes, {v.bytes.size()}), v.text) << v.text;
    }
    EXPECT_EQ(Base64Encode(nullptr, 5), "");
}

TEST(Base64, EmptyTextDecodesToAnEmptyBufferTheCallerFrees)
{
    unsigned char* bytes = nullptr;
    std::size_t size = 99;
    ASSERT_TRUE(Base64Decode("", 0, &bytes, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_NE(bytes, nullptr);
    std::free(bytes);
}

TEST(Base64, TextOutsideTheRulesIsRefusedAndNothingIsHandedOut)
{
    const std::string refused[] = {
        "YWJjZ",        // not a multiple of 4
        "YWJ",          //
        "YW=j",         // "=" inside a group
        "Y=Q=",         //
        "YQ=A",         // "=" before the last place, last place not "="
        "Y===",         // three "="
        "====",         //
        "YQ==YWJj",     // padding in a group that is not the last
        "YW Jj===",     // blank
        "YWJ\nYWJj",    // line break inside
        "YWJ\n",        // line break in the last group
        "YW-_",         // the URL alphabet
        "YW\xc3\xa9",   // a byte above 127
        std::string("YW\0j", 4),
    };
    for (const std::string& text : refused) {
        unsigned char sentinel = 0;
        unsigned char* bytes = &sentinel;
        std::size_t size = 12345;
        EXPECT_FALSE(Base64Decode(text.data(), text.size(), &bytes, &size)) << text;
        EXPECT_EQ(bytes, &sentinel) << text;
        EXPECT_EQ(size, 12345u) << text;
        std::vector<unsigned char> into(text.size() / 4 * 3 + 1);
        EXPECT_FALSE(Base64DecodeInto(text.data(), text.size(), into.data(), &size)) << text;
        EXPECT_EQ(size, 12345u) << text;
    }
}

TEST(Base64, RandomBuffersComeBackWholeInOnePieceAndInMany)
{
    std::mt19937 random(20240305);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 100u, 101u, 102u, 4096u, 100001u}) {
        std::string data(length, '\0');
        for (char& c : data)
            c = static_cast<char>(byte(random));
        const std::string text = Encode(data);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Decode(text), data) << length;
        // Into the caller's buffer of exactly the room asked for.
        std::vector<unsigned char> into(text.size() / 4 * 3);
        std::size_t size = 0;
        ASSERT_TRUE(Base64DecodeInto(text.data(), text.size(), into.data(), &size)) << length;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(into.data()), size), data) << length;

        // The same text from pieces of random sizes, one-byte pieces included.
        std::vector<std::size_t> pieces;
        for (std::size_t left = length; left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(0, 7)(random));
            pieces.push_back(n);
            left -= n;
        }
        EXPECT_EQ(StreamEncode(data, pieces), text) << length;
    }
}

// Long texts are decoded in blocks: one character outside the alphabet anywhere, in any block or
// in the rest after them, refuses the whole text; the alphabet's every character decodes.
TEST(Base64, OneWrongCharacterAnywhereInALongTextIsRefused)
{
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(300, '\0');
    for (char& c : data)
        c = static_cast<char>(byte(random));
    const std::string text = Encode(data);   // 400 characters, no padding
    ASSERT_EQ(Decode(text), data);
    const std::string wrong = std::string("=-_ .:@[`{,\n\x80\xff", 14) + std::string(1, '\0');
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (const char c : wrong) {
            if (c == '=' && at + 1 == text.size())
                continue;   // padding, where it belongs
            std::string bad = text;
            bad[at] = c;
            ASSERT_EQ(Decode(bad), "(refused)") << "at " << at << " character " << static_cast<int>(c);
        }
    }
    // Every character of the alphabet in every place of a block decodes as the table says.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t shift = 0; shift < 64; shift += 7) {
        std::string all;
        for (std::size_t i = 0; i < 256; ++i)
            all += alphabet[(i + shift) % 64];
        std::string expected;
        for (std::size_t i = 0; i < all.size(); i += 4) {
            const std::uint32_t v =
                static_cast<std::uint32_t>((alphabet.find(all[i]) << 18) | (alphabet.find(all[i + 1]) << 12) |
                                           (alphabet.find(all[i + 2]) << 6) | alphabet.find(all[i + 3]));
            expected += static_cast<char>(v >> 16);
            expected += static_cast<char>(v >> 8);
            expected += static_cast<char>(v);
        }
        EXPECT_EQ(Decode(all), expected) << shift;
    }
}

// Six bits at a time, straight from the alphabet: what any encoder of the standard writes.
std::string PlainEncode(const std::string& s)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < s.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, s.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// Long runs are encoded in blocks of 24 bytes: every length around the blocks' edges, from any
// place in memory, bytes of every value in every place of a block, gives the standard's text.
TEST(Base64, EveryLengthAroundTheBlocksFromAnyPlaceGivesTheStandardText)
{
    std::string pool(600, '\0');
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool[i] = static_cast<char>(i * 151 + (i >> 3));
    for (std::size_t start = 0; start < 5; ++start)
        for (std::size_t length = 0; length <= 200; ++length) {
            const std::string data = pool.substr(start, length);
            ASSERT_EQ(Encode(data), PlainEncode(data)) << "start " << start << " length " << length;
            ASSERT_EQ(StreamEncode(data, {length / 2, length - length / 2}), PlainEncode(data)) << length;
        }
    // Every byte value in each of the 24 places of a block.
    for (std::size_t shift = 0; shift < 24; ++shift) {
        std::string all(shift, '\x5a');
        for (int v = 0; v < 256; ++v)
            all += static_cast<char>(v);
        EXPECT_EQ(Encode(all), PlainEncode(all)) << shift;
    }
}

TEST(Base64, StreamSplitAtEveryPlaceGivesTheWholeText)
{
    std::string data;
    for (int i = 0; i < 17; ++i)
        data += static_cast<char>(i * 37 + 11);
    const std::string whole = Encode(data);
    for (std::size_t a = 0; a <= data.size(); ++a)
        for (std::size_t b = a; b <= data.size(); ++b)
            EXPECT_EQ(StreamEncode(data, {a, b - a, data.size() - b}), whole) << a << " " << b;
}

TEST(Md5, TestSuiteOfTheStandard)
{
    for (const auto& [input, digest] : kMd5StandardSuite)
        EXPECT_EQ(Md5Of(input), digest) << input;
}

TEST(Md5, TwoPiecesSplitAtEveryOffsetAroundTheBlockEnd)
{
    // Lengths where the padding fits the last block, just does not, or needs a block of its own.
    const std::pair<std::size_t, std::string> cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "70bd662e7aefbda85a0f7244167b7897"},
    };
    for (const auto& [length, digest] : cases) {
        std::string data(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            data[i] = static_cast<char>((i * 7 + 3) % 256);
        for (std::size_t split = 0; split <= length; ++split) {
            MD5 md5;
            md5.Update(Bytes(data), static_cast<std::uint32_t>(split));
            md5.Update(Bytes(data) + split, static_cast<std::uint32_t>(length - split));
            EXPECT_EQ(md5.Finalize().HexDigest(), digest) << "length " << length << " split " << split;
        }
    }
}

TEST(Md5, DigestOnlyOnceFinalized)
{
    MD5 md5;
    md5.Update(Bytes("abc"), 3);
    EXPECT_EQ(md5.HexDigest(), "") << "no digest before Finalize";
    EXPECT_EQ(md5.Finalize().HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5.Finalize().HexDigest(), "900150983cd24fb0d6963f7d28e17f72") << "a second Finalize changes nothing";
}

}   // namespace
