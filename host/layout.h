// SPDX-License-Identifier: MIT
// Laying out a compiled device tree as the kernel shows it under
// /sys/firmware/devicetree/base: what dtb-to-sysfs does, as a function a
// fuzzer can call too.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// What the kernel leaves out of its view, and so the layout too.
struct LeftOut {
  bool deep_nodes = false;         // nodes deeper than the kernel unflattens
  std::size_t names = 0;           // properties and nodes without a free name
  std::size_t after_children = 0;  // properties after a child node
};

// Lays out `blob` (called `what` in messages) in the directory `dir`, which
// must be new or empty. Dies (throws its one line) on a blob that is not a
// valid device tree, on a name that is no file name, or on a file that
// cannot be made; nothing is ever made outside `dir`, and nothing at all
// for a blob it refuses: every check comes before the first file.
LeftOut lay_out_blob(std::span<const char> blob, const std::string& what, const std::string& dir);

// Every check lay_out_blob makes of `blob`, with the same messages, and no
// file made: what a caller runs before it lets anything else read the blob.
LeftOut check_blob_layout(std::span<const char> blob, const std::string& what);
