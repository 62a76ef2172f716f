// SPDX-License-Identifier: MIT
// End-to-end tests of the built program at the kernel's fixed paths.
//
// Each case builds a board from device-tree source: one of the example
// boards, or the sample board plus a snippet of the case's own.
// tools/lay-out-board lays the board out as the kernel would. The case then
// makes the hand edits that no device tree can express, such as names
// without NUL, symlinks and missing files. tools/run-on-device runs the
// program on the board. It mounts the board over /sys in a private mount
// namespace, where every directory lists its entries in the kernel's order.
// The program may run through a launcher, such as an emulator. The tests
// check standard output, standard error and the exit status byte for
// byte.
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_boards.h"
#include "e2e_support.h"

namespace {

class E2E : public ::testing::Test {
 protected:
  void SetUp() override { require_no_problem(namespace_problem()); }
};

std::string test_name(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

void expect_result(const Result& r, const std::string& out, const std::string& err, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

// Every query of every example board.
struct BoardQuery {
  const ExampleBoard* board;
  Query query;
};

std::vector<BoardQuery> board_queries() {
  std::vector<BoardQuery> all;
  for (const ExampleBoard& b : example_boards())
    for (Query& q : queries(b, program())) all.push_back({&b, std::move(q)});
  return all;
}

void PrintTo(const BoardQuery& q, std::ostream* os) {
  *os << q.board->name << ": " << q.query.title;
}

class Boards : public E2E, public ::testing::WithParamInterface<BoardQuery> {};

TEST_P(Boards, OutputErrorAndStatus) {
  const auto& [board, q] = GetParam();
  const Board b(board->source);
  ASSERT_EQ(b.error(), "");
  expect_result(b.run(q.args), q.out, q.err, q.status);
}

INSTANTIATE_TEST_SUITE_P(Queries, Boards, ::testing::ValuesIn(board_queries()),
                         [](const auto& param) {
                           return test_name(std::string(param.param.board->name) + "_" +
                                            param.param.query.title);
                         });

// What --list prints for the sample board.
const std::string kSampleList = "mac\t0x20\t6\tmac@20\nusid\t0x0\t32\tusid@0\n";
constexpr const char* kPastTheEnd =
    "/ { efuse { tail@fc { reg = <0xfc 8>; }; far@1000 { reg = <0x1000 4>; }; }; };";

// The sample board with a snippet of device-tree source added.
struct Snippet {
  const char* title;
  const char* dts;
  bool nvmem;  // false: the board has no nvmem file
  const char* key;
  std::string out, err;
  int status;
};

// clang-format off
const Snippet kSnippets[] = {
    {"node's own property named like the key", R"(/ { efuse { magic = "magic"; }; };)", true,
     "magic", "", "", 0},
    // A 4-byte reg has an offset and no length, so the image is opened and
    // nothing is read. A 7-byte reg with offset 0 reads as offset 0 and
    // length 0, so the image is not opened.
    {"reg of four bytes opens nvmem", "/ { efuse { mac@20 { reg = <0x20>; }; }; };", false,
     "mac", "", unreadable(kNvmem), 1},
    {"reg of seven bytes at offset 0 does not",
     "/ { efuse { mac@20 { reg = [00 00 00 00 00 00 06]; }; }; };", false, "mac", "", "", 0},
    {"0/0 leaves a missing nvmem alone", "/ { efuse { blank@0 { reg = <0 0>; }; }; };", false,
     "blank", "", "", 0},
    {"offset past the end", "/ { efuse { far@1000 { reg = <0x1000 4>; }; }; };", true, "far",
     "", "", 0},
    {"range runs off the end", "/ { efuse { tail@fc { reg = <0xfc 8>; }; }; };", true, "tail",
     "\0\0\0\0"_b, "", 0},
    {"efuse node missing", "/ { /delete-node/ efuse; };", true, "mac", "",
     walk_error(2, "No such file or directory"), 1},
    {"efuse node is a property", "/ { /delete-node/ efuse; }; / { efuse = \"efuse\"; };", true,
     "mac", "", walk_error(20, "Not a directory"), 1},
    {"matched child without reg", "/ { efuse { serial { }; }; };", true, "serial", "",
     unreadable(std::string(kNode) + "/serial/reg"), 1},
    {"nvmem missing", "", false, "mac", "", unreadable(kNvmem), 1},
    {"explicit name property", R"(/ { efuse { id@50 { name = "serial"; reg = <0x20 6>; }; }; };)",
     true, "serial", kMac, "", 0},
    // mac@30 hashes below mac@20, so the kernel lists it first.
    {"first listed duplicate wins", "/ { efuse { mac@30 { reg = <0x00 0x06>; }; }; };", true,
     "mac", kUsid.substr(0, 6), "", 0},
    {"first match ends the walk even when empty", "/ { efuse { mac@30 { reg = <0 0>; }; }; };",
     true, "mac", "", "", 0},
    // far@1000 and tail@fc hash below mac@20.
    {"list says where the image ends", kPastTheEnd, true, "--list",
     "far\t0x1000\t4\tfar@1000\tthe image ends at 0x100, before the field starts\n"
     "tail\t0xfc\t8\ttail@fc\tthe image ends at 0x100, before the field ends\n" + kSampleList,
     "", 0},
    {"list without nvmem says nothing of it", kPastTheEnd, false, "--list",
     "far\t0x1000\t4\tfar@1000\ntail\t0xfc\t8\ttail@fc\n" + kSampleList, "", 0},
    {"list of a missing efuse node", "/ { /delete-node/ efuse; };", true, "--list", "",
     walk_error(2, "No such file or directory"), 1},
};
// clang-format on

void PrintTo(const Snippet& c, std::ostream* os) { *os << c.title; }

class Snippets : public E2E, public ::testing::WithParamInterface<Snippet> {};

TEST_P(Snippets, OutputErrorAndStatus) {
  const Snippet& c = GetParam();
  const Board b(kSample, c.dts);
  ASSERT_EQ(b.error(), "");
  if (!c.nvmem) b.dev().remove("dev/nvmem");
  expect_result(b.run({c.key}), c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(Sample, Snippets, ::testing::ValuesIn(kSnippets),
                         [](const auto& param) { return test_name(param.param.title); });

using Edit = std::function<void(const TmpTree&)>;

// A field made by hand, for a case that no device tree can express.
void field(const TmpTree& d, const std::string& child, std::string_view name, std::uint32_t offset,
           std::uint32_t length) {
  d.file("dev/base/efuse/" + child + "/name", name);
  d.file("dev/base/efuse/" + child + "/reg", reg(offset, length));
}

void chmod(const TmpTree& d, const std::string& rel, std::filesystem::perms p) {
  std::filesystem::permissions(d.path(rel), p);
}

// The sample board, with a hand edit made to its laid-out tree.
struct HandEdit {
  const char* title;
  Edit edit;
  const char* key;
  std::string out, err;
  int status;
};

const HandEdit kHandEdits[] = {
    {"name with newline does not match",
     [](const TmpTree& d) { d.file("dev/base/efuse/mac@20/name", "mac\n"); }, "mac", "", "", 0},
    {"name without NUL matches",
     [](const TmpTree& d) { d.file("dev/base/efuse/mac@20/name", "mac"); }, "mac", kMac, "", 0},
    {"child without name", [](const TmpTree& d) { d.dir("dev/base/efuse/bare@40"); }, "nothing", "",
     unreadable(std::string(kNode) + "/bare@40/name"), 1},
    // bare@50 hashes below bare@40, so the kernel would list it first.
    {"first listed child without name stops the walk",
     [](const TmpTree& d) {
       d.dir("dev/base/efuse/bare@40");
       d.dir("dev/base/efuse/bare@50");
     },
     "nothing", "", unreadable(std::string(kNode) + "/bare@50/name"), 1},
    {"symlinked child is a field",
     [](const TmpTree& d) {
       field(d, "mac@20/inner", "serial\0"_b, 0x20, 3);
       d.link("dev/base/efuse/serial", "mac@20/inner");
     },
     "serial", kMac.substr(0, 3), "", 0},
    // A query of an absent key walks every child. If the walk did not skip
    // a dangling link, it would read the link and fail.
    {"dangling link is skipped", [](const TmpTree& d) { d.link("dev/base/efuse/aaa", "missing"); },
     "absent", "", "", 0},
    {"link loop ends the walk", [](const TmpTree& d) { d.link("dev/base/efuse/loop", "loop"); },
     "nothing", "", walk_error(40, "Too many levels of symbolic links"), 1},
    {"the whole tree missing", [](const TmpTree& d) { d.remove("dev/base"); }, "mac", "",
     walk_error(2, "No such file or directory"), 1},
    // A read that fails after the open is a failure, not a short field.
    {"name is a directory",
     [](const TmpTree& d) {
       d.remove("dev/base/efuse/mac@20/name");
       d.dir("dev/base/efuse/mac@20/name");
     },
     "mac", "", unreadable(std::string(kNode) + "/mac@20/name"), 1},
    {"nvmem is a directory",
     [](const TmpTree& d) {
       d.remove("dev/nvmem");
       d.dir("dev/nvmem");
     },
     "mac", "", unreadable(kNvmem), 1},
    // mac@20 and usid@0 hash below bare@40, so they are listed before the
    // walk stops.
    {"list stops where a query would", [](const TmpTree& d) { d.dir("dev/base/efuse/bare@40"); },
     "--list", kSampleList, unreadable(std::string(kNode) + "/bare@40/name"), 1},
    {"list escapes what would break its line",
     [](const TmpTree& d) { d.file("dev/base/efuse/mac@20/name", "tab\there\\\n\xff\0"_b); },
     "--list", "tab\\there\\\\\\n\\377\t0x20\t6\tmac@20\nusid\t0x0\t32\tusid@0\n", "", 0},
    // The program's own memory at 0x20 is not mapped, so the read fails
    // with EIO.
    {"nvmem read fails",
     [](const TmpTree& d) {
       d.remove("dev/nvmem");
       d.link("dev/nvmem", "/proc/self/mem");
     },
     "mac", "", unreadable(kNvmem), 1},
};

void PrintTo(const HandEdit& c, std::ostream* os) { *os << c.title; }

class HandEdits : public E2E, public ::testing::WithParamInterface<HandEdit> {};

TEST_P(HandEdits, OutputErrorAndStatus) {
  const HandEdit& c = GetParam();
  const Board b;
  ASSERT_EQ(b.error(), "");
  c.edit(b.dev());
  expect_result(b.run({c.key}), c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(Sample, HandEdits, ::testing::ValuesIn(kHandEdits),
                         [](const auto& param) { return test_name(param.param.title); });

void root_only_reg(const TmpTree& d) {
  chmod(d, "dev/base/efuse/mac@20/reg", std::filesystem::perms::owner_read);
}

void root_only_bits(const TmpTree& d) {
  d.file("dev/base/efuse/mac@20/bits", reg(0, 4));
  chmod(d, "dev/base/efuse/mac@20/bits", std::filesystem::perms::owner_read);
}

// What a user without root sees on a board whose files only root may read.
const HandEdit kPermissions[] = {
    {"unreadable efuse node",
     [](const TmpTree& d) { chmod(d, "dev/base/efuse", std::filesystem::perms::owner_all); }, "mac",
     "", walk_error(13, "Permission denied"), 1},
    {"unreadable name",
     [](const TmpTree& d) { chmod(d, "dev/base/efuse/usid@0/name", std::filesystem::perms::none); },
     "absent", "", unreadable(std::string(kNode) + "/usid@0/name"), 1},
    {"root-only nvmem",
     [](const TmpTree& d) { chmod(d, "dev/nvmem", std::filesystem::perms::owner_read); }, "mac", "",
     unreadable(kNvmem), 1},
    {"unreadable efuse node, listed",
     [](const TmpTree& d) { chmod(d, "dev/base/efuse", std::filesystem::perms::owner_all); },
     "--list", "", walk_error(13, "Permission denied"), 1},
    // The list never opens the image, so a user lists what only root reads.
    {"root-only nvmem, listed",
     [](const TmpTree& d) { chmod(d, "dev/nvmem", std::filesystem::perms::owner_read); }, "--list",
     kSampleList, "", 0},
    // A query of a field whose reg only root may read fails. The list
    // notes that and goes on.
    {"root-only reg", root_only_reg, "mac", "", unreadable(std::string(kNode) + "/mac@20/reg"), 1},
    {"root-only reg, listed", root_only_reg, "--list",
     "mac\t-\t-\tmac@20\treg cannot be read: a query fails\nusid\t0x0\t32\tusid@0\n", "", 0},
    // A query never reads bits.
    {"root-only bits", root_only_bits, "mac", kMac, "", 0},
    {"root-only bits, listed", root_only_bits, "--list",
     "mac\t0x20\t6\tmac@20\tbits cannot be read\nusid\t0x0\t32\tusid@0\n", "", 0},
};

class Permissions : public E2E, public ::testing::WithParamInterface<HandEdit> {};

TEST_P(Permissions, AsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  const HandEdit& c = GetParam();
  const Board b;
  ASSERT_EQ(b.error(), "");
  c.edit(b.dev());
  // Copy the program to a place the other user can reach, because the
  // build tree may lie below a directory that only root can enter.
  const TmpTree bin;
  namespace fs = std::filesystem;
  fs::permissions(bin.root(), fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::others_read);
  fs::copy_file(program(), bin.path("efuse-get"));
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--"};
  for (std::string& w : words(setting("EFUSE_GET_LAUNCHER"))) argv.push_back(std::move(w));
  argv.insert(argv.end(), {bin.path("efuse-get"), c.key});
  expect_result(b.run_raw(argv), c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(Sample, Permissions, ::testing::ValuesIn(kPermissions),
                         [](const auto& param) { return test_name(param.param.title); });

// The usage text's examples are what the sample board really prints.
TEST_F(E2E, SampleBoardMatchesTheUsageExamples) {
  const Board b;
  ASSERT_EQ(b.error(), "");
  const std::string text = b.run({}).err;
  for (const char* key : {"usid", "mac"}) {
    SCOPED_TRACE(key);
    const Result r = b.run({key});
    ASSERT_EQ(r.status, 0) << r.err;
    b.dev().file("out", r.out);
    const Result hex = spawn({"hexdump", "-C"}, {}, b.dev().path("out"));
    ASSERT_EQ(hex.status, 0) << hex.err;
    const std::string shown = std::string("  output:\n") + hex.out;
    EXPECT_NE(text.find(program() + " " + key + " | hexdump -C\n" + shown), std::string::npos)
        << hex.out;
  }
}

TEST_F(E2E, FailedWriteIsAFailure) {
  const Board b;
  ASSERT_EQ(b.error(), "");
  const Output full = {"/dev/full"};
  const std::string no_space = "Unable to write to standard output: No space left on device\n";
  expect_result(b.run({"usid"}, full), "", no_space, 1);
  expect_result(b.run({"--version"}, full), "", no_space, 1);
  expect_result(b.run({"--help"}, full), "", no_space, 1);
  expect_result(b.run({"serial"}, full), "", "", 0);  // nothing to write, so nothing fails
}

// A length of 2^32 - 1 must not set the size of the first buffer. The test
// measures the program's own peak RSS. A query of 4 MiB shows that the
// measurement sees the program grow. The huge length over a 256-byte image
// must not grow it by more than 1 MiB. Pages that are never touched would
// not show in the peak RSS, so the query also runs with its address space
// limited to 1 GiB, where a 4 GiB buffer cannot even be reserved.
TEST_F(E2E, HugeLengthDoesNotRaisePeakMemory) {
  const Board b(
      kSample,
      "/ { efuse { all@20 { reg = <0x20 0xffffffff>; }; big@0 { reg = <0 0x400000>; }; }; };");
  ASSERT_EQ(b.error(), "");
  const Result small = b.run_measured({"mac"});
  const Result huge = b.run_measured({"all"});
  const std::string tail = kMac + std::string(256 - 0x26, '\0');
  expect_result(huge, tail, "", 0);
  EXPECT_LE(huge.maxrss_kib, small.maxrss_kib + 1024);
  const bool sanitized = !setting("EFUSE_GET_SANITIZED").empty();
  if (!sanitized) {
    std::vector<std::string> argv = {"prlimit", "--as=" + std::to_string(1 << 30), "--"};
    for (std::string& w : program_argv()) argv.push_back(std::move(w));
    argv.push_back("all");
    expect_result(b.run_raw(argv), tail, "", 0);
  }
  b.dev().file("dev/nvmem", std::string(4 << 20, 'x'));
  const Result big = b.run_measured({"big"});
  EXPECT_EQ(big.out.size(), std::size_t{4} << 20);
  EXPECT_GE(big.maxrss_kib, small.maxrss_kib + 3 * 1024) << "the measurement misses a 4 MiB value";
  if (sanitized)
    GTEST_SKIP() << "no address-space limit: a sanitizer reserves more than any limit would leave";
}

// A megabyte arrives whole through a pipe, and also through a non-blocking
// pipe that is full most of the time. When the reader goes away, SIGPIPE
// ends the program as it ends cat. When SIGPIPE is ignored, the write
// fails instead.
TEST_F(E2E, MegabyteFieldThroughPipes) {
  const Board b(kSample, "/ { efuse { big@0 { reg = <0 0x100000>; }; }; };");
  ASSERT_EQ(b.error(), "");
  std::string image(1 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i ^ (i >> 9));
  b.dev().file("dev/nvmem", image);
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    Output pipe;
    pipe.nonblocking = nonblocking;
    const Result r = b.run({"big"}, pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), image.size());
    EXPECT_TRUE(r.out == image);
  }
  Output gone;
  gone.reader_gone = true;
  expect_result(b.run({"big"}, gone), "", "", 128 + SIGPIPE);
  gone.ignore_sigpipe = true;
  expect_result(b.run({"big"}, gone), "", "Unable to write to standard output: Broken pipe\n", 1);
}

TEST_F(E2E, NoArgumentVectorAtAll) {
  if (!native()) GTEST_SKIP() << "a launcher always passes the program's name";
  const Board b;
  ASSERT_EQ(b.error(), "");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  expect_result(b.run_raw({self, "--exec-without-argv", program()}), "", usage("efuse-get"), 1);
}

TEST_F(E2E, OutOfMemoryIsOneLineAndStatusOne) {
  if (!native() || !setting("EFUSE_GET_SANITIZED").empty())
    GTEST_SKIP() << "an address-space limit would stop the launcher or sanitizer first";
  const Board b(kSample, "/ { efuse { big@0 { reg = <0 0x6000000>; }; }; };");
  ASSERT_EQ(b.error(), "");
  b.dev().file("dev/nvmem", std::string(96 << 20, 'x'));
  expect_result(b.run_raw({"prlimit", "--as=" + std::to_string(64 << 20), "--", program(), "big"}),
                "", "Out of memory\n", 1);
}

}  // namespace
