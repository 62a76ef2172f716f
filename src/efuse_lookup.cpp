// SPDX-License-Identifier: MIT
#include "efuse_lookup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace {

// Dies with the walk error report. Scripts and callers match this line
// byte for byte, so it must not be reworded, not even to fix its English.
[[noreturn]] void fail_walk(std::string_view node_path, int err) {
  fail("Error when iterate " + std::string(node_path) + ": error code:" + std::to_string(err) +
       " error message: " + std::strerror(err));
}

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

}  // namespace

ChildWalk::ChildWalk(std::string_view node_path) : path_(node_path) {
  dir_ = ::opendir(path_.c_str());
  if (!dir_) fail_walk(node_path, errno);
  path_.append("/");
  child_start_ = path_.size();
}

ChildWalk::~ChildWalk() { ::closedir(dir_); }

// The type that readdir reports is trusted, unless it is a link or
// unknown. Then stat decides, and follows links. A link whose target is
// missing is simply not a child. Any other failure of stat is fatal.
bool ChildWalk::is_child(const dirent& e) const {
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir_), e.d_name, &st, 0) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail_walk(node(), errno);
}

std::string_view ChildWalk::node() const { return path_.view().substr(0, child_start_ - 1); }

std::string_view ChildWalk::dir() const {
  return path_.view().substr(child_start_, child_end_ - child_start_);
}

PathRef ChildWalk::file(std::string_view property) {
  path_.resize(child_end_);
  path_.append("/");
  path_.append(property);
  return path_;
}

bool ChildWalk::next() {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) fail_walk(node(), errno);
      return false;
    }
    if (is_dot_or_dotdot(e->d_name) || !is_child(*e)) continue;
    path_.resize(child_start_);
    path_.append(e->d_name);
    child_end_ = path_.size();
    name_ = read_string_property(file("name"));
    return true;
  }
}

Bytes find_efuse_key_at(std::string_view node_path, PathRef nvmem_path, std::string_view key) {
  ChildWalk walk(node_path);
  while (walk.next()) {
    if (walk.name() != key) continue;
    // Each cell is read on its own, and the file is opened again for each.
    const PathRef reg = walk.file("reg");
    const std::uint32_t offset = read_be32_at(reg, 0);
    const std::uint32_t length = read_be32_at(reg, 4);
    if (offset == 0 && length == 0) return {};  // the image is not opened
    return read_file_range(offset, length, nvmem_path);
  }
  return {};
}

Bytes find_efuse_key(std::string_view key) {
  return find_efuse_key_at(kEfuseNodePath, kEfuseNvmemPath, key);
}
