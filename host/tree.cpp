// SPDX-License-Identifier: MIT
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Longer lines keep their start and their end.
constexpr std::size_t kMaxLine = 512;

}  // namespace

// Failures in this file end here: each function puts its path and the errno text into one line,
// and the exception unwinds the Fd and DIR owners. Escaping comes before the length check, so the
// limit applies to the text as printed.
void die(std::string_view line) {
  std::string safe;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      safe += ch;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      safe += "\\x";
      // High four bits first, then the low four: byte 0x1b becomes \x1b.
      safe += kHex[c >> 4];
      safe += kHex[c & 15];
    }
  }
  // The result is exactly 512 characters: the first 254, the five of " ... ", and the last 253.
  if (safe.size() > kMaxLine)
    safe = safe.substr(0, kMaxLine / 2 - 2) + " ... " + safe.substr(safe.size() - kMaxLine / 2 + 3);
  throw std::runtime_error(safe);
}

void die_errno(std::string_view what, int err) {
  die(std::string(what) + ": " + std::strerror(err));
}

std::vector<char> read_up_to_or_die(const Fd& fd, std::size_t limit, const std::string& path) {
  // Enough for a property; a blob grows it.
  std::vector<char> buf(std::min<std::size_t>(4096, limit));
  std::size_t have = 0;
  while (have < limit) {
    // With a limit of 10000 the buffer goes 4096, 8192, 10000. It is never empty here, because the
    // loop runs only when limit is above 0, so doubling always makes room.
    if (have == buf.size()) buf.resize(std::min(2 * have, limit));  // full: double it
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die_errno("cannot read " + path, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Drops the tail that no read filled.
  buf.resize(have);
  return buf;
}

std::vector<char> read_all_or_die(const Fd& fd, const std::string& path) {
  return read_up_to_or_die(fd, std::numeric_limits<std::size_t>::max(), path);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Opening "." gives a read position separate from dirfd's, so each call lists from the first
// entry.
std::vector<std::string> names_or_die(int dirfd, const std::string& path) {
  // A descriptor of its own: closedir closes it.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die_errno("cannot list " + path, errno);
  const std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    // Saved first, because close may overwrite errno. With no DIR made, the descriptor must be
    // closed by hand.
    const int err = errno;
    ::close(fd);
    die_errno("cannot list " + path, err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) die_errno("cannot list " + path, errno);
      return names;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
}

Fd open_empty_dir_or_die(const std::string& path) {
  // EEXIST also covers a plain file of that name, which O_DIRECTORY then rejects.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    die_errno("cannot create " + path, errno);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) die_errno("cannot open " + path, errno);
  if (!names_or_die(fd.get(), path).empty()) die(path + ": not empty");
  return fd;
}

void make_file_or_die(int dirfd, const std::string& name, mode_t mode, std::span<const char> bytes,
                      const std::string& path) {
  // O_EXCL makes an existing name an error, so a duplicate never overwrites the earlier file.
  const Fd fd(
      ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) die_errno("cannot create " + path, errno);
  if (const int err = write_all(fd.get(), std::string_view(bytes.data(), bytes.size())); err != 0)
    die_errno("cannot write " + path, err);
  // Unlike the mode given to openat, this one is not reduced by the umask.
  if (::fchmod(fd.get(), mode) != 0) die_errno("cannot set the mode of " + path, errno);
}

Fd make_dir_or_die(int dirfd, const std::string& name, const std::string& path) {
  // Unlike open_empty_dir_or_die, an existing directory is an error here.
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0) die_errno("cannot create " + path, errno);
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) die_errno("cannot open " + path, errno);
  return fd;
}
