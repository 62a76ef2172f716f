// SPDX-License-Identifier: MIT
// dtb-to-sysfs: lay out a compiled device tree as the kernel shows it under
// /sys/firmware/devicetree/base, so a board can be tried without the board.
//
// The kernel's rules, which this follows:
//   - every node is a directory named by its full name, unit address and all;
//     the root node is DIR itself;
//   - every property is a file (mode 0444, 0400 for "security-*") holding its
//     raw bytes, empty for an empty property;
//   - a node without a `name` property gets one: its name up to the last '@',
//     then a NUL;
//   - a name that is already taken in a directory (a child named like a
//     property) gets "#1", "#2", ... appended; a node's properties come
//     before its children.
// The order in which a directory lists its entries is set when the tree is
// copied into place (sysfs-copy), not here.
#include <fcntl.h>
#include <libfdt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace {

constexpr std::string_view kProg = "dtb-to-sysfs";
constexpr std::string_view kUsage = "usage: dtb-to-sysfs DTB DIR";

[[noreturn]] void die(std::string_view line) { ::die(kProg, line); }

std::vector<char> read_blob(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die_errno(kProg, "cannot read " + path, errno);
  return read_all_or_die(kProg, fd, path);
}

void check_blob(const std::vector<char>& blob, const std::string& path) {
  if (blob.size() < sizeof(fdt_header) || fdt_magic(blob.data()) != FDT_MAGIC)
    die(path + ": not a device tree blob");
  if (fdt_totalsize(blob.data()) > blob.size())
    die(path + ": truncated: " + std::to_string(blob.size()) + " of " +
        std::to_string(fdt_totalsize(blob.data())) + " bytes");
  if (const int err = fdt_check_full(blob.data(), blob.size()); err != 0)
    die(path + ": not a valid device tree blob: " + fdt_strerror(err));
}

// A name from the blob becomes a file name: it must stay one file name, in
// its own directory. libfdt's checks leave names alone.
void check_name(std::string_view what, std::string_view name, const std::string& node_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    die(node_path + ": bad " + std::string(what) + " name \"" + std::string(name) + "\"");
}

// The kernel's answer to a name already taken: "<name>#1", "<name>#2", ...
std::string free_name(int dirfd, std::string_view name) {
  std::string candidate(name);
  struct stat st;
  for (int i = 1; ::fstatat(dirfd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++i)
    candidate = std::string(name) + "#" + std::to_string(i);
  return candidate;
}

void write_property(int dirfd, const std::string& dir, std::string_view name,
                    std::span<const char> value) {
  const std::string file = free_name(dirfd, name);
  const mode_t mode = name.starts_with("security-") ? 0400 : 0444;
  make_file_or_die(kProg, dirfd, file, mode, value, dir + "/" + file);
}

// What the kernel makes up for a node without `name`: up to the last '@'.
std::string implied_name(std::string_view node_name) {
  std::string n(node_name.substr(0, node_name.rfind('@')));
  n.push_back('\0');
  return n;
}

std::string child_path(const std::string& node_path, std::string_view name) {
  return (node_path == "/" ? "" : node_path) + "/" + std::string(name);
}

// `dir` names the directory in messages, `node_path` the node.
void lay_out_node(const void* fdt, int node, int dirfd, const std::string& dir,
                  const std::string& node_path) {
  bool has_name = false;
  int prop;
  fdt_for_each_property_offset(prop, fdt, node) {
    const char* name;
    int len;
    const char* value = static_cast<const char*>(fdt_getprop_by_offset(fdt, prop, &name, &len));
    if (!value) die(node_path + ": " + fdt_strerror(len));
    check_name("property", name, node_path);
    has_name = has_name || std::strcmp(name, "name") == 0;
    write_property(dirfd, dir, name, {value, static_cast<std::size_t>(len)});
  }
  if (!has_name) {
    const std::string n = implied_name(fdt_get_name(fdt, node, nullptr));
    write_property(dirfd, dir, "name", n);
  }

  int child;
  fdt_for_each_subnode(child, fdt, node) {
    const std::string_view name = fdt_get_name(fdt, child, nullptr);
    const std::string child_node = child_path(node_path, name);
    check_name("node", name, node_path);
    const std::string sub = free_name(dirfd, name);
    const std::string path = dir + "/" + sub;
    const Fd subfd = make_dir_or_die(kProg, dirfd, sub, path);
    lay_out_node(fdt, child, subfd.get(), path, child_node);
    if (::fchmod(subfd.get(), 0755) != 0) die_errno(kProg, "cannot set the mode of " + path, errno);
  }
}

int run(int argc, char** argv) {
  if (argc != 3) fail(kUsage);
  const std::string dtb = argv[1], dir = argv[2];
  const std::vector<char> blob = read_blob(dtb);
  check_blob(blob, dtb);
  const Fd root = open_empty_dir_or_die(kProg, dir);
  lay_out_node(blob.data(), 0, root.get(), dir, "/");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "dtb-to-sysfs: ", "out of memory");
}
