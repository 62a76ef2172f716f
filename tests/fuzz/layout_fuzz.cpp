// SPDX-License-Identifier: MIT
// A libFuzzer target for dtb-to-sysfs's layout of any bytes. The target
// checks each input as --check does, then lays it out in a scratch
// directory of this process. After each input, whatever happened, it checks
// what dtb-to-sysfs promises for every input:
//   - The tree is laid out, or refused with one line of bounded length.
//     The line is dtb-to-sysfs's own; it never just passes on libfdt's
//     bare error code.
//   - --check refuses exactly the blobs that the layout refuses, with the
//     same line. A refused blob leaves nothing behind, not even DIR.
//   - Nothing appeared outside DIR, and no descriptor is left open.
// AddressSanitizer and UndefinedBehaviorSanitizer catch the rest.
// tools/fuzz runs the target with the words of layout.dict (-dict=).
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "layout.h"

namespace {

namespace fs = std::filesystem;

// The layout goes to R/box/a/b/c/tree. A name that climbs out of DIR then
// still lands below R, where the target can see it.
struct Scratch {
  fs::path root, tree;
  std::vector<std::string> expected;  // the entries R holds besides the tree
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Scratch& scratch() {
  static const Scratch s = [] {
    std::string tmpl = (fs::temp_directory_path() / "efuse-fuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    fs::create_directories(fs::path(tmpl) / "box/a/b/c");
    return Scratch{
        tmpl, fs::path(tmpl) / "box/a/b/c/tree", {"box", "box/a", "box/a/b", "box/a/b/c"}};
  }();
  return s;
}

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "layout_fuzz: %s\n", what.c_str());
  std::abort();
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Returns everything below R except the tree itself, sorted.
std::vector<std::string> outside_the_tree(const Scratch& s) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(s.root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == s.tree) {
      it.disable_recursion_pending();
      continue;
    }
    found.push_back(fs::relative(it->path(), s.root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Returns the line that `run` fails with, or nothing when it succeeds.
// Aborts when the line is not one that dtb-to-sysfs may give.
template <typename Run>
std::optional<std::string> refusal(Run run) {
  try {
    run();
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    const std::string line = e.what();
    if (line.empty() || line.size() > 512 || line.find('\n') != std::string::npos)
      broken("not one bounded line: " + line.substr(0, 600));
    // Only a line for libfdt's own failure starts this way. A name from
    // the blob always comes after a node's path or other words of
    // dtb-to-sysfs.
    if (line.starts_with("input: libfdt")) broken("libfdt's bare code: " + line);
    return line;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  const std::vector<char> blob(data, data + size);  // aligned, like a blob read from a file
  const int before = open_descriptors();
  const std::optional<std::string> check_line = refusal([&] { check_blob_layout(blob, "input"); });
  const std::optional<std::string> layout_line =
      refusal([&] { lay_out_blob(blob, "input", s.tree.string()); });
  if (check_line != layout_line)
    broken("--check and the layout disagree: \"" + check_line.value_or("") + "\" against \"" +
           layout_line.value_or("") + "\"");
  if (layout_line && fs::exists(s.tree)) broken("a refused blob made DIR: " + *layout_line);
  if (open_descriptors() != before) broken("a descriptor was left open");
  if (outside_the_tree(s) != s.expected) broken("something was made outside DIR");
  fs::remove_all(s.tree);
  return 0;
}
