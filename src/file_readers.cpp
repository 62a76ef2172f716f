#include "file_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A range longer than this is not taken at its word: `reg` is outside input
// and may claim up to 4 GiB. The buffer starts at this size (or at what the
// file says it holds) and then grows with what has actually arrived.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;

// Room for a read of `want` bytes at `offset`: a first chunk, or, for a big
// range, what the file says it holds from there, so that the buffer is not
// copied as it grows. The size is only a hint: the loop still reads to EOF.
std::size_t first_reservation(int fd, std::uint32_t offset, std::size_t want) {
  if (want <= kFirstChunk) return want;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset)
    return std::min(want, std::max(static_cast<std::size_t>(st.st_size - offset), kFirstChunk));
  return kFirstChunk;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd open_or_fail(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("Unable to read file " + path);
  return Fd(fd);
}

}  // namespace

std::string read_string_property(const std::string& path) {
  Fd fd = open_or_fail(path);
  std::string out;
  char buf[256];
  // sysfs hands out a page per read at most, so only a NUL or EOF ends it.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t nul = got.find('\0');
    out.append(got.substr(0, nul));
    if (nul != std::string_view::npos) break;
  }
  return out;
}

Bytes read_file_range(std::uint32_t offset, std::uint32_t length, const std::string& path) {
  Fd fd = open_or_fail(path);
  const std::size_t want = length;
  Bytes out;
  out.reserve(first_reservation(fd.get(), offset, want));
  while (out.size() < want) {
    const std::size_t have = out.size();
    if (out.capacity() == have)
      out.reserve(have + std::min(want - have, std::max(have, kFirstChunk)));
    const std::size_t ask = std::min(want - have, out.capacity() - have);
    out.resize(have + ask);
    ssize_t n = ::pread(fd.get(), out.data() + have, ask,
                        static_cast<off_t>(offset) + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) {
      out.resize(have);
      continue;
    }
    // A short read is not EOF (sysfs stops at page boundaries); only 0 is.
    out.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;
  }
  return out;
}

std::uint32_t read_be32_at(const std::string& path, std::uint32_t offset) {
  const Bytes b = read_file_range(offset, 4, path);
  if (b.size() != 4) return 0;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
         std::uint32_t{b[3]};
}

int write_all(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // would spin forever otherwise
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

void fail(std::string_view line) {
  // No allocation here: this is also how running out of memory is reported.
  // One write keeps the line whole when several programs share stderr.
  std::array<unsigned char, 4096> buf;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  if (line.size() < buf.size()) {
    std::copy_n(bytes, line.size(), buf.begin());
    buf[line.size()] = '\n';
    write_all(STDERR_FILENO, std::span(buf).first(line.size() + 1));
  } else {
    write_all(STDERR_FILENO, {bytes, line.size()});
    const unsigned char nl = '\n';
    write_all(STDERR_FILENO, {&nl, 1});
  }
  std::exit(1);
}
