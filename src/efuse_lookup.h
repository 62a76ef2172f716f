// SPDX-License-Identifier: MIT
// Finds an eFuse field by name in the kernel's device-tree view.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>

#include "file_readers.h"

inline constexpr char kEfuseNodePath[] = "/sys/firmware/devicetree/base/efuse";
inline constexpr char kEfuseNvmemPath[] = "/sys/devices/platform/efuse/efuse0/nvmem";

// Walks the child nodes of the efuse node. A lookup and a listing share
// this walk, so they can never disagree. Each next() moves to one child, in
// the order the directory lists them, and reads its `name`. The walk
// follows links, and skips any entry that is not a directory. It dies with
// the walk error report when the node cannot be listed, and with the
// reader's message when a child's `name` cannot be read.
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
  // The child's `name` property, up to the first NUL.
  const std::string& name() const { return name_; }
  // Returns the path of one of the child's files, such as
  // ".../mac@20/reg". The walk builds it in its own buffer, so the path is
  // valid only until the next call to file() or next().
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

// Returns the bytes of the first child of the efuse node whose `name` is
// `key`, or no bytes when no child has that name. Dies on any failure: with
// the walk error report when the node cannot be listed, or with a reader's
// message.
Bytes find_efuse_key(std::string_view key);

// The same walk over any node directory and image, with the same failures.
// find_efuse_key uses the fixed device paths; tests use trees of their own.
Bytes find_efuse_key_at(std::string_view node_path, PathRef nvmem_path, std::string_view key);
