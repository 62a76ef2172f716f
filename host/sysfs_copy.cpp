// SPDX-License-Identifier: MIT
// sysfs-copy: copies a laid-out device tree (or any tree) into a new tmpfs
// directory, so that every directory lists its entries in the order the
// kernel's sysfs lists them. efuse-get takes the first match in listing
// order. On a board, this order therefore decides which of two fields with
// the same name wins, and which broken child stops the walk.
//
// sysfs (kernfs) lists a directory in ascending order of a hash of each
// name, and breaks ties by the name itself. tmpfs lists entries in creation
// order since Linux 6.6, and newest first before that. The tool probes DST
// once to find out which.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree.h"

namespace {

constexpr std::string_view kUsage = "usage: sysfs-copy SRC DST";

// The kernel's kernfs_name_hash() on a 64-bit kernel, with no namespace.
// It runs the dcache's partial_name_hash over the name's unsigned bytes,
// folds the result to 32 bits with hash_long(), and then moves it off the
// three values that sysfs reserves.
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

// Returns whether DST lists newest first (tmpfs before Linux 6.6) rather
// than in creation order. Dies when it does neither, because then no order
// can be set.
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

// Copies the entry `name` in `src_dir`, which is not a directory, to `as`
// in `dst_dir`. Messages call the source `src`.
void copy_leaf(int src_dir, const std::string& name, const struct stat& st, int dst_dir,
               const std::string& as, const std::string& src, const std::string& dst) {
  const mode_t mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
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

struct stat stat_or_die(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) die_errno("cannot read " + path, errno);
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One directory that the copy is working on: which directory it is, and
// the entries still to copy.
struct Level {
  struct stat src, dst;            // identify the directories, to check the way back up;
                                   // src's mode is set on the copy once it is filled
  std::size_t src_len, dst_len;    // path lengths for messages at this level
  std::vector<std::string> names;  // its entries, in the order they are created
  std::size_t next = 0;
};

// Copies the directory `src_dir` (SRC) into the empty `dst_dir` (DST), so
// that every directory lists in the kernel's order. It walks the tree with
// a list of levels, not by recursion, so that a tree of any depth fits. It
// holds descriptors only for the directory it copies and for its parent.
// It gets back to the grandparent through "..", and checks the device and
// inode against those seen on the way down, so a tree moved during the copy
// stops it. Each ".." it looks up belongs to a directory it has already
// passed through, so it has the right to search it.
class TreeCopy {
 public:
  TreeCopy(bool newest_first, std::string src, std::string dst)
      : newest_first_(newest_first), src_path_(std::move(src)), dst_path_(std::move(dst)) {}

  void run(Fd src_dir, Fd dst_dir) {
    src_.emplace(std::move(src_dir));
    dst_.emplace(std::move(dst_dir));
    enter();
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        leave();
        continue;
      }
      const std::string& name = level.names[level.next++];
      src_path_ += "/" + name;
      dst_path_ += "/" + name;
      struct stat st;
      if (::fstatat(src_->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        die_errno("cannot read " + src_path_, errno);
      if (S_ISDIR(st.st_mode)) {
        descend(name);  // the paths stay until the walk leaves it
        continue;
      }
      copy_leaf(src_->get(), name, st, dst_->get(), name, src_path_, dst_path_);
      src_path_.resize(level.src_len);
      dst_path_.resize(level.dst_len);
    }
  }

 private:
  // Push the current directories as a new level.
  void enter() {
    std::vector<std::string> names = names_or_die(src_->get(), src_path_);
    std::sort(names.begin(), names.end(), kernfs_before);
    if (newest_first_) std::reverse(names.begin(), names.end());
    levels_.push_back({stat_or_die(src_->get(), src_path_), stat_or_die(dst_->get(), dst_path_),
                       src_path_.size(), dst_path_.size(), std::move(names)});
  }

  void descend(const std::string& name) {
    Fd from(::openat(src_->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) die_errno("cannot read " + src_path_, errno);
    Fd to = make_dir_or_die(dst_->get(), name, dst_path_);
    src_parent_.emplace(std::move(*src_));
    dst_parent_.emplace(std::move(*dst_));
    src_.emplace(std::move(from));
    dst_.emplace(std::move(to));
    enter();
  }

  // The current level is full: set its mode and go back up.
  void leave() {
    const mode_t mode = levels_.back().src.st_mode & 07777;
    std::optional<Fd> src_grandparent, dst_grandparent;
    if (levels_.size() >= 3) {
      const Level& grandparent = levels_[levels_.size() - 3];
      src_grandparent.emplace(up(*src_parent_, grandparent.src, src_path_));
      dst_grandparent.emplace(up(*dst_parent_, grandparent.dst, dst_path_));
    }
    if (::fchmod(dst_->get(), mode) != 0) die_errno("cannot set the mode of " + dst_path_, errno);
    levels_.pop_back();
    if (levels_.empty()) return;
    src_path_.resize(levels_.back().src_len);
    dst_path_.resize(levels_.back().dst_len);
    src_.emplace(std::move(*src_parent_));
    dst_.emplace(std::move(*dst_parent_));
    if (src_grandparent) {
      src_parent_.emplace(std::move(*src_grandparent));
      dst_parent_.emplace(std::move(*dst_grandparent));
    }
  }

  // Opens the parent of `dir`, and checks that it is `expected`.
  static Fd up(const Fd& dir, const struct stat& expected, const std::string& path) {
    Fd parent(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) die_errno("cannot go back up from " + path, errno);
    if (!same_file(stat_or_die(parent.get(), path), expected))
      die(path + ": the tree moved while it was copied");
    return parent;
  }

  bool newest_first_;
  std::string src_path_, dst_path_;  // where the walk is, for messages
  std::optional<Fd> src_, dst_, src_parent_, dst_parent_;
  std::vector<Level> levels_;
};

// Refuses a DST that is SRC or lies inside SRC, because that copy would
// never end. It finds the directories above DST (or above where DST will
// be made) as the kernel finds them, through "..". It compares them with
// SRC by device and inode, so that neither a link nor a ".." in DST's path
// can hide SRC.
void refuse_dst_inside(const struct stat& src, const std::string& src_path, const std::string& dst,
                       const std::string& dst_parent) {
  std::optional<Fd> dir;
  dir.emplace(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*dir) dir.emplace(::open(dst_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (*dir) {
    struct stat st;
    if (::fstat(dir->get(), &st) != 0) return;
    if (same_file(st, src))
      die("cannot copy " + src_path + " into " + dst + ", which is inside it");
    Fd parent(::openat(dir->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!parent || ::fstat(parent.get(), &above) != 0 || same_file(above, st)) return;  // the top
    dir.emplace(std::move(parent));
  }
}

// Splits SRC into its parent and its last component, so that SRC itself
// may be a link.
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
    copy_leaf(from.get(), src_name, st, to.get(), dst_name, src, dst);
    return 0;
  }
  Fd src_dir(
      ::openat(from.get(), src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src_dir) die_errno("cannot read " + src, errno);
  refuse_dst_inside(stat_or_die(src_dir.get(), src), src, dst, dst_parent);
  Fd to = open_empty_dir_or_die(dst);
  const bool newest_first = lists_newest_first_or_die(to, dst);
  TreeCopy(newest_first, src, dst).run(std::move(src_dir), std::move(to));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "sysfs-copy: ", "out of memory");
}
