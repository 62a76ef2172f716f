// SPDX-License-Identifier: MIT
// The kernel's rules, which this follows (drivers/of/fdt.c and
// drivers/of/kobj.c):
//   - every node is a directory named by its full name, unit address and all;
//     the root node is DIR itself;
//   - every property is a file (mode 0444, 0400 for "security-*") holding its
//     raw bytes, empty for an empty property;
//   - a node without a `name` property gets one: its name up to the last '@',
//     then a NUL;
//   - a name that is already taken in a directory gets "#1", "#2", ...
//     appended, a node's properties coming before its children; after 16
//     tries the kernel gives up and takes "#16" as it is, which it cannot
//     create when that is taken too (safe_name());
//   - nodes deeper than FDT_MAX_DEPTH - 1 below the root are not unflattened
//     at all (unflatten_dt_nodes()).
// The order in which a directory lists its entries is set when the tree is
// copied into place (sysfs-copy), not here.
#include "layout.h"

#include <libfdt.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "tree.h"

namespace {

// The kernel's FDT_MAX_DEPTH: a node at depth 63 or more (the root at 0)
// is skipped, and with it everything below.
constexpr int kMaxDepth = 64 - 1;

// safe_name()'s tries before it gives up.
constexpr int kRenameTries = 16;

// The header is read by hand: libfdt 1.6.1 itself crashes on a blob older
// than version 16 (fdt_check_full), so nothing of libfdt may see one.
void check_blob(std::span<const char> blob, const std::string& what) {
  if (blob.size() < sizeof(fdt_header) || fdt_magic(blob.data()) != FDT_MAGIC)
    die(what + ": not a device tree blob");
  if (fdt_version(blob.data()) < 16)
    die(what + ": device tree blob version " + std::to_string(fdt_version(blob.data())) +
        "; only 16 and later are read");
  if (fdt_totalsize(blob.data()) > blob.size())
    die(what + ": truncated: " + std::to_string(blob.size()) + " of " +
        std::to_string(fdt_totalsize(blob.data())) + " bytes");
  if (const int err = fdt_check_full(blob.data(), blob.size()); err != 0)
    die(what + ": not a valid device tree blob: " + fdt_strerror(err));
  // fdt_check_full lets a structure block that holds no node at all pass.
  int next;
  if (fdt_next_tag(blob.data(), 0, &next) != FDT_BEGIN_NODE)
    die(what + ": not a valid device tree blob: no root node");
}

// A name from the blob becomes a file name: it must stay one file name, in
// its own directory. libfdt's checks leave names alone.
void check_name(std::string_view kind, std::string_view name, const std::string& node_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    die(node_path + ": bad " + std::string(kind) + " name \"" + std::string(name) + "\"");
}

// One directory being filled: what its names are so far.
class Names {
 public:
  // safe_name(): `name`, or the first free "<name>#N" with N up to 16; none
  // when the kernel's last try is taken as well. At most 17 lookups, so a
  // blob of many equal names takes linear time.
  std::optional<std::string> take(std::string_view name) {
    std::string candidate(name);
    for (int i = 1; i <= kRenameTries && taken_.count(candidate) != 0; ++i)
      candidate = std::string(name) + "#" + std::to_string(i);
    if (!taken_.insert(candidate).second) return std::nullopt;
    return candidate;
  }

 private:
  std::unordered_set<std::string> taken_;
};

// What the kernel makes up for a node without `name`: up to the last '@'.
std::string implied_name(std::string_view node_name) {
  std::string n(node_name.substr(0, node_name.rfind('@')));
  n.push_back('\0');
  return n;
}

std::string child_path(const std::string& node_path, std::string_view name) {
  return (node_path == "/" ? "" : node_path) + "/" + std::string(name);
}

std::string_view node_name_or_die(const void* fdt, int node, const std::string& node_path) {
  int len;
  const char* name = fdt_get_name(fdt, node, &len);
  if (!name) die(node_path + ": " + fdt_strerror(len));
  return {name, static_cast<std::size_t>(len)};
}

struct Layout {
  const void* fdt;
  LeftOut left_out;

  void property(int dirfd, Names& names, const std::string& dir, std::string_view name,
                std::span<const char> value) {
    const std::optional<std::string> file = names.take(name);
    if (!file) {
      ++left_out.names;
      return;
    }
    const mode_t mode = name.starts_with("security-") ? 0400 : 0444;
    make_file_or_die(dirfd, *file, mode, value, dir + "/" + *file);
  }

  // `dir` names the directory in messages, `node_path` the node.
  void node(int offset, int depth, int dirfd, const std::string& dir,
            const std::string& node_path) {
    Names names;
    bool has_name = false;
    int prop;
    fdt_for_each_property_offset(prop, fdt, offset) {
      const char* name;
      int len;
      const char* value = static_cast<const char*>(fdt_getprop_by_offset(fdt, prop, &name, &len));
      if (!value || !name)
        die(node_path + ": " + fdt_strerror(value ? -FDT_ERR_BADSTRUCTURE : len));
      check_name("property", name, node_path);
      has_name = has_name || std::strcmp(name, "name") == 0;
      property(dirfd, names, dir, name, {value, static_cast<std::size_t>(len)});
    }
    if (!has_name)
      property(dirfd, names, dir, "name", implied_name(node_name_or_die(fdt, offset, node_path)));

    int child;
    fdt_for_each_subnode(child, fdt, offset) {
      if (depth + 1 >= kMaxDepth) {
        left_out.deep_nodes = true;
        continue;
      }
      const std::string_view name = node_name_or_die(fdt, child, node_path);
      const std::string child_node = child_path(node_path, name);
      check_name("node", name, node_path);
      const std::optional<std::string> sub = names.take(name);
      if (!sub) {
        ++left_out.names;
        continue;
      }
      const std::string path = dir + "/" + *sub;
      const Fd subfd = make_dir_or_die(dirfd, *sub, path);
      node(child, depth + 1, subfd.get(), path, child_node);
      if (::fchmod(subfd.get(), 0755) != 0) die_errno("cannot set the mode of " + path, errno);
    }
  }
};

}  // namespace

LeftOut lay_out_blob(std::span<const char> blob, const std::string& what, const std::string& dir) {
  check_blob(blob, what);
  const Fd root = open_empty_dir_or_die(dir);
  Layout layout{blob.data(), {}};
  layout.node(0, 0, root.get(), dir, "/");
  return layout.left_out;
}
