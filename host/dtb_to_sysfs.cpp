// SPDX-License-Identifier: MIT
// dtb-to-sysfs: lays out a compiled device tree as the kernel shows it
// under /sys/firmware/devicetree/base, so that a board's tree can be tried
// without the board. layout.cpp holds the kernel's rules. Users bring blobs
// from anywhere, so whatever the bytes, the tool either lays out the tree
// or prints one line and exits with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "tree.h"

namespace {

constexpr std::string_view kUsage = "usage: dtb-to-sysfs DTB DIR [NAME] | --check DTB [NAME]";

// The largest device tree the arm64 kernel accepts (MAX_FDT_SIZE in
// arch/arm64/include/asm/boot.h). No board can have a larger one.
constexpr std::size_t kMaxBlob = std::size_t{2} << 20;

// Reads the blob at `path`, which messages call `what`. The open does not
// block, so a FIFO that nobody writes to reads as empty instead of hanging.
// The read itself then blocks as usual. It stops one byte past the limit,
// so that even /dev/zero ends.
std::vector<char> read_blob(const std::string& path, const std::string& what) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) die_errno("cannot read " + what, errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
    die_errno("cannot read " + what, errno);
  std::vector<char> blob = read_up_to_or_die(fd, kMaxBlob + 1, what);
  if (blob.size() > kMaxBlob)
    die(what + ": more than 2 MiB, the largest device tree the arm64 kernel takes");
  return blob;
}

// The kernel warns when it leaves nodes out. This tool warns too, once for
// each kind of node it leaves out.
void warn(std::string_view line) {
  write_all(STDERR_FILENO, "dtb-to-sysfs: warning: " + std::string(line) + "\n");
}

int run(int argc, char** argv) {
  // --check runs the layout's checks on the blob and makes nothing. A
  // message names the blob NAME, as the user gave it, and so does a
  // message of the layout itself. A blob that passes prints nothing.
  if (argc >= 3 && argc <= 4 && std::string_view(argv[1]) == "--check") {
    const std::string what = argc == 4 ? argv[3] : argv[2];
    check_blob_layout(read_blob(argv[2], what), what);
    return 0;
  }
  if (argc < 3 || argc > 4) fail(kUsage);
  const std::string dtb = argv[1], dir = argv[2], what = argc == 4 ? argv[3] : dtb;
  const LeftOut left_out = lay_out_blob(read_blob(dtb, what), what, dir);
  if (left_out.deep_nodes)
    warn("nodes more than 62 levels below the root left out, as the kernel leaves them out");
  if (left_out.names)
    warn(std::to_string(left_out.names) +
         " properties or nodes left out, as the kernel leaves them out: their name was taken, "
         "and so were the 16 renames it tries");
  if (left_out.after_children)
    warn(std::to_string(left_out.after_children) +
         " properties after a child node left out, as the kernel leaves them out");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "dtb-to-sysfs: ", "out of memory");
}
