// SPDX-License-Identifier: MIT
// A throw-away directory tree for building small device fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

class TmpTree {
 public:
  TmpTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "efuse-test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  TmpTree(const TmpTree&) = delete;
  TmpTree& operator=(const TmpTree&) = delete;
  ~TmpTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void dir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }

  // Writes `bytes` to `rel`, replacing what is there. A laid-out file is
  // read-only. That stops its owner from writing to it, but not from
  // replacing it, so the file is replaced and keeps its mode. Throws,
  // naming the path, when the bytes are not written, so that an edit can
  // never fail silently.
  void file(std::string_view rel, std::string_view bytes) const {
    namespace fs = std::filesystem;
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    const fs::file_status old = fs::symlink_status(p);
    if (fs::is_regular_file(old)) fs::remove(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    if (fs::is_regular_file(old)) fs::permissions(p, old.permissions());
  }

  void link(std::string_view rel, std::string_view target) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(std::string(target), p);
  }

  void remove(std::string_view rel) const { std::filesystem::remove_all(path(rel)); }

 private:
  std::string root_;
};

// Returns the eight bytes of a `reg` property that holds one (offset,
// length) pair.
inline std::string reg(std::uint32_t offset, std::uint32_t length) {
  std::string r;
  for (std::uint32_t v : {offset, length})
    for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((v >> shift) & 0xff);
  return r;
}

// Returns an image of `n` bytes whose byte i holds i, so that every range
// shows where it came from.
inline std::string counting_image(int n = 64) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// Splits `s` at each `sep`: a --list line into its columns, or the list
// into its lines.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// String literals that keep their embedded NULs.
inline std::string operator""_b(const char* s, std::size_t n) { return std::string(s, n); }
