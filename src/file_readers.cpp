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

// `reg` comes from outside and may claim up to 4 GiB, so a long range is not
// trusted. For a range longer than this, the buffer starts at this size (or
// at the size the file reports) and grows only as bytes arrive.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;

// Returns the first buffer size for a read of `want` bytes at `offset`. A
// small range gets all it asks for. A big range gets what the file reports
// it holds from `offset`, and at least one first chunk, so that the buffer
// need not be copied as it grows. The size is only a hint: the read loop
// still reads to the end of the file.
std::size_t first_size(const Fd& fd, std::uint32_t offset, std::size_t want) {
  if (want <= kFirstChunk) return want;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset)
    return std::min(want, std::max(static_cast<std::size_t>(st.st_size - offset), kFirstChunk));
  return kFirstChunk;
}

// Every reader uses this loop. It reads up to `want` bytes from `pos` into
// `out`, and grows `out` when it is full. It stops early at the end of the
// file, or at a NUL when `until_nul` is set. `out` is Bytes or a
// std::string: a string's inline buffer holds a short name or a `reg`
// without an allocation. Returns the number of bytes kept, not counting the
// NUL. Returns nothing when a read fails, because a driver that refuses a
// range must not look like a short field.
template <class Buffer>
std::optional<std::size_t> read_into(const Fd& fd, Buffer& out, std::uint64_t pos, std::size_t want,
                                     bool until_nul) {
  std::size_t have = 0;
  while (have < want) {
    // The buffer is full and holds less than `want`: double it, growing by
    // at least one first chunk.
    if (have == out.size()) out.resize(std::min(want, have + std::max(have, kFirstChunk)));
    auto* const at = reinterpret_cast<unsigned char*>(out.data()) + have;
    const ssize_t got = ::pread(fd.get(), at, out.size() - have, static_cast<off_t>(pos + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // end of file; a short read is not (sysfs stops at page boundaries)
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
std::size_t read_or_fail(const Fd& fd, Buffer& out, std::uint64_t pos, std::size_t want,
                         bool until_nul, PathRef path) {
  const std::optional<std::size_t> n = read_into(fd, out, pos, want, until_nul);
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
  Bytes out(first_size(fd, offset, length));  // not zeroed: every byte kept comes from the read
  const std::optional<std::size_t> n = read_into(fd, out, offset, length, false);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::string read_string_property(PathRef path) {
  const Fd fd = open_or_fail(path);
  // Start with the string's inline buffer. A name of a few bytes then costs
  // one read and no allocation; a longer name grows the string.
  std::string name;
  name.resize(name.capacity());
  name.resize(read_or_fail(fd, name, 0, SIZE_MAX, true, path));
  return name;
}

Bytes read_file_range(std::uint32_t offset, std::uint32_t length, PathRef path) {
  std::optional<Bytes> bytes = read_range(open_or_fail(path), offset, length);
  if (!bytes) fail_read(path.view());
  return std::move(*bytes);
}

std::uint32_t read_be32_at(PathRef path, std::uint32_t offset) {
  // The same read as read_file_range, of four bytes, into a string whose
  // inline buffer holds them without an allocation.
  const Fd fd = open_or_fail(path);
  std::string cell(4, '\0');
  cell.resize(read_or_fail(fd, cell, offset, cell.size(), false, path));
  return be32_at(cell, 0);
}
