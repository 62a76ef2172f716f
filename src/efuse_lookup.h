// SPDX-License-Identifier: MIT
// Finding an eFuse field by name in the kernel's device-tree view.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>

#include "file_readers.h"

inline constexpr char kEfuseNodePath[] = "/sys/firmware/devicetree/base/efuse";
inline constexpr char kEfuseNvmemPath[] = "/sys/devices/platform/efuse/efuse0/nvmem";

// The walk that a lookup and a listing share, so that they can never
// disagree: the child nodes of the efuse node, one for each next(), in the
// order the directory lists them, each with its `name`. Links are
// followed; what is not a directory is no child. It dies with the walk
// error report when the node cannot be listed, or with the reader's
// message when a child's `name` cannot be read.
//
//   ChildWalk walk(node_path);
//   while (walk.next()) use(walk.name(), walk.file("reg"));
class ChildWalk {
 public:
  explicit ChildWalk(std::string_view node_path);
  ~ChildWalk();
  ChildWalk(const ChildWalk&) = delete;
  ChildWalk& operator=(const ChildWalk&) = delete;

  // Moves to the next child and reads its `name`; false after the last.
  bool next();
  // The child's directory name, such as "mac@20".
  std::string_view dir() const;
  // Its `name` property, up to the first NUL.
  const std::string& name() const { return name_; }
  // The path of one of the child's files, such as ".../mac@20/reg". It is
  // built in the walk's own buffer and holds until file() or next() is
  // called again.
  PathRef file(std::string_view property);

 private:
  std::string_view node() const;
  bool is_child(const dirent& e) const;

  DIR* dir_;
  PathBuffer path_;  // the node's path, "/", the child's directory, "/", a file
  std::size_t child_start_ = 0;
  std::size_t child_end_ = 0;
  std::string name_;
};

// The bytes of the first child of the efuse node whose `name` is `key`;
// empty when no child carries it. Dies on any failure: the walk error
// report when the node cannot be listed, or a reader's message.
Bytes find_efuse_key(std::string_view key);

// The same walk over any node directory and image, and dies the same way;
// find_efuse_key uses the fixed device paths, tests use trees of their own.
Bytes find_efuse_key_at(std::string_view node_path, PathRef nvmem_path, std::string_view key);
