#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), whole or in pieces.
#include <cstddef>
#include <string>

// The text of all the bytes; empty for a null pointer or a count of 0.
std::string Base64Encode(const unsigned char* data, std::size_t count);

// Decodes text of the given length (not necessarily terminated) into a new zero-filled
// buffer that the caller releases with free(). False, with the out-parameters untouched,
// when the length is not a multiple of 4, when a character lies outside the alphabet, when
// "=" stands anywhere but in the last two places (the last one first), or when the buffer
// cannot be allocated. Empty text gives an empty result and true.
bool Base64Decode(const char* text, std::size_t length, unsigned char** result, std::size_t* resultLength);
// The same into the caller's buffer, which has room for length / 4 * 3 bytes; on false its
// content is undefined.
bool Base64DecodeInto(const char* text, std::size_t length, unsigned char* into, std::size_t* resultLength);

// The same text as Base64Encode of all the pieces joined, produced piece by piece, so that
// a file can be encoded without holding it whole.
class Base64Stream {
public:
    // The most characters that Encode may write for count more bytes.
    static constexpr std::size_t MaxEncodedSize(std::size_t count) { return (count + 2) / 3 * 4; }

    // Writes the characters of every group of 3 completed so far into out and keeps up to two
    // bytes for the next piece. Returns the number of characters written.
    std::size_t Encode(const unsigned char* data, std::size_t count, char* out);
    // Writes the last group with its padding (at most 4 characters) and starts over.
    std::size_t Finish(char* out);

private:
    unsigned char pending_[2] = {0, 0};
    std::size_t pendingCount_ = 0;
};
