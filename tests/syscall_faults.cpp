// SPDX-License-Identifier: MIT
#include "syscall_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

Faults& faults() {
  static Faults f;
  return f;
}

extern "C" {
ssize_t __real_read(int, void*, size_t);
ssize_t __real_pread(int, void*, size_t, off_t);
ssize_t __real_write(int, const void*, size_t);
dirent* __real_readdir(DIR*);
int __real_fstatat(int, const char*, struct stat*, int);
}

namespace {

// Returns whether `fd` is open on the file at `path`. A driver that refuses
// one attribute tells its files apart the same way.
bool is_file(int fd, const std::string& path) {
  struct stat open_one, named;
  return __real_fstatat(fd, "", &open_one, AT_EMPTY_PATH) == 0 &&
         __real_fstatat(AT_FDCWD, path.c_str(), &named, 0) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

// The common first part of read, pread and write. Returns true when this
// call on `fd` must fail instead of reaching the kernel.
bool inject(int fd, std::size_t& n, bool counts_as_read) {
  Faults& f = faults();
  if (counts_as_read && !f.io_fail_file.empty() && is_file(fd, f.io_fail_file)) {
    errno = f.io_errno;
    return true;
  }
  static bool flip = false;
  if (f.eintr && (flip = !flip)) {
    errno = EINTR;
    return true;
  }
  if (counts_as_read && f.io_fail_after >= 0 && f.reads >= f.io_fail_after) {
    errno = f.io_errno;
    return true;
  }
  if (f.io_max) n = std::min(n, f.io_max);
  if (counts_as_read) ++f.reads;
  return false;
}

}  // namespace

extern "C" {

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (inject(fd, n, true)) return -1;
  return __real_read(fd, buf, n);
}

ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t off) {
  if (inject(fd, n, true)) return -1;
  return __real_pread(fd, buf, n, off);
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (inject(fd, n, false)) return -1;
  if (faults().zero_writes) return 0;
  return __real_write(fd, buf, n);
}

dirent* __wrap_readdir(DIR* d) {
  Faults& f = faults();
  if (f.readdir_fail_after == 0) {
    errno = f.readdir_errno;
    return nullptr;
  }
  dirent* e = __real_readdir(d);
  if (e && f.readdir_fail_after > 0) --f.readdir_fail_after;
  if (e && f.unknown_types) e->d_type = DT_UNKNOWN;
  struct stat st;
  if (e && f.known_types && e->d_type == DT_UNKNOWN &&
      __real_fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    e->d_type = static_cast<unsigned char>(IFTODT(st.st_mode));
  return e;
}

int __wrap_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  ++faults().stats;
  return __real_fstatat(dirfd, path, st, flags);
}

}  // extern "C"
