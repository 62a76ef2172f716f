// SPDX-License-Identifier: MIT
// Readers for device-tree property files and the nvmem image.
//
// A reader that cannot open its file, or whose read fails, dies (see
// fail()) with "Unable to read file PATH". A short file is not a failure:
// the reader returns fewer bytes, or 0.
//
// Three things here exist only for speed. Each stays because the benchmark
// (bench/run, which counts the instructions of `efuse-get usid` on the
// sample board) shows that it pays:
// - PathBuffer builds the walk's paths without an allocation. A std::string
//   costs about 340 instructions more a query, and leaves the release on
//   Debian 13 just under its target of 1.25 times the floor.
// - read_into() fills a std::string's own room as well as Bytes, so that a
//   `name` or a `reg` needs no allocation. Without it a query costs about
//   800 instructions more, and the release on Debian 13 misses its target.
// - UninitializedAllocator keeps Bytes from zeroing the room it reads into.
//   Zeroing costs an instruction a byte: 4,000 for a 4 KiB field, 65,000
//   when a `reg` claims 4 GiB (the read's first 64 KiB).
// Everything else is plain code.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

// Lets a buffer grow without zeroing the new room: the read fills it.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};

// Raw bytes. The length is the number of bytes actually read.
using Bytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// The path argument of every reader. It points to a NUL-terminated path
// that the caller owns, in a std::string or in a buffer of its own, so
// that passing a path costs no allocation.
class PathRef {
 public:
  PathRef(const std::string& s) : p_(s.c_str()), n_(s.size()) {}  // NOLINT: converts
  PathRef(const char* s) : p_(s), n_(std::strlen(s)) {}           // NOLINT: converts
  PathRef(const char* s, std::size_t n) : p_(s), n_(n) {}         // s[n] is the NUL
  const char* c_str() const { return p_; }
  std::string_view view() const { return {p_, n_}; }

 private:
  const char* p_;
  std::size_t n_;
};

// A path built in place. While the path is as short as a device's paths
// are, it lives in the object itself, so building it costs no allocation.
// A longer path moves to the heap.
class PathBuffer {
 public:
  explicit PathBuffer(std::string_view s) { append(s); }
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  void append(std::string_view s) {
    if (!on_heap_ && n_ + s.size() < short_.size()) {
      s.copy(short_.data() + n_, s.size());
      n_ += s.size();
      short_[n_] = '\0';
      return;
    }
    if (!on_heap_) long_.assign(short_.data(), n_);
    on_heap_ = true;
    long_.append(s);
    n_ = long_.size();
  }
  // Keeps the first `n` bytes and drops the rest.
  void resize(std::size_t n) {
    n_ = n;
    if (on_heap_)
      long_.resize(n);
    else
      short_[n] = '\0';
  }
  std::size_t size() const { return n_; }
  const char* c_str() const { return on_heap_ ? long_.c_str() : short_.data(); }
  std::string_view view() const { return {c_str(), n_}; }
  operator PathRef() const { return {c_str(), n_}; }  // NOLINT: converts

 private:
  std::array<char, 256> short_;  // set up to n_ and its NUL; the rest is unset
  std::string long_;
  std::size_t n_ = 0;
  bool on_heap_ = false;
};

// Returns the text before the first NUL, or the whole file when it holds
// no NUL.
std::string read_string_property(PathRef path);

// Returns up to `length` bytes from `offset`, or fewer when the file ends
// early.
Bytes read_file_range(std::uint32_t offset, std::uint32_t length, PathRef path);

// Returns the big-endian 32-bit cell at byte `offset` of the file, or 0
// when the file does not hold all four bytes.
std::uint32_t read_be32_at(PathRef path, std::uint32_t offset);

// Dies with the message a reader gives when `path` cannot be read.
[[noreturn]] void fail_read(std::string_view path);

// These two serve --list, which notes a file it cannot read and goes on.
// open_file opens the file for reading. The Fd is empty when the open
// fails, and errno says why. read_range returns up to `length` bytes from
// `offset`, or nothing when a read fails.
Fd open_file(PathRef path);
std::optional<Bytes> read_range(const Fd& fd, std::uint32_t offset, std::uint32_t length);
