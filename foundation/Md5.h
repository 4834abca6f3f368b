#pragma once
// The MD5 digest of RFC 1321 as a value type on the caller's stack.
#include <cstdint>
#include <string>

class MD5 {
public:
    MD5();
    // Adds bytes to the computation; may be called any number of times before Finalize.
    void Update(const unsigned char* input, std::uint32_t length);
    // Pads, stores the digest and forgets the input; a second call changes nothing.
    MD5& Finalize();
    // The digest as 32 lower-case hexadecimal digits; empty before Finalize.
    std::string HexDigest() const;

private:
    void Transform(const unsigned char block[64]);

    bool finalized;
    unsigned char buffer[64];
    std::uint32_t count[2];   // bits so far, low word first
    std::uint32_t state[4];
    unsigned char digest[16];
};
