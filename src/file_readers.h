// SPDX-License-Identifier: MIT
// Readers for device-tree property files and the nvmem image.
//
// Every reader dies (see fail()) with "Unable to read file PATH" when the
// file cannot be opened or a read fails; toybox would spell them with an
// `x`. A file that is merely short is no failure: it gives fewer bytes, or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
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
// Dies when the file cannot be read.
std::string read_string_property(const std::string& path);

// Up to `length` bytes from `offset`; fewer when the file ends early.
// Dies when the file cannot be read.
Bytes read_file_range(std::uint32_t offset, std::uint32_t length, const std::string& path);

// The same, but a file that does not exist gives nothing rather than
// death; one that exists and cannot be read still dies.
std::optional<Bytes> read_file_range_if_present(std::uint32_t offset, std::uint32_t length,
                                                const std::string& path);

// A big-endian 32-bit cell at `offset`; 0 unless all four bytes are there.
// Dies when the file cannot be read.
std::uint32_t read_be32_at(const std::string& path, std::uint32_t offset);

// The cell at byte `at` of `bytes`, decoded as read_be32_at decodes it.
std::uint32_t be32_at(const Bytes& bytes, std::size_t at);
