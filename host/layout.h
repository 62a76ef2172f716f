// SPDX-License-Identifier: MIT
// Lays out a compiled device tree as the kernel shows it under
// /sys/firmware/devicetree/base. This is what dtb-to-sysfs does, as a
// function that a fuzzer can call too.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// What the kernel leaves out of its view, and so the layout leaves out too.
struct LeftOut {
  bool deep_nodes = false;         // nodes deeper than the kernel unflattens
  std::size_t names = 0;           // properties and nodes without a free name
  std::size_t after_children = 0;  // properties after a child node
};

// Lays out `blob` in the directory `dir`, which must be new or empty.
// Messages call the blob `what`. Dies (throws its one line) on a blob that
// is not a valid device tree, on a name that cannot be a file name, or on a
// file that cannot be made. It never makes anything outside `dir`. It makes
// nothing at all for a blob it refuses, because every check runs before it
// makes the first file.
LeftOut lay_out_blob(std::span<const char> blob, const std::string& what, const std::string& dir);

// Runs every check that lay_out_blob runs on `blob`, with the same
// messages, and makes no file. A caller runs this before it lets anything
// else read the blob.
LeftOut check_blob_layout(std::span<const char> blob, const std::string& what);
