// SPDX-License-Identifier: MIT
// tree-manifest [--sorted] [--sizes] DIR
//
// Prints one line per entry below DIR, so that two device-tree views can be
// compared line by line:
//   d MODE PATH
//   f MODE PATH VALUE
//   l PATH -> TARGET
// VALUE is written as device-tree source writes it. A file that holds
// printable NUL-ended strings is shown as "text", "more". Any other file is
// shown as [bytes in hex], and an empty file has no VALUE. --sizes puts each
// entry's stat size after its mode. The entries come depth first, in the
// order each directory lists them, because that order is what a comparison
// with a kernel's view must check. --sorted sorts them instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace {

struct Options {
  bool sorted = false;
  bool sizes = false;
};

bool printable_strings(std::string_view v) {
  if (v.empty() || v.back() != '\0') return false;
  v.remove_suffix(1);
  if (v.empty() || v.front() == '\0') return false;
  if (v.find(std::string_view("\0\0", 2)) != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return c == '\0' || (c >= 0x20 && c < 0x7f && c != '"' && c != '\\');
  });
}

std::string value_text(std::string_view v) {
  if (v.empty()) return "";
  std::string out = " ";
  if (printable_strings(v)) {
    v.remove_suffix(1);
    out += '"';
    for (const char c : v) out += c == '\0' ? std::string("\", \"") : std::string(1, c);
    return out + '"';
  }
  out += '[';
  char hex[4];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", static_cast<unsigned char>(v[i]));
    out += hex;
  }
  return out + ']';
}

std::string mode_text(const struct stat& st, const Options& o) {
  char buf[64];
  if (o.sizes)
    std::snprintf(buf, sizeof buf, "%o %lld", st.st_mode & 07777,
                  static_cast<long long>(st.st_size));
  else
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
  return buf;
}

void print_or_die(const std::string& line) {
  if (const int err = write_all(STDOUT_FILENO, line + "\n"); err != 0)
    die_errno("cannot write", err);
}

void walk(int dirfd, const std::string& rel, const std::string& path, const Options& o) {
  std::vector<std::string> names = names_or_die(dirfd, path);
  if (o.sorted) std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel + "/" + n, p = path + "/" + n;
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      die_errno("cannot stat " + p, errno);
    if (S_ISDIR(st.st_mode)) {
      print_or_die("d " + mode_text(st, o) + " " + r);
      const Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) die_errno("cannot open " + p, errno);
      walk(sub.get(), r, p, o);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t len = ::readlinkat(dirfd, n.c_str(), target, sizeof target);
      if (len < 0) die_errno("cannot read " + p, errno);
      print_or_die("l " + r + " -> " + std::string(target, static_cast<std::size_t>(len)));
    } else {
      const Fd f(::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!f) die_errno("cannot open " + p, errno);
      const std::vector<char> v = read_all_or_die(f, p);
      print_or_die("f " + mode_text(st, o) + " " + r + value_text({v.data(), v.size()}));
    }
  }
}

int run(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string_view a = argv[i];
    if (a == "--sorted")
      o.sorted = true;
    else if (a == "--sizes")
      o.sizes = true;
    else
      break;
  }
  if (i + 1 != argc) fail("usage: tree-manifest [--sorted] [--sizes] DIR");
  const std::string dir = argv[i];
  const Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) die_errno("cannot open " + dir, errno);
  walk(root.get(), ".", dir, o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "tree-manifest: ", "out of memory");
}
