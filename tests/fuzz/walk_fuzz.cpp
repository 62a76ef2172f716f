// SPDX-License-Identifier: MIT
// A libFuzzer target for efuse-get's walk of the tree. Each input is made
// into an efuse node with up to eight children, over an image of up to 64
// bytes. The children may have:
//   - names that repeat, with or without their final NUL;
//   - a `reg` of any length, no `reg`, or a `reg` that cannot be read;
//   - a `bits` of any length, no `bits`, or a `bits` that cannot be read.
// Some children are plain files instead of directories. A file that cannot
// be read is a directory or a link to itself, so that even root cannot
// open it.
//
// The target then checks four things:
//   - A query of each key gives what a plain reading of the tree gives: it
//     takes the first directory in the listing whose `name` is the key,
//     reads its two cells, and returns those bytes of the image.
//   - The list has one line for every child, even for a child whose files
//     cannot be read.
//   - Each line that is not shadowed matches what a query of its name
//     gives. Each shadowed line names the node that the query reads.
//   - Each line's notes describe the child's `reg` and `bits`, in this
//     order: shadowed, the image, reg, bits, the name.
// A walk that crashes on such a tree is a finding too.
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
#include <string_view>
#include <utility>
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

// The directory for this process's trees. It is removed when the process
// exits.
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

// Reads the input one byte at a time. Returns 0 once the input is used up.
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

// Returns the big-endian cell at byte `at`, or 0 when fewer than four bytes
// are left.
std::uint32_t cell(const std::string& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

// Returns what a query of `key` must give, from a plain reading of the
// tree. Returns nothing when the first field of that name has no `reg` that
// can be read, because a query of it fails by design.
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
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(node / entry / "reg", ec))) {  // a query fails
      value.reset();
      break;
    }
    const std::string reg = slurp(node / entry / "reg");
    const std::uint64_t offset = cell(reg, 0), length = cell(reg, 4);
    if (offset < image.size() && length > 0) value = image.substr(offset, length);
    break;
  }
  closedir(d);
  return value;
}

// What a child's `reg` or `bits` is. It is missing, a file that a reader
// gets bytes from, or an entry that exists and cannot be read.
enum class Kind { none, file, directory, loop };

void make(const fs::path& p, Kind kind, const std::string& bytes) {
  if (kind == Kind::file) write(p, bytes);
  if (kind == Kind::directory) fs::create_directory(p);
  if (kind == Kind::loop) fs::create_symlink(p.filename(), p);
}

struct Files {
  Kind reg = Kind::none, bits = Kind::none;
  std::string bits_bytes;
};

// Returns the position a note must take among a line's notes, found from
// the note's first words.
int note_rank(std::string_view note) {
  static const std::pair<std::string_view, int> kFirstWords[] = {
      {"shadowed by ", 0}, {"the image ends ", 1}, {"no reg", 2},    {"reg ", 2},
      {"bits ", 3},        {"empty name", 4},      {"named like", 4}};
  for (const auto& [words, rank] : kFirstWords)
    if (note.starts_with(words)) return rank;
  broken("a note of no known kind: " + std::string(note));
}

