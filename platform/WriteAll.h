#pragma once
// Writing a whole buffer: a write may take fewer bytes than it was given (a pipe, a signal on
// the way) or be interrupted by a signal before it took any; both go on until every byte is
// written or the system refuses.
#include <cstddef>
#include <cstdint>

// All size bytes of data written to fd at its position: 0, or the error that stopped the
// writing (errno then holds it too; EIO when the system took nothing and told no error).
int WriteAll(int fd, const void* data, std::size_t size) noexcept;

// The same at offset at of the file (pwrite): the file's position does not move.
int WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t at) noexcept;
