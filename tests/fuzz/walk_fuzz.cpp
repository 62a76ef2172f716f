// SPDX-License-Identifier: MIT
// libFuzzer target: efuse-get's walk over trees made from the input. Each
// input becomes an efuse node of up to eight children (names that repeat,
// with or without their NUL, `reg` of any length or none, plain files
// among them) over an image of up to 64 bytes. Then:
//   - every key gives what a plain reading of the tree says: the first
//     directory the listing gives whose `name` is the key, its two cells,
//     those bytes of the image;
//   - every line of the list that is not shadowed is what a query of its
//     name gives, and every other line names the node that query reads.
// A walk that dies on such a tree is a finding too.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "efuse_list.h"
#include "efuse_lookup.h"
#include "tmp_tree.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "walk_fuzz: %s\n", what.c_str());
  std::abort();
}

// The process's own directory for the trees, gone when it exits.
struct Scratch {
  fs::path root;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s = [] {
    std::string tmpl = (fs::temp_directory_path() / "efuse-walk.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return Scratch{tmpl};
  }();
  return s.root;
}

// Reads the input a byte at a time, 0 once it is used up.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  unsigned byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(std::size_t count) {
    std::string s;
    while (count-- > 0 && n > 0) s += static_cast<char>(byte());
    return s;
  }
};

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the tree says a query of `key` gives, read plainly; nothing when
// the first field of that name has no `reg`, where a query fails by design.
std::optional<std::string> expected(const fs::path& node, const std::string& image,
                                    const std::string& key) {
  DIR* d = opendir(node.c_str());
  if (!d) broken("cannot list the tree");
  std::optional<std::string> value = "";
  while (const dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == ".." || !fs::is_directory(node / entry)) continue;
    std::string name = slurp(node / entry / "name");
    name = name.substr(0, name.find('\0'));
    if (name != key) continue;
    if (!fs::exists(node / entry / "reg")) {
      value.reset();
      break;
    }
    const std::string reg = slurp(node / entry / "reg");
    const auto cell = [&](std::size_t at) {
      if (reg.size() < at + 4) return std::uint64_t{0};
      std::uint64_t v = 0;
      for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(reg[i]);
      return v;
    };
    const std::uint64_t offset = cell(0), length = cell(4);
    if (offset < image.size() && length > 0) value = image.substr(offset, length);
    break;
  }
  closedir(d);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"mac", "usid", "m", "a\tb", ""};
  Input in{data, size};
  const fs::path node = scratch() / "efuse", nvmem = scratch() / "nvmem";
  fs::remove_all(node);
  fs::create_directories(node);
  write(node / "name", std::string("efuse\0", 6));  // the node's own: never a field

  std::set<std::string> keys = {"absent"};
  const unsigned children = in.byte() % 9;
  for (unsigned i = 0; i < children; ++i) {
    const unsigned how = in.byte();
    const std::string name = kNames[how % 5];
    const fs::path child = node / ("c" + std::to_string(i) + "@" + std::to_string(how % 3));
    if (how & 0x80) {  // a plain file named like a field: a property, not a field
      write(child, name + '\0');
      continue;
    }
    fs::create_directory(child);
    write(child / "name", (how & 0x40) ? name : name + '\0' + in.bytes(how >> 6 & 1));
    if (!name.empty()) keys.insert(name);
    if (how & 0x20) continue;  // no reg
    const unsigned cut = in.byte() % 13;
    std::string reg;
    if (how & 0x10) {  // raw bytes
      reg = in.bytes(cut);
    } else {  // cells that mostly land in the image, cut anywhere
      for (const unsigned v : {in.byte() % 72, in.byte() % 24, in.byte()})
        for (int shift = 24; shift >= 0; shift -= 8) reg += static_cast<char>(v >> shift & 0xff);
      reg.resize(cut);
    }
    write(child / "reg", reg);
  }
  // An image of up to 64 bytes, each telling where it lies.
  std::string image(in.byte() % 65, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 37 + 11);
  write(nvmem, image);

  std::string listed;
  list_efuse_fields_at(node.string(), nvmem.string(), [&](std::string_view l) { listed += l; });
  std::map<std::string, std::string> winner;  // name as listed -> the node a query reads
  for (const std::string& line : split(listed, '\n')) {
    const std::vector<std::string> cols = split(line, '\t');
    if (cols.size() < 4) broken("a line of fewer than four columns: " + line);
    const std::string notes = cols.size() > 4 ? cols[4] : "";
    const auto [first, inserted] = winner.try_emplace(cols[0], cols[3]);
    const std::size_t shadow = notes.find("shadowed by ");
    if (!inserted) {
      if (shadow == std::string::npos ||
          notes.substr(shadow + 12, first->second.size()) != first->second)
        broken("a later " + cols[0] + " is not shadowed by the first:\n" + listed);
      continue;
    }
    if (shadow != std::string::npos) broken("the first " + cols[0] + " is shadowed:\n" + listed);
    // Without reg (a query fails by design), escaped, or no key.
    if (cols[1] == "-" || cols[0].find('\\') != std::string::npos || cols[0].empty()) continue;
    const std::uint64_t offset = std::stoull(cols[1], nullptr, 16), length = std::stoull(cols[2]);
    const Bytes got = find_efuse_key_at(node.string(), nvmem.string(), cols[0]);
    const std::string want =
        offset < image.size() && length > 0 ? image.substr(offset, length) : std::string();
    if (std::string(got.begin(), got.end()) != want)
      broken("the list and a query disagree on " + cols[0] + ":\n" + listed);
  }
  for (const std::string& key : keys) {
    const std::optional<std::string> want = expected(node, image, key);
    if (!want) continue;
    const Bytes got = find_efuse_key_at(node.string(), nvmem.string(), key);
    if (std::string(got.begin(), got.end()) != *want)
      broken("a query of " + key + " is not what the tree says:\n" + listed);
  }
  return 0;
}
