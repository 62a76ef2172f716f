// Readers for device-tree property files and the nvmem image, plus the
// two output primitives every layer shares: a full write and the fatal exit.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Growing a buffer only to read into it need not zero it first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};

// Raw bytes; the length is what was actually read.
using Bytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// The text before the first NUL (or the whole file when it holds none).
std::string read_string_property(const std::string& path);

// Up to `length` bytes from `offset`; fewer when the file ends early.
Bytes read_file_range(std::uint32_t offset, std::uint32_t length, const std::string& path);

// A big-endian 32-bit cell at `offset`; 0 unless all four bytes are there.
std::uint32_t read_be32_at(const std::string& path, std::uint32_t offset);

// Writes every byte, riding out short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::span<const unsigned char> data);

// Writes `line` and a newline to stderr and exits with status 1.
[[noreturn]] void fail(std::string_view line);
