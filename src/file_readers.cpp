// SPDX-License-Identifier: MIT
#include "file_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "output.h"

namespace {

// A range longer than this is not taken at its word: `reg` is outside input
// and may claim up to 4 GiB. The buffer starts at this size (or at what the
// file says it holds) and then grows with what has actually arrived.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;

// Room for a property string in one read; names are a few bytes.
constexpr std::size_t kFirstName = 256;

[[noreturn]] void fail_read(const std::string& path) { fail("Unable to read file " + path); }

// Dies when the file cannot be opened, unless it is only missing and
// `missing_ok`: then the Fd holds nothing.
Fd open_or_fail(const std::string& path, bool missing_ok = false) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && !(missing_ok && errno == ENOENT)) fail_read(path);
  return Fd(fd);
}

// One read of up to `n` bytes at `pos`; 0 is end of file. Dies on a read
// error: a driver that refuses a range must not pass for a short field.
std::size_t pread_or_fail(const Fd& fd, void* buf, std::size_t n, std::uint64_t pos,
                          const std::string& path) {
  for (;;) {
    const ssize_t got = ::pread(fd.get(), buf, n, static_cast<off_t>(pos));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail_read(path);
  }
}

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

// The one read loop: fills `out` from `pos` with up to `want` bytes,
// growing it when full, and stops early at end of file or, with
// `until_nul`, at a NUL. Returns how many bytes it kept, the NUL not
// counted. Dies on a read error.
std::size_t read_into(const Fd& fd, Bytes& out, std::uint64_t pos, std::size_t want, bool until_nul,
                      const std::string& path) {
  std::size_t have = 0;
  while (have < want) {
    // Full and still short of `want`: double it, by a first chunk at least.
    if (have == out.size()) out.resize(std::min(want, have + std::max(have, kFirstChunk)));
    const std::size_t n = pread_or_fail(fd, out.data() + have, out.size() - have, pos + have, path);
    if (n == 0) break;  // end of file; a short read is not (sysfs stops at page ends)
    if (until_nul)
      if (const void* nul = std::memchr(out.data() + have, '\0', n))
        return static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - out.data());
    have += n;
  }
  return have;
}

Bytes read_range(const Fd& fd, std::uint32_t offset, std::uint32_t length,
                 const std::string& path) {
  Bytes out(first_size(fd, offset, length));  // not zeroed: every byte kept is read
  out.resize(read_into(fd, out, offset, length, false, path));
  return out;
}

}  // namespace

std::string read_string_property(const std::string& path) {
  const Fd fd = open_or_fail(path);
  Bytes buf(kFirstName);  // not zeroed; a name fits, and a short one ends up inline
  const std::size_t n = read_into(fd, buf, 0, SIZE_MAX, true, path);
  return {reinterpret_cast<const char*>(buf.data()), n};
}

Bytes read_file_range(std::uint32_t offset, std::uint32_t length, const std::string& path) {
  return read_range(open_or_fail(path), offset, length, path);
}

std::optional<Bytes> read_file_range_if_present(std::uint32_t offset, std::uint32_t length,
                                                const std::string& path) {
  const Fd fd = open_or_fail(path, true);
  if (!fd) return std::nullopt;
  return read_range(fd, offset, length, path);
}

std::uint32_t read_be32_at(const std::string& path, std::uint32_t offset) {
  return be32_at(read_file_range(offset, 4, path), 0);
}

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}
