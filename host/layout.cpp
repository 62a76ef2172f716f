// SPDX-License-Identifier: MIT
// This file follows the kernel's rules (drivers/of/fdt.c and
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
//     at all (unflatten_dt_nodes());
//   - a property that comes after a child node in the blob is not read at
//     all: populate_properties() reads a node's properties with libfdt's
//     fdt_first_property_offset() and fdt_next_property_offset(), which stop
//     at the first tag that is not a property or a NOP. Debian's 6.1 and
//     6.12 kernels, booted with such a blob, leave it out and say nothing.
// The order in which a directory lists its entries is set when the tree is
// copied into place (sysfs-copy), not here.
#include "layout.h"

#include <libfdt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "numbers.h"
#include "tree.h"

namespace {

// The kernel's FDT_MAX_DEPTH. The kernel skips a node at depth 63 or more
// (the root is at depth 0), and everything below it.
constexpr int kMaxDepth = 64 - 1;

// How many renames safe_name() tries before it gives up.
constexpr int kRenameTries = 16;

// NAME_MAX: the longest file name that Linux file systems accept.
constexpr std::size_t kNameMax = 255;

// The header is 40 bytes from version 17 on. Before that it is 36 bytes,
// without size_dt_struct.
constexpr std::uint64_t kHeaderV17 = 40;
constexpr std::uint64_t kHeaderV16 = 36;

// The header's fields and their offsets, named as dtc and fdtdump name
// them.
struct Field {
  std::string_view name;
  std::uint64_t at;
};
constexpr Field kTotalSize{"totalsize", 0x4};
constexpr Field kOffDtStruct{"off_dt_struct", 0x8};
constexpr Field kOffDtStrings{"off_dt_strings", 0xc};
constexpr Field kOffMemRsvmap{"off_mem_rsvmap", 0x10};
constexpr Field kVersion{"version", 0x14};
constexpr Field kLastCompVersion{"last_comp_version", 0x18};
constexpr Field kSizeDtStrings{"size_dt_strings", 0x20};
constexpr Field kSizeDtStruct{"size_dt_struct", 0x24};

std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Where the header puts things, as offsets in the blob.
struct Blocks {
  std::uint32_t version;
  std::uint64_t structure, structure_end;
  std::uint64_t strings, strings_end;  // where a property's name may run to
};

// The memory reservation map is a list of 16-byte entries (address, size).
// An entry of size 0 ends it, and libfdt looks for that entry before the
// blob's end (fdt_num_mem_rsv). The address of the last entry does not
// matter.
void check_reservations(std::span<const char> fdt, std::uint64_t start, const std::string& what) {
  for (std::uint64_t at = start; at + 16 <= fdt.size(); at += 16)
    if (be32_at(fdt, at + 8) == 0 && be32_at(fdt, at + 12) == 0) return;
  die(what + ": the memory reservation map at " + hex(start) +
      " has no last entry (one of size 0) before the blob's end at " + hex(fdt.size()));
}

// Checks the header by hand, with the rules of libfdt 1.6.1
// (fdt_check_header and fdt_check_full). Each message names the field that
// fails. A block must start after the header and end within the blob.
// Blocks may overlap, because libfdt and the kernel allow it. libfdt 1.6.1
// crashes on a blob older than version 16 (in fdt_check_full), so no libfdt
// call may see such a blob. Returns the blob cut to its total size, and
// where its blocks are.
std::pair<std::span<const char>, Blocks> check_header(std::span<const char> blob,
                                                      const std::string& what) {
  if (blob.size() < 4 || be32_at(blob, 0) != FDT_MAGIC) die(what + ": not a device tree blob");
  const std::uint64_t header =
      blob.size() >= kVersion.at + 4 && be32_at(blob, kVersion.at) < 17 ? kHeaderV16 : kHeaderV17;
  if (blob.size() < header)
    die(what + ": truncated: " + std::to_string(blob.size()) + " bytes, less than the header's " +
        std::to_string(header));
  const auto value = [&](const Field& f) { return be32_at(blob, f.at); };
  const auto field = [&](const Field& f, const std::string& shown) {
    return what + ": " + std::string(f.name) + " at " + hex(f.at) + " is " + shown;
  };
  const std::uint32_t version = value(kVersion), last = value(kLastCompVersion);
  if (version < 16) die(field(kVersion, std::to_string(version)) + ": only 16 and later are read");
  if (last > 17)
    die(field(kLastCompVersion, std::to_string(last)) +
        ": it needs a reader newer than version 17");
  if (last > version)
    die(field(kLastCompVersion, std::to_string(last)) + ", more than the version at " +
        hex(kVersion.at) + ", " + std::to_string(version));
  const std::uint64_t total = value(kTotalSize);
  if (total > blob.size())
    die(what + ": truncated: " + std::to_string(blob.size()) + " of " + std::to_string(total) +
        " bytes");
  if (total < header)
    die(field(kTotalSize, std::to_string(total)) + ", less than the header's " +
        std::to_string(header) + " bytes");
  const auto block_start = [&](const Field& f) {
    const std::uint64_t at = value(f);
    if (at < header)
      die(field(f, hex(at)) + ", inside the header's " + std::to_string(header) + " bytes");
    if (at > total) die(field(f, hex(at)) + ", past the blob's end at " + hex(total));
    return at;
  };
  const auto block_end = [&](const Field& f, std::string_view block, std::uint64_t start) {
    const std::uint64_t size = value(f);
    if (start + size > total)
      die(field(f, hex(size)) + ": the " + std::string(block) + " at " + hex(start) +
          " runs past the blob's end at " + hex(total));
    return start + size;
  };
  const std::uint64_t reservations = block_start(kOffMemRsvmap);
  const std::uint64_t structure = block_start(kOffDtStruct);
  // Before version 17 the header gives no size, so the block runs to the
  // end.
  const std::uint64_t structure_end =
      version >= 17 ? block_end(kSizeDtStruct, "structure block", structure) : total;
  const std::uint64_t strings = block_start(kOffDtStrings);
  const std::uint64_t strings_end = block_end(kSizeDtStrings, "strings block", strings);
  const std::span<const char> fdt = blob.first(total);
  check_reservations(fdt, reservations, what);
  // Before version 17, libfdt lets a name run past the strings block's size.
  return {fdt, {version, structure, structure_end, strings, version >= 17 ? strings_end : total}};
}

// Walks the structure block once, before libfdt sees any of it. Every tag,
// node name and property must fit in the rest of the block, and every
// property's name must lie in the strings block.
//
// The walk exists because libfdt 1.6.1 adds a property's length to an int
// offset. A length of 0xfffffff4 wraps the offset back onto the same tag,
// so fdt_check_full never ends. A length from 0xfffffffd to 0xffffffff
// passes as a value of nearly 2^64 bytes. Here every sum is 64 bits wide,
// and every step moves on by at least one tag, so the walk ends within the
// block.
//
// Offsets in messages count from the blob's start. Returns how many
// properties of laid-out nodes come after a child node. libfdt never reads
// those (fdt_first_property_offset stops at the child), so the kernel does
// not either.
std::size_t check_structure(std::span<const char> fdt, const Blocks& blocks,
                            const std::string& what) {
  const std::uint64_t start = blocks.structure, end = blocks.structure_end;
  // Tags are 4-byte aligned relative to the block's start, wherever the
  // block is.
  const auto next_tag = [&](std::uint64_t at) { return start + align4(at - start); };
  const auto past_end = [&](std::string_view thing, std::uint64_t at) {
    die(what + ": " + std::string(thing) + " at " + hex(at) +
        " runs past the structure block's end at " + hex(end));
  };
  // The rule of libfdt's fdt_get_string: the name starts inside the strings
  // block and ends with a NUL there. Before version 17, the NUL may be
  // anywhere before the blob's end.
  const auto property_name = [&](std::uint64_t tag_at, std::uint64_t offset) {
    const std::uint64_t at = blocks.strings + offset;
    const std::string property = what + ": property at " + hex(tag_at) + ": its name";
    if (at >= blocks.strings_end)
      die(property + "'s offset " + hex(offset) +
          (blocks.version >= 17 ? " is outside the strings block at " + hex(blocks.strings) +
                                      " of " + hex(blocks.strings_end - blocks.strings) + " bytes"
                                : " is past the blob's end at " + hex(blocks.strings_end)));
    if (!std::memchr(fdt.data() + at, '\0', blocks.strings_end - at))
      die(property + " at " + hex(at) + " runs past " +
          (blocks.version >= 17 ? "the strings block's end" : "the blob's end") + " at " +
          hex(blocks.strings_end));
  };
  // One entry per open node: true once the node has had a child.
  std::vector<bool> had_child;
  std::optional<std::uint64_t> nop_before_root;
  bool root_ended = false;
  std::size_t after_children = 0;
  std::uint64_t at = start;
  for (;;) {
    if (at >= end || end - at < 4)
      die(what + ": structure block ends at " + hex(end) + " without an END tag");
    const std::uint64_t tag_at = at;
    const std::uint32_t tag = be32_at(fdt, at);
    at += 4;
    switch (tag) {
      case FDT_BEGIN_NODE: {
        const void* nul = std::memchr(fdt.data() + at, '\0', end - at);
        if (!nul) past_end("name of the node", tag_at);
        const auto name_end =
            static_cast<std::uint64_t>(static_cast<const char*>(nul) - fdt.data());
        if (root_ended) die(what + ": node at " + hex(tag_at) + " after the root node's end");
        if (had_child.empty()) {
          // The kernel expects the root at the block's start. A NOP there
          // leaves it with no tree (unflatten_dt_nodes).
          if (nop_before_root)
            die(what + ": NOP at " + hex(*nop_before_root) + " before the root node");
          if (name_end != at)
            die(what + ": the root node at " + hex(tag_at) + " is named \"" +
                std::string(fdt.data() + at, name_end - at) + "\"; its name must be empty");
        } else {
          had_child.back() = true;
        }
        had_child.push_back(false);
        at = next_tag(name_end + 1);
        break;
      }
      case FDT_END_NODE:
        if (had_child.empty()) die(what + ": END_NODE at " + hex(tag_at) + " ends no node");
        had_child.pop_back();
        root_ended = had_child.empty();
        break;
      case FDT_PROP: {
        if (end - at < 8) past_end("property", tag_at);
        if (had_child.empty()) die(what + ": property at " + hex(tag_at) + " is in no node");
        const std::uint64_t length = be32_at(fdt, at);
        property_name(tag_at, be32_at(fdt, at + 4));
        at += 8;
        if (align4(length) > end - at)
          die(what + ": property at " + hex(tag_at) + " of length " + hex(length) +
              " runs past the structure block's end at " + hex(end));
        at += align4(length);
        // The kernel leaves out whole nodes that are too deep, so their
        // properties are not counted here.
        if (had_child.back() && had_child.size() <= kMaxDepth) ++after_children;
        break;
      }
      case FDT_NOP:
        if (root_ended) die(what + ": NOP at " + hex(tag_at) + " after the root node's end");
        if (had_child.empty() && !nop_before_root) nop_before_root = tag_at;
        break;
      case FDT_END:
        if (had_child.empty() && !root_ended)
          die(what + ": not a valid device tree blob: no root node");
        if (!had_child.empty())
          die(what + ": END at " + hex(tag_at) + " with " + std::to_string(had_child.size()) +
              " node(s) not ended");
        return after_children;
      default:
        die(what + ": unknown tag " + hex(tag) + " at " + hex(tag_at));
    }
  }
}

// The names taken so far in one directory being filled. It is an ordered
// set, not a hash set. A blob can hold names chosen so that a fixed hash
// gives them all the same value (tests/layout/colliding-names). Each lookup
// in a hash set would then walk over every name so far.
class Names {
 public:
  // Does what the kernel's safe_name() does. Returns `name`, or the first
  // free "<name>#N" with N up to 16. Returns nothing when the kernel's last
  // try is taken as well. It makes at most 17 lookups, so a blob with many
  // equal names takes linear time.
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

// The `name` the kernel makes up for a node without one: the node's name up
// to the last '@'.
std::string implied_name(std::string_view node_name) {
  std::string n(node_name.substr(0, node_name.rfind('@')));
  n.push_back('\0');
  return n;
}

std::string child_path(const std::string& node_path, std::string_view name) {
  return (node_path == "/" ? "" : node_path) + "/" + std::string(name);
}

struct Layout {
  const void* fdt;
  std::uint64_t structure;  // where libfdt's offsets start in the blob
  const std::string& what;
  bool dry;  // run every check, but make no file
  LeftOut left_out;