// Checks that the notes describe the child's `reg` and `bits`, and that
// they come in order.
void check_notes(const std::string& line, const std::string& notes, const Files& f) {
  const auto has = [&](const std::string& n) { return notes.find(n) != std::string::npos; };
  const char* reg_note = f.reg == Kind::none   ? "no reg: a query fails"
                         : f.reg == Kind::file ? nullptr
                                               : "reg cannot be read: a query fails";
  if (reg_note && !has(reg_note)) broken("no \"" + std::string(reg_note) + "\": " + line);
  std::string bits_note;
  if (f.bits == Kind::file)
    bits_note = "bits <" + std::to_string(cell(f.bits_bytes, 0)) + " " +
                std::to_string(cell(f.bits_bytes, 4)) + "> not applied: the bytes are whole";
  else if (f.bits != Kind::none)
    bits_note = "bits cannot be read";
  if (bits_note.empty() ? has("bits ") : !has(bits_note))
    broken("the bits note is not \"" + bits_note + "\": " + line);
  int last = -1;
  for (std::string_view rest = notes; !rest.empty();) {
    const std::size_t end = std::min(rest.find("; "), rest.size());
    const int rank = note_rank(rest.substr(0, end));
    if (rank <= last) broken("notes out of order: " + line);
    last = rank;
    rest.remove_prefix(std::min(end + 2, rest.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"mac", "usid", "m", "a\tb", ""};
  Input in{data, size};
  const fs::path node = scratch() / "efuse", nvmem = scratch() / "nvmem";
  fs::remove_all(node);
  fs::create_directories(node);
  write(node / "name", std::string("efuse\0", 6));  // the node's own name, never a field

  std::set<std::string> keys = {"absent"};
  std::map<std::string, Files> children;  // by directory name
  const unsigned count = in.byte() % 9;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned how = in.byte();
    const std::string name = kNames[how % 5];
    const std::string dir = "c" + std::to_string(i) + "@" + std::to_string(how % 3);
    const fs::path child = node / dir;
    if (how & 0x80) {  // a plain file named like a field: a property, not a field
      write(child, name + '\0');
      continue;
    }
    fs::create_directory(child);
    write(child / "name", (how & 0x40) ? name : name + '\0' + in.bytes(how >> 3 & 1));
    if (!name.empty()) keys.insert(name);
    Files& f = children[dir];
    const unsigned kinds = in.byte();
    f.bits = static_cast<Kind>(kinds >> 2 & 3);
    if (f.bits == Kind::file) f.bits_bytes = in.bytes(in.byte() % 10);
    make(child / "bits", f.bits, f.bits_bytes);
    if (how & 0x20) continue;  // no reg
    f.reg = (kinds & 3) < 2 ? Kind::file : static_cast<Kind>(kinds & 3);
    const unsigned cut = in.byte() % 13;
    std::string reg;
    if (how & 0x10) {  // raw bytes
      reg = in.bytes(cut);
    } else {  // cells that mostly land in the image, cut anywhere
      for (const unsigned v : {in.byte() % 72, in.byte() % 24, in.byte()})
        for (int shift = 24; shift >= 0; shift -= 8) reg += static_cast<char>(v >> shift & 0xff);
      reg.resize(cut);
    }
    make(child / "reg", f.reg, reg);
  }
  // An image of up to 64 bytes. Each byte's value comes from its offset,
  // so a wrong range shows.
  std::string image(in.byte() % 65, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 37 + 11);
  write(nvmem, image);

  std::string listed;
  list_efuse_fields_at(node.string(), nvmem.string(), [&](std::string_view l) { listed += l; });
  std::map<std::string, std::string> winner;  // name as listed -> the node a query reads
  std::set<std::string> seen;                 // the children listed
  for (const std::string& line : split(listed, '\n')) {
    const std::vector<std::string> cols = split(line, '\t');
    if (cols.size() < 4) broken("a line of fewer than four columns: " + line);
    const std::string notes = cols.size() > 4 ? cols[4] : "";
    const auto child = children.find(cols[3]);
    if (child == children.end() || !seen.insert(cols[3]).second)
      broken("a line of no child, or a child listed twice: " + line);
    if ((cols[1] == "-") != (child->second.reg != Kind::file))
      broken("offset and length are not what reg says: " + line);
    check_notes(line, notes, child->second);
    const auto [first, inserted] = winner.try_emplace(cols[0], cols[3]);
    const std::size_t shadow = notes.find("shadowed by ");
    if (!inserted) {
      if (shadow == std::string::npos ||
          notes.substr(shadow + 12, first->second.size()) != first->second)
        broken("a later " + cols[0] + " is not shadowed by the first:\n" + listed);
      continue;
    }
    if (shadow != std::string::npos) broken("the first " + cols[0] + " is shadowed:\n" + listed);
    // Skip a line without reg (a query fails by design), a name that is
    // escaped, and an empty name, which is no key.
    if (cols[1] == "-" || cols[0].find('\\') != std::string::npos || cols[0].empty()) continue;
    const std::uint64_t offset = std::stoull(cols[1], nullptr, 16), length = std::stoull(cols[2]);
    const Bytes got = find_efuse_key_at(node.string(), nvmem.string(), cols[0]);
    const std::string want =
        offset < image.size() && length > 0 ? image.substr(offset, length) : std::string();
    if (std::string(got.begin(), got.end()) != want)
      broken("the list and a query disagree on " + cols[0] + ":\n" + listed);
  }
  if (seen.size() != children.size()) broken("children left out of the list:\n" + listed);
  for (const std::string& key : keys) {
    const std::optional<std::string> want = expected(node, image, key);
    if (!want) continue;
    const Bytes got = find_efuse_key_at(node.string(), nvmem.string(), key);
    if (std::string(got.begin(), got.end()) != *want)
      broken("a query of " + key + " is not what the tree says:\n" + listed);
  }
  return 0;
}
