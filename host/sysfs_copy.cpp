// SPDX-License-Identifier: MIT
// sysfs-copy: copy a laid-out device tree (or any tree) into a fresh tmpfs
// directory so that every directory lists its entries in the order the
// kernel's sysfs does. The tool takes the first match in listing order, so
// on a board it is this order that decides which of two same-named fields
// wins and which broken child stops the walk.
//
// sysfs (kernfs) lists a directory in ascending order of a hash of each
// name, ties broken by the name itself. tmpfs lists in creation order since
// Linux 6.6 and newest first before that; which one is probed once, on DST.
// Files, directories and symbolic links are copied with their modes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace {

constexpr std::string_view kUsage = "usage: sysfs-copy SRC DST";

// kernfs_name_hash() of a 64-bit kernel with no namespace: the dcache's
// partial_name_hash over the name's (unsigned) bytes, hash_long() down to
// 32 bits, then the three values sysfs keeps for itself moved aside.
std::uint32_t kernfs_hash(std::string_view name) {
  std::uint64_t h = 0;
  for (const char ch : name) {
    const std::uint64_t c = static_cast<unsigned char>(ch);
    h = (h + (c << 4) + (c >> 4)) * 11;
  }
  std::uint64_t v = (h * 0x61C8864680B583EBull) >> 32;
  v &= 0x7fffffff;
  if (v < 2) v += 2;
  if (v >= 0x7fffffff) v = 0x7ffffffe;
  return static_cast<std::uint32_t>(v);
}

bool kernfs_before(const std::string& a, const std::string& b) {
  const std::uint32_t ha = kernfs_hash(a), hb = kernfs_hash(b);
  return ha != hb ? ha < hb : a < b;
}

// Whether DST lists newest first (tmpfs before Linux 6.6) rather than in
// creation order; dies when it does neither, as then no order can be made.
bool lists_newest_first_or_die(const Fd& dst, const std::string& path) {
  constexpr std::array<const char*, 3> kProbe = {".probe-a", ".probe-b", ".probe-c"};
  for (const char* n : kProbe) make_file_or_die(dst.get(), n, 0600, {}, path + "/" + n);
  const std::vector<std::string> listed = names_or_die(dst.get(), path);
  for (const char* n : kProbe)
    if (::unlinkat(dst.get(), n, 0) != 0) die_errno("cannot remove " + path + "/" + n, errno);
  const std::vector<std::string> made(kProbe.begin(), kProbe.end());
  if (listed == made) return false;
  if (std::equal(listed.begin(), listed.end(), made.rbegin(), made.rend())) return true;
  die(path + ": lists entries neither in creation order nor newest first");
}

struct Copy {
  bool newest_first;

  // `name` in `src_dir` (called `src` in messages) as `as` in `dst_dir`.
  void entry(int src_dir, const std::string& name, int dst_dir, const std::string& as,
             const std::string& src, const std::string& dst) const {
    struct stat st;
    if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      die_errno("cannot read " + src, errno);
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      const Fd from(
          ::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from) die_errno("cannot read " + src, errno);
      const Fd to = make_dir_or_die(dst_dir, as, dst);
      children(from, to, src, dst);
      if (::fchmod(to.get(), mode) != 0) die_errno("cannot set the mode of " + dst, errno);
    } else if (S_ISREG(st.st_mode)) {
      const Fd from(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!from) die_errno("cannot read " + src, errno);
      make_file_or_die(dst_dir, as, mode, read_all_or_die(from, src), dst);
    } else if (S_ISLNK(st.st_mode)) {
      std::array<char, PATH_MAX> target;
      const ssize_t n = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        die_errno("cannot read " + src, n < 0 ? errno : ENAMETOOLONG);
      target[static_cast<std::size_t>(n)] = '\0';
      if (::symlinkat(target.data(), dst_dir, as.c_str()) != 0)
        die_errno("cannot create " + dst, errno);
    } else {
      die(src + ": not a file, directory or symbolic link");
    }
  }

  void children(const Fd& from, const Fd& to, const std::string& src,
                const std::string& dst) const {
    std::vector<std::string> names = names_or_die(from.get(), src);
    std::sort(names.begin(), names.end(), kernfs_before);
    if (newest_first) std::reverse(names.begin(), names.end());
    for (const std::string& n : names)
      entry(from.get(), n, to.get(), n, src + "/" + n, dst + "/" + n);
  }
};

// SRC's parent and last component, so that SRC itself may be a link.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int run(int argc, char** argv) {
  if (argc != 3) fail(kUsage);
  const std::string src = argv[1], dst = argv[2];
  const auto [src_parent, src_name] = split(src);
  const auto [dst_parent, dst_name] = split(dst);
  const Fd from(::open(src_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) die_errno("cannot read " + src, errno);
  struct stat st;
  if (::fstatat(from.get(), src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    die_errno("cannot read " + src, errno);
  if (!S_ISDIR(st.st_mode)) {
    const Fd to(::open(dst_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to) die_errno("cannot open " + dst_parent, errno);
    Copy{false}.entry(from.get(), src_name, to.get(), dst_name, src, dst);
    return 0;
  }
  const Fd to = open_empty_dir_or_die(dst);
  const Fd src_dir(::openat(from.get(), src_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_dir) die_errno("cannot read " + src, errno);
  const Copy copy{lists_newest_first_or_die(to, dst)};
  copy.children(src_dir, to, src, dst);
  if (::fchmod(to.get(), st.st_mode & 07777) != 0)
    die_errno("cannot set the mode of " + dst, errno);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "sysfs-copy: ", "out of memory");
}
