// SPDX-License-Identifier: MIT
// Readers for device-tree property files and the nvmem image.
//
// A reader that cannot open its file, or whose read fails, dies (see
// fail()) with "Unable to read file PATH". A file that is merely short is
// no failure: it gives fewer bytes, or 0.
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

// A path as the readers take it: NUL-terminated, and held by the caller,
// in a std::string or a buffer of its own, so that naming a file costs no
// allocation.
class PathRef {
 public:
  PathRef(const std::string& s) : p_(s.c_str()), n_(s.size()) {}  // NOLINT: converts
  PathRef(const char* s) : p_(s), n_(std::strlen(s)) {}            // NOLINT: converts
  PathRef(const char* s, std::size_t n) : p_(s), n_(n) {}          // s[n] is the NUL
  const char* c_str() const { return p_; }
  std::string_view view() const { return {p_, n_}; }

 private:
  const char* p_;
  std::size_t n_;
};

// A path built in place: within the buffer itself while it is as short as
// a device's paths are, so that building one costs no allocation, and on
// the heap beyond that.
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
  // The first `n` bytes kept, the rest dropped.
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
  std::array<char, 256> short_;  // up to n_ and its NUL; the rest unset
  std::string long_;
  std::size_t n_ = 0;
  bool on_heap_ = false;
};

// The text before the first NUL (or the whole file when it holds none).
std::string read_string_property(PathRef path);

// Up to `length` bytes from `offset`; fewer when the file ends early.
Bytes read_file_range(std::uint32_t offset, std::uint32_t length, PathRef path);

// The big-endian 32-bit cell at byte `offset` of the file; 0 unless all
// four bytes are there.
std::uint32_t read_be32_at(PathRef path, std::uint32_t offset);

// Dies as a reader does when `path` cannot be read.
[[noreturn]] void fail_read(std::string_view path);

// For --list, which notes a file it cannot read and goes on: the file
// opened for reading (empty when it does not open; errno says why), and up
// to `length` bytes of it from `offset`, or nothing when a read fails.
Fd open_file(PathRef path);
std::optional<Bytes> read_range(const Fd& fd, std::uint32_t offset, std::uint32_t length);
