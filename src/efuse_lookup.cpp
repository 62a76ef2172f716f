// SPDX-License-Identifier: MIT
#include "efuse_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace {

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Dies with the walk error report. Scripts and callers match this line
// byte for byte, so it must not be reworded, not even to fix its English.
[[noreturn]] void fail_walk(std::string_view node_path, int err) {
  fail("Error when iterate " + std::string(node_path) + ": error code:" + std::to_string(err) +
       " error message: " + std::strerror(err));
}

// The listing's type is trusted unless it is a link or unknown; then stat
// decides, following links, and a missing target just means "not a child".
// Dies when the type cannot be found out otherwise.
bool is_child_node(DIR* dir, const dirent& e, std::string_view node_path) {
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir), e.d_name, &st, 0) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail_walk(node_path, errno);
}

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

Bytes read_field(std::string_view child_path, std::string_view nvmem_path) {
  PathBuffer path(child_path);
  path.append("/reg");
  const std::uint32_t offset = read_be32_at(path, 0);
  const std::uint32_t length = read_be32_at(path, 4);
  if (offset == 0 && length == 0) return {};
  path.resize(0);  // the same room, for the image
  path.append(nvmem_path);
  return read_file_range(offset, length, path);
}

}  // namespace

void walk_efuse_node(std::string_view node_path, ChildVisitor visit) {
  // One buffer for every path: the node's, then "<node>/<child>" and "/name".
  PathBuffer path(node_path);
  Dir dir(::opendir(path.c_str()));
  if (!dir.get()) fail_walk(node_path, errno);
  path.append("/");
  const std::size_t base = path.size();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) fail_walk(node_path, errno);
      return;
    }
    if (is_dot_or_dotdot(e->d_name) || !is_child_node(dir.get(), *e, node_path)) continue;
    path.resize(base);
    path.append(e->d_name);
    const std::size_t child_end = path.size();
    path.append("/name");
    const std::string name = read_string_property(path);
    path.resize(child_end);
    if (visit({path.view().substr(base), path.view(), name})) return;
  }
}

Bytes find_efuse_key_at(std::string_view node_path, std::string_view nvmem_path,
                        std::string_view key) {
  Bytes value;
  walk_efuse_node(node_path, [&](const Child& c) {
    if (c.name != key) return false;
    value = read_field(c.path, nvmem_path);
    return true;
  });
  return value;
}

Bytes find_efuse_key(std::string_view key) {
  return find_efuse_key_at(kEfuseNodePath, kEfuseNvmemPath, key);
}
