// SPDX-License-Identifier: MIT
// Finding an eFuse field by name in the kernel's device-tree view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "file_readers.h"

inline constexpr std::string_view kEfuseNodePath = "/sys/firmware/devicetree/base/efuse";
inline constexpr std::string_view kEfuseNvmemPath = "/sys/devices/platform/efuse/efuse0/nvmem";

// A child node of the efuse node, as the walk meets it.
struct Child {
  std::string_view dir;     // the directory's own name, such as "mac@20"
  std::string_view path;    // the node's path, "/", then dir
  const std::string& name;  // its `name` property, up to the first NUL
};

// What the walk calls with each child, until it returns true: any
// callable, held by reference for the length of the walk only, so that
// calling it costs no allocation.
class ChildVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ChildVisitor>)
  ChildVisitor(F&& f)  // NOLINT: converts, as a std::function would
      : f_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* g, const Child& c) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(g))(c);
        }) {}
  bool operator()(const Child& c) const { return call_(f_, c); }

 private:
  void* f_;
  bool (*call_)(void*, const Child&);
};

// The walk every caller shares, so that a lookup and a listing can never
// disagree: the child nodes of `node_path` in the order the directory
// lists them, each with its `name`, until `visit` returns true. Links are
// followed; what is not a directory is no child. Dies with the walk error
// report when the node cannot be listed, or with the reader's message when
// a child's `name` cannot be read.
void walk_efuse_node(std::string_view node_path, ChildVisitor visit);

// The bytes of the first child of the efuse node whose `name` is `key`;
// empty when no child carries it. Dies on any failure: the walk error
// report when the node cannot be listed, or a reader's message.
Bytes find_efuse_key(std::string_view key);

// The same walk over any node directory and image, and dies the same way;
// find_efuse_key uses the fixed device paths, tests use trees of their own.
Bytes find_efuse_key_at(std::string_view node_path, std::string_view nvmem_path,
                        std::string_view key);