  // libfdt should never fail on a blob that passed the checks, and the
  // fuzzer watches for it. If it does, the line says which call failed and
  // where.
  [[noreturn]] void libfdt_failed(std::string_view call, int offset, int err) const {
    die(what + ": libfdt: " + std::string(call) + " at " + hex(at(offset)) + ": " +
        fdt_strerror(err));
  }

  std::uint64_t at(int offset) const { return structure + static_cast<std::uint64_t>(offset); }

  std::string_view node_name(int node) const {
    int len;
    const char* name = fdt_get_name(fdt, node, &len);
    if (!name) libfdt_failed("fdt_get_name", node, len);
    return {name, static_cast<std::size_t>(len)};
  }

  // A name from the blob becomes a file name. It must stay a single file
  // name in its own directory, and one that a file system can hold.
  // libfdt's checks do not look at names.
  void check_name(std::string_view kind, std::string_view name, int offset,
                  const std::string& node_path) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
      die(what + ": " + node_path + ": bad " + std::string(kind) + " name \"" + std::string(name) +
          "\" at " + hex(at(offset)));
  }

  // Returns the file name for `name` in `names`, or nothing when the
  // kernel leaves it out. The kernel's renames can make a name too long even
  // when `name` itself is not.
  std::optional<std::string> file_name(Names& names, std::string_view kind, std::string_view name,
                                       int offset, const std::string& node_path) {
    std::optional<std::string> file = names.take(name);
    if (!file) {
      ++left_out.names;
    } else if (file->size() > kNameMax) {
      die(what + ": " + node_path + ": the " + std::string(kind) + " at " + hex(at(offset)) +
          " makes a file name of " + std::to_string(file->size()) + " bytes, more than the " +
          std::to_string(kNameMax) + " a file system holds");
    }
    return file;
  }

