// SPDX-License-Identifier: MIT
#include "file_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "numbers.h"

namespace {

// A range longer than this is not taken at its word: `reg` is outside input
// and may claim up to 4 GiB. The buffer starts at this size (or at what the
// file says it holds) and then grows with what has actually arrived.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;

// The first buffer for a read of `want` bytes at `offset`: all of it when
// small; for a big range, what the file says it holds from there (at least
// a first chunk), so that the buffer is not copied as it grows. The size is
// only a hint: the loop still reads to end of file.
std::size_t first_size(const Fd& fd, std::uint32_t offset, std::size_t want) {
  if (want <= kFirstChunk) return want;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset)
    return std::min(want, std::max(static_cast<std::size_t>(st.st_size - offset), kFirstChunk));
  return kFirstChunk;
}

// The one read loop: fills `out` (Bytes, or a std::string, whose own room
// holds a short name or a `reg` without an allocation) from `pos` with up
// to `want` bytes, growing it when full, and stops early at end of file
// or, with `until_nul`, at a NUL. Returns how many bytes it kept, the NUL
// not counted, or nothing when a read fails: a driver that refuses a range
// must not pass for a short field.
template <class Buffer>
std::optional<std::size_t> read_into(const Fd& fd, Buffer& out, std::uint64_t pos,
                                     std::size_t want, bool until_nul) {
  std::size_t have = 0;
  while (have < want) {
    // Full and still short of `want`: double it, by a first chunk at least.
    if (have == out.size()) out.resize(std::min(want, have + std::max(have, kFirstChunk)));
    auto* const at = reinterpret_cast<unsigned char*>(out.data()) + have;
    const ssize_t got = ::pread(fd.get(), at, out.size() - have, static_cast<off_t>(pos + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // end of file; a short read is not (sysfs stops at page ends)
    const auto n = static_cast<std::size_t>(got);
    if (until_nul)
      if (const void* nul = std::memchr(at, '\0', n))
        return have + static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - at);
    have += n;
  }
  return have;
}

Fd open_or_fail(PathRef path) {
  Fd fd = open_file(path);
  if (!fd) fail_read(path.view());
  return fd;
}

template <class Buffer>
std::size_t read_or_fail(const Fd& fd, Buffer& out, std::size_t want, bool until_nul,
                         PathRef path) {
  const std::optional<std::size_t> n = read_into(fd, out, 0, want, until_nul);
  if (!n) fail_read(path.view());
  return *n;
}

}  // namespace

// Scripts and callers match this line byte for byte, so it must not be
// reworded, not even to fix its English.
void fail_read(std::string_view path) { fail("Unable to read file " + std::string(path)); }

Fd open_file(PathRef path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

std::optional<Bytes> read_range(const Fd& fd, std::uint32_t offset, std::uint32_t length) {
  Bytes out(first_size(fd, offset, length));  // not zeroed: every byte kept is read
  const std::optional<std::size_t> n = read_into(fd, out, offset, length, false);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::string read_string_property(PathRef path) {
  const Fd fd = open_or_fail(path);
  // As much as a std::string holds in itself: a name of a few bytes costs
  // one read and no allocation; a longer one grows the string.
  std::string name;
  name.resize(name.capacity());
  name.resize(read_or_fail(fd, name, SIZE_MAX, true, path));
  return name;
}

Bytes read_file_range(std::uint32_t offset, std::uint32_t length, PathRef path) {
  std::optional<Bytes> bytes = read_range(open_or_fail(path), offset, length);
  if (!bytes) fail_read(path.view());
  return std::move(*bytes);
}

std::uint32_t read_be32_at(PathRef path, std::uint32_t offset) {
  // read_file_range's read of four bytes, into a string that holds them
  // without an allocation.
  const Fd fd = open_or_fail(path);
  std::string cell(4, '\0');
  const std::optional<std::size_t> n = read_into(fd, cell, offset, cell.size(), false);
  if (!n) fail_read(path.view());
  cell.resize(*n);
  return be32_at(cell, 0);
}
