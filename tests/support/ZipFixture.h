/*
 * Builds small ZIP archives in memory, byte by byte, with every entry stored uncompressed. Crc32
 * gives each entry's checksum; StoredZip writes each entry's local header, name and data, collects
 * a matching central-directory record that points back at the header's offset, and ends with the
 * record giving the count, size and start of that directory. With no entries the result is only
 * that closing record, 22 bytes.
 */
#pragma once
// Tiny ZIP archives for tests and benchmarks, written byte by byte.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A ZIP archive of stored (uncompressed) entries.
inline std::uint32_t Crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // Bitwise CRC-32 over the reflected polynomial; 0u - (crc & 1u) is all ones when the low
        // bit is set and zero otherwise, so the polynomial is XORed in without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Appends value little-endian in the given byte count: le(out, 0x21, 2) adds 0x21 then 0x00.
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string zip, central;
    for (const auto& [name, data] : entries) {
        // Offsets and sizes are written in four bytes and entry counts in two, so archives must
        // stay within those ranges.
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        const std::uint32_t crc = Crc32(data);
        le(zip, 0x04034b50, 4);
        le(zip, 10, 2);     // version needed
        le(zip, 0, 2);      // flags
        le(zip, 0, 2);      // stored
        le(zip, 0, 2);      // time
        le(zip, 0x21, 2);   // date 1980-01-01
        le(zip, crc, 4);
        // Stored entries have equal compressed and uncompressed sizes, so the same length is
        // written twice.
        le(zip, static_cast<std::uint32_t>(data.size()), 4);
        le(zip, static_cast<std::uint32_t>(data.size()), 4);
        le(zip, static_cast<std::uint32_t>(name.size()), 2);
        le(zip, 0, 2);
        zip += name;
        zip += data;

        le(central, 0x02014b50, 4);
        le(central, 20, 2);
        le(central, 10, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0x21, 2);
        le(central, crc, 4);
        le(central, static_cast<std::uint32_t>(data.size()), 4);
        le(central, static_cast<std::uint32_t>(data.size()), 4);
        le(central, static_cast<std::uint32_t>(name.size()), 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 4);
        le(central, offset, 4);
        central += name;
    }
    // Taken before the directory is appended: the directory starts where the last entry's data
    // ends.
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    le(zip, 0x06054b50, 4);
    le(zip, 0, 2);
    le(zip, 0, 2);
    le(zip, static_cast<std::uint32_t>(entries.size()), 2);
    le(zip, static_cast<std::uint32_t>(entries.size()), 2);
    le(zip, static_cast<std::uint32_t>(central.size()), 4);
    le(zip, centralOffset, 4);
    le(zip, 0, 2);
    return zip;
}