  void property(int dirfd, Names& names, const std::string& dir, std::string_view name,
                std::span<const char> value, int offset, const std::string& node_path) {
    const std::optional<std::string> file = file_name(names, "property", name, offset, node_path);
    if (!file || dry) return;
    const mode_t mode = name.starts_with("security-") ? 0400 : 0444;
    make_file_or_die(dirfd, *file, mode, value, dir + "/" + *file);
  }

  // Messages name the directory `dir` and the node `node_path`.
  void node(int offset, int depth, int dirfd, const std::string& dir,
            const std::string& node_path) {
    Names names;
    bool has_name = false;
    int prop;
    fdt_for_each_property_offset(prop, fdt, offset) {
      const char* name;
      int len;
      const char* value = static_cast<const char*>(fdt_getprop_by_offset(fdt, prop, &name, &len));
      if (!value) libfdt_failed("fdt_getprop_by_offset", prop, len);
      check_name("property", name, prop, node_path);
      has_name = has_name || std::strcmp(name, "name") == 0;
      property(dirfd, names, dir, name, {value, static_cast<std::size_t>(len)}, prop, node_path);
    }
    if (!has_name)
      property(dirfd, names, dir, "name", implied_name(node_name(offset)), offset, node_path);

    int child;
    fdt_for_each_subnode(child, fdt, offset) {
      if (depth + 1 >= kMaxDepth) {
        left_out.deep_nodes = true;
        continue;
      }
      const std::string_view name = node_name(child);
      const std::string child_node = child_path(node_path, name);
      check_name("node", name, child, node_path);
      const std::optional<std::string> sub = file_name(names, "node", name, child, node_path);
      if (!sub) continue;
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

// A blob that passed every check, and what the layout will leave out.
struct Checked {
  const void* fdt;
  std::uint64_t structure;
  LeftOut left_out;
};

// Runs every check of the blob and makes no file. The layout runs all the
// checks before it makes anything, so a refused blob leaves DIR as it was.
// libfdt's own check runs after the checks written here, so that a fault
// they miss is still refused. The fuzzer (tests/fuzz/layout_fuzz.cpp)
// treats a blob that only libfdt refuses as a finding.
Checked check(std::span<const char> blob, const std::string& what) {
  const auto [fdt, blocks] = check_header(blob, what);
  LeftOut left_out;
  left_out.after_children = check_structure(fdt, blocks, what);
  if (const int err = fdt_check_full(fdt.data(), fdt.size()); err != 0)
    die(what + ": libfdt refuses what the checks here let pass: " + fdt_strerror(err));
  Layout layout{fdt.data(), blocks.structure, what, true, left_out};
  layout.node(0, 0, -1, what, "/");
  return {fdt.data(), blocks.structure, layout.left_out};
}

}  // namespace

LeftOut lay_out_blob(std::span<const char> blob, const std::string& what, const std::string& dir) {
  const Checked checked = check(blob, what);
  const Fd root = open_empty_dir_or_die(dir);
  Layout layout{checked.fdt, checked.structure, what, false, {}};
  layout.node(0, 0, root.get(), dir, "/");
  return checked.left_out;
}

LeftOut check_blob_layout(std::span<const char> blob, const std::string& what) {
  return check(blob, what).left_out;
}
