// dtb-to-sysfs: lay out a compiled device tree as the kernel shows it under
// /sys/firmware/devicetree/base, so a board can be tried without the board.
//
// The kernel's rules, which this follows:
//   - every node is a directory named by its full name, unit address and all;
//     the root node is DIR itself;
//   - every property is a file (mode 0444, 0400 for "security-*") holding its
//     raw bytes, empty for an empty property;
//   - a node without a `name` property gets one: its name up to the last '@',
//     then a NUL;
//   - a name that is already taken in a directory (a child named like a
//     property) gets "#1", "#2", ... appended; a node's properties come
//     before its children.
#include <dirent.h>
#include <fcntl.h>
#include <libfdt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUsage = "usage: dtb-to-sysfs DTB DIR";

// Every byte, through short writes and EINTR; false once a write fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_line(std::string line) {
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

[[noreturn]] void die(std::string_view line) {
  write_line("dtb-to-sysfs: " + std::string(line));
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<char> read_all(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) die_errno("cannot read " + path);
  std::vector<char> buf;
  for (;;) {
    const std::size_t have = buf.size();
    buf.resize(have + 65536);
    const ssize_t n = ::read(fd.get(), buf.data() + have, 65536);
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    if (n < 0) die_errno("cannot read " + path);
    buf.resize(have + static_cast<std::size_t>(n));
    if (n == 0) return buf;
  }
}

void check_blob(const std::vector<char>& blob, const std::string& path) {
  if (blob.size() < sizeof(fdt_header) || fdt_magic(blob.data()) != FDT_MAGIC)
    die(path + ": not a device tree blob");
  if (fdt_totalsize(blob.data()) > blob.size())
    die(path + ": truncated: " + std::to_string(blob.size()) + " of " +
        std::to_string(fdt_totalsize(blob.data())) + " bytes");
  if (const int err = fdt_check_full(blob.data(), blob.size()); err != 0)
    die(path + ": not a valid device tree blob: " + fdt_strerror(err));
}

// The kernel's answer to a name already taken: "<name>#1", "<name>#2", ...
std::string free_name(int dirfd, std::string_view name) {
  std::string candidate(name);
  struct stat st;
  for (int i = 1; ::fstatat(dirfd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++i)
    candidate = std::string(name) + "#" + std::to_string(i);
  return candidate;
}

void write_property(int dirfd, const std::string& dir, std::string_view name,
                    std::span<const char> value) {
  const std::string file = free_name(dirfd, name);
  const mode_t mode = name.starts_with("security-") ? 0400 : 0444;
  Fd fd(::openat(dirfd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) die_errno("cannot create " + dir + "/" + file);
  if (!write_all(fd.get(), {value.data(), value.size()}))
    die_errno("cannot write " + dir + "/" + file);
}

// What the kernel makes up for a node without `name`: up to the last '@'.
std::string implied_name(std::string_view node_name) {
  std::string n(node_name.substr(0, node_name.rfind('@')));
  n.push_back('\0');
  return n;
}

void lay_out_node(const void* fdt, int node, int dirfd, const std::string& dir) {
  bool has_name = false;
  int prop;
  fdt_for_each_property_offset(prop, fdt, node) {
    const char* name;
    int len;
    const char* value = static_cast<const char*>(fdt_getprop_by_offset(fdt, prop, &name, &len));
    if (!value) die(dir + ": " + fdt_strerror(len));
    has_name = has_name || std::strcmp(name, "name") == 0;
    write_property(dirfd, dir, name, {value, static_cast<std::size_t>(len)});
  }
  if (!has_name) {
    const std::string n = implied_name(fdt_get_name(fdt, node, nullptr));
    write_property(dirfd, dir, "name", n);
  }

  int child;
  fdt_for_each_subnode(child, fdt, node) {
    const std::string sub = free_name(dirfd, fdt_get_name(fdt, child, nullptr));
    const std::string path = dir + "/" + sub;
    if (::mkdirat(dirfd, sub.c_str(), 0755) != 0) die_errno("cannot create " + path);
    Fd subfd(::openat(dirfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (subfd.get() < 0) die_errno("cannot open " + path);
    lay_out_node(fdt, child, subfd.get(), path);
  }
}

bool is_empty(int dirfd) {
  DIR* d = ::fdopendir(::dup(dirfd));
  if (!d) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  return empty;
}

// DIR may be new or empty: leftovers would turn names into "name#1".
Fd open_empty_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die_errno("cannot create " + dir);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) die_errno("cannot open " + dir);
  if (!is_empty(fd.get())) die(dir + ": not empty");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    write_line(std::string(kUsage));
    return 1;
  }
  const std::string dtb = argv[1], dir = argv[2];
  const std::vector<char> blob = read_all(dtb);
  check_blob(blob, dtb);
  const Fd root = open_empty_dir(dir);
  lay_out_node(blob.data(), 0, root.get(), dir);
  return 0;
}
