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

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "tree.h"

namespace {

// The kernel's FDT_MAX_DEPTH: a node at depth 63 or more (the root at 0)
// is skipped, and with it everything below.
constexpr int kMaxDepth = 64 - 1;

// safe_name()'s tries before it gives up.
constexpr int kRenameTries = 16;

// The header's fields and the structure block's tags, read by hand.
constexpr std::size_t kHeaderSize = sizeof(fdt_header);

std::uint32_t be32(std::span<const char> b, std::uint64_t at) {
  const auto byte = [&](std::uint64_t i) {
    return std::uint32_t{static_cast<unsigned char>(b[i])};
  };
  return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
}

std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

std::string hex(std::uint64_t v) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return "0x" + std::string(buf, end);
}

// One walk of the structure block before libfdt sees any of it: every tag,
// node name and property must fit in what is left of the block. libfdt
// 1.6.1 adds a property's length to an int offset: a length of 0xfffffff4
// wraps it back onto the same tag, so that fdt_check_full never ends, and
// one of 0xfffffffd to 0xffffffff passes as a value of nearly 2^64 bytes.
// Here every sum is 64 bits wide and every step moves on by a tag at least,
// so the walk ends within the block. Offsets in messages are the blob's.
void check_structure(std::span<const char> fdt, std::uint32_t version, const std::string& what) {
  const std::uint64_t start = be32(fdt, 8);
  // Before version 17 the header gives no size: the block may run to the end.
  const std::uint64_t size =
      version >= 17 ? be32(fdt, 36) : fdt.size() - std::min<std::uint64_t>(start, fdt.size());
  const std::uint64_t end = start + size;
  if (end > fdt.size())
    die(what + ": structure block at " + hex(start) + " of " + hex(size) +
        " bytes runs past the blob's end at " + hex(fdt.size()));
  const auto past_end = [&](std::string_view thing, std::uint64_t at) {
    die(what + ": " + std::string(thing) + " at " + hex(at) +
        " runs past the structure block's end at " + hex(end));
  };
  std::uint64_t at = start;
  std::uint64_t depth = 0;
  bool root = false;
  for (;;) {
    if (at >= end || end - at < 4)
      die(what + ": structure block ends at " + hex(end) + " without an END tag");
    const std::uint64_t tag_at = at;
    const std::uint32_t tag = be32(fdt, at);
    at += 4;
    switch (tag) {
      case FDT_BEGIN_NODE: {
        const void* nul = std::memchr(fdt.data() + at, '\0', end - at);
        if (!nul) past_end("name of the node", tag_at);
        at = align4(static_cast<std::uint64_t>(static_cast<const char*>(nul) - fdt.data()) + 1);
        ++depth;
        root = true;
        break;
      }
      case FDT_END_NODE:
        if (depth == 0) die(what + ": END_NODE at " + hex(tag_at) + " ends no node");
        --depth;
        break;
      case FDT_PROP: {
        if (end - at < 8) past_end("property", tag_at);
        if (depth == 0) die(what + ": property at " + hex(tag_at) + " is in no node");
        const std::uint64_t length = be32(fdt, at);
        at += 8;
        if (align4(length) > end - at)
          die(what + ": property at " + hex(tag_at) + " of length " + hex(length) +
              " runs past the structure block's end at " + hex(end));
        at += align4(length);
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END:
        if (!root) die(what + ": not a valid device tree blob: no root node");
        if (depth != 0)
          die(what + ": END at " + hex(tag_at) + " with " + std::to_string(depth) +
              " node(s) not ended");
        return;
      default:
        die(what + ": unknown tag " + hex(tag) + " at " + hex(tag_at));
    }
  }
}

// libfdt 1.6.1 itself crashes on a blob older than version 16
// (fdt_check_full), so nothing of libfdt may see one.
void check_blob(std::span<const char> blob, const std::string& what) {
  if (blob.size() < kHeaderSize || be32(blob, 0) != FDT_MAGIC)
    die(what + ": not a device tree blob");
  const std::uint32_t version = be32(blob, 20), total = be32(blob, 4);
  if (version < 16)
    die(what + ": device tree blob version " + std::to_string(version) +
        "; only 16 and later are read");
  if (total > blob.size())
    die(what + ": truncated: " + std::to_string(blob.size()) + " of " + std::to_string(total) +
        " bytes");
  if (total < kHeaderSize)
    die(what + ": total size " + std::to_string(total) + " is less than the header's " +
        std::to_string(kHeaderSize) + " bytes");
  check_structure(blob.first(total), version, what);
  if (const int err = fdt_check_full(blob.data(), blob.size()); err != 0)
    die(what + ": not a valid device tree blob: " + fdt_strerror(err));
}

// A name from the blob becomes a file name: it must stay one file name, in
// its own directory. libfdt's checks leave names alone.
void check_name(std::string_view kind, std::string_view name, const std::string& node_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    die(node_path + ": bad " + std::string(kind) + " name \"" + std::string(name) + "\"");
}

// One directory being filled: what its names are so far. An ordered set,
// not a hash set: a blob can hold names chosen so that a fixed hash gives
// them all one value (tests/layout/colliding-names), which would make each
// lookup a walk over every name so far.
class Names {
 public:
  // safe_name(): `name`, or the first free "<name>#N" with N up to 16; none
  // when the kernel's last try is taken as well. At most 17 lookups, so a
  // blob of many equal names takes linear time.
  std::optional<std::string> take(std::string_view name) {
    std::string candidate(name);
    for (int i = 1; i <= kRenameTries && taken_.contains(candidate); ++i)
      candidate = std::string(name) + "#" + std::to_string(i);
    if (!taken_.insert(candidate).second) return std::nullopt;
    return candidate;
  }

 private:
  std::set<std::string, std::less<>> taken_;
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
  bool dry;  // every check, and no file made
  LeftOut left_out;

  void property(int dirfd, Names& names, const std::string& dir, std::string_view name,
                std::span<const char> value) {
    const std::optional<std::string> file = names.take(name);
    if (!file) {
      ++left_out.names;
      return;
    }
    if (dry) return;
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
      if (dry) {
        node(child, depth + 1, -1, path, child_node);
        continue;
      }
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
  Layout layout{blob.data(), false, {}};
  layout.node(0, 0, root.get(), dir, "/");
  return layout.left_out;
}

LeftOut check_blob_layout(std::span<const char> blob, const std::string& what) {
  check_blob(blob, what);
  Layout layout{blob.data(), true, {}};
  layout.node(0, 0, -1, what, "/");
  return layout.left_out;
}
