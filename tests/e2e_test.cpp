// End-to-end tests of the built program at the kernel's fixed paths.
//
// Each case builds a board from device-tree source (one of the example
// boards, plus a snippet of the case's own), lays it out as the kernel would
// with tools/lay-out-board, makes the hand edits no device tree can express
// (names without NUL, symlinks, missing files), and runs the program on it
// with tools/run-on-device, which mounts it over /sys in a private mount
// namespace, possibly through a launcher such as an emulator. Standard
// output, standard error and the exit status are checked byte for byte.
//
// The build fixes what to run; these variables override it, to run the
// cases against another build:
//   EFUSE_GET           the program under test
//   EFUSE_GET_LAUNCHER  words to put before it (empty when native)
//   EFUSE_GET_SANITIZED non-empty when it was built with sanitizers
//   RUN_ON_DEVICE       tools/run-on-device
//   LAY_OUT_BOARD       tools/lay-out-board
//   DTB_TO_SYSFS        the layout program lay-out-board runs
//   EXAMPLES            examples/, the boards and their images
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tmp_tree.h"

namespace {

std::string env(const char* name) {
  const struct {
    const char* name;
    const char* built_in;
  } settings[] = {
      {"EFUSE_GET", E2E_EFUSE_GET},
      {"EFUSE_GET_LAUNCHER", E2E_LAUNCHER},
      {"EFUSE_GET_SANITIZED", E2E_SANITIZED},
      {"RUN_ON_DEVICE", E2E_RUN_ON_DEVICE},
      {"LAY_OUT_BOARD", E2E_LAY_OUT_BOARD},
      {"DTB_TO_SYSFS", E2E_DTB_TO_SYSFS},
      {"EXAMPLES", E2E_EXAMPLES},
  };
  if (const char* v = std::getenv(name)) return v;
  for (const auto& s : settings)
    if (std::string_view(name) == s.name) return s.built_in;
  return "";
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

struct Result {
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal
  long maxrss_kib = 0;
};

// Runs argv with stdin from `in_file` (or /dev/null), stdout to a pipe or to
// `out_file`, stderr to a pipe; collects both pipes and the peak RSS.
Result spawn(const std::vector<std::string>& argv, const std::string& out_file = "",
             const std::string& in_file = "/dev/null") {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_file.c_str(), O_RDONLY);
    const int o = out_file.empty() ? out[1] : open(out_file.c_str(), O_WRONLY);
    if (in < 0 || o < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&r.out, &r.err};
  for (int open_fds = 2; open_fds > 0;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

const std::string& program() {
  static const std::string p = env("EFUSE_GET");
  return p;
}

bool native() { return words(env("EFUSE_GET_LAUNCHER")).empty(); }

// The usage text, as the program must print it when invoked as `prog`.
std::string usage(const std::string& prog) {
  return "Utility to get raw efuse key value.\n\nUsage: " + prog + " <key>\n\n  example 1:\n" +
         prog +
         " usid | hexdump -C\n  output:\n"
         "00000000  6b 34 31 37 5f 5f 31 31  30 38 32 32 30 33 72 61  |k417__11082203ra|\n"
         "00000010  31 32 32 30 34 37 31 32  38 39 33 64 00 00 00 00  |12204712893d....|\n"
         "00000020\n\n  example 2:\n" +
         prog +
         " mac | hexdump -C\n  output:\n"
         "00000000  02 1c 4d 93 e6 71                                 |..M..q|\n"
         "00000006\n";
}

constexpr const char* kNode = "/sys/firmware/devicetree/base/efuse";
constexpr const char* kNvmem = "/sys/devices/platform/efuse/efuse0/nvmem";
const std::string kUsid = "k417__11082203ra12204712893d\0\0\0\0"_b;
const std::string kMac = "\x02\x1c\x4d\x93\xe6\x71"_b;

std::string unreadable(const std::string& path) { return "Unable to read file " + path + "\n"; }

std::string walk_error(int code, const char* text) {
  return std::string("Error when iterate ") + kNode + ": error code:" + std::to_string(code) +
         " error message: " + text + "\n";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Why the cases cannot run here, or empty when they can.
const std::string& namespace_problem() {
  static const std::string problem = [] {
    for (const char* v :
         {"EFUSE_GET", "RUN_ON_DEVICE", "LAY_OUT_BOARD", "DTB_TO_SYSFS", "EXAMPLES"})
      if (env(v).empty()) return std::string(v) + " is not set";
    TmpTree t;
    t.dir("dev");
    const Result r = spawn({env("RUN_ON_DEVICE"), t.path("dev"), "true"});
    return r.status == 0 ? std::string() : "no private mount namespace: " + r.err;
  }();
  return problem;
}

// Example boards: device-tree source and eFuse image under examples/.
struct Source {
  const char* dts;
  const char* image;
};
constexpr Source kSample = {"sample.dts", "sample.img"};
constexpr Source kBoardA = {"boards/board-a.dts", "boards/board-a.img"};
constexpr Source kBoardB = {"boards/board-b.dts", "boards/board-b.img"};

// A board laid out in a temporary directory: dev/base is its device tree,
// dev/nvmem its image, both open to edits before it runs.
class Board {
 public:
  explicit Board(const Source& src = kSample, std::string_view dts_snippet = "") {
    const std::string examples = env("EXAMPLES") + "/";
    t_.file("board.dts", slurp(examples + src.dts) + std::string(dts_snippet));
    const Result r =
        spawn({env("LAY_OUT_BOARD"), t_.path("board.dts"), examples + src.image, t_.path("dev")});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const TmpTree& dev() const { return t_; }  // paths below "dev/"

  Result run(const std::vector<std::string>& args, const std::string& out_file = "") const {
    std::vector<std::string> argv = words(env("EFUSE_GET_LAUNCHER"));
    argv.push_back(program());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_raw(argv, out_file);
  }
  Result run_raw(const std::vector<std::string>& command, const std::string& out_file = "") const {
    std::vector<std::string> argv = {env("RUN_ON_DEVICE"), t_.path("dev")};
    argv.insert(argv.end(), command.begin(), command.end());
    return spawn(argv, out_file);
  }

 private:
  TmpTree t_;
};

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (namespace_problem().empty()) return;
    if (env("CI") == "true") FAIL() << namespace_problem();
    GTEST_SKIP() << namespace_problem();
  }
};

using Edit = std::function<void(const TmpTree&)>;

// A field made by hand, for what no device tree can say.
void field(const TmpTree& d, const std::string& child, std::string_view name, std::uint32_t offset,
           std::uint32_t length) {
  d.file("dev/base/efuse/" + child + "/name", name);
  d.file("dev/base/efuse/" + child + "/reg", reg(offset, length));
}

struct Case {
  const char* title;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  const char* dts = "";  // appended to the board's source
  Edit edit = nullptr;   // made on the laid-out board
  Source board = kSample;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

const std::string kUsageMark = "<usage>";

// One case a line reads better than one field a line.
// clang-format off
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"no argument", {}, "", kUsageMark, 1},
      {"two arguments", {"usid", "mac"}, "", kUsageMark, 1},
      {"empty key", {""}, "", "Empty keyname in argument\n", 1},
      {"usid", {"usid"}, kUsid, "", 0},
      {"mac", {"mac"}, kMac, "", 0},
      {"key absent", {"serial"}, "", "", 0},
      {"case differs", {"MAC"}, "", "", 0},
      {"unit address is not the key", {"mac@20"}, "", "", 0},
      {"node's own name is not a field", {"efuse"}, "", "", 0},
      {"node's own property named like the key", {"magic"}, "", "", 0,
       R"(/ { efuse { magic = "magic"; }; };)"},
      {"reg of four bytes reads length 0", {"mac"}, "", "", 0,
       "/ { efuse { mac@20 { reg = <0x20>; }; }; };"},
      {"reg of four bytes still opens nvmem", {"mac"}, "", unreadable(kNvmem), 1,
       "/ { efuse { mac@20 { reg = <0x20>; }; }; };",
       [](const TmpTree& d) { d.remove("dev/nvmem"); }},
      {"0/0 leaves a missing nvmem alone", {"blank"}, "", "", 0,
       "/ { efuse { blank@0 { reg = <0 0>; }; }; };",
       [](const TmpTree& d) { d.remove("dev/nvmem"); }},
      {"offset past the end", {"far"}, "", "", 0,
       "/ { efuse { far@1000 { reg = <0x1000 4>; }; }; };"},
      {"range runs off the end", {"tail"}, "\0\0\0\0"_b, "", 0,
       "/ { efuse { tail@fc { reg = <0xfc 8>; }; }; };"},
      {"efuse node missing", {"mac"}, "", walk_error(2, "No such file or directory"), 1,
       "/ { /delete-node/ efuse; };"},
      {"efuse node is a property", {"mac"}, "", walk_error(20, "Not a directory"), 1,
       "/ { /delete-node/ efuse; }; / { efuse = \"efuse\"; };"},
      {"matched child without reg", {"serial"}, "",
       unreadable(std::string(kNode) + "/serial/reg"), 1, "/ { efuse { serial { }; }; };"},
      {"nvmem missing", {"mac"}, "", unreadable(kNvmem), 1, "",
       [](const TmpTree& d) { d.remove("dev/nvmem"); }},

      // What no device tree can express.
      {"name with newline does not match", {"mac"}, "", "", 0, "",
       [](const TmpTree& d) { d.file("dev/base/efuse/mac@20/name", "mac\n"); }},
      {"name without NUL matches", {"mac"}, kMac, "", 0, "",
       [](const TmpTree& d) { d.file("dev/base/efuse/mac@20/name", "mac"); }},
      {"child without name", {"nothing"}, "", unreadable(std::string(kNode) + "/bare@40/name"),
       1, "", [](const TmpTree& d) { d.dir("dev/base/efuse/bare@40"); }},
      {"symlinked child is a field", {"serial"}, kMac.substr(0, 3), "", 0, "",
       [](const TmpTree& d) {
         field(d, "mac@20/inner", "serial\0"_b, 0x20, 3);
         d.link("dev/base/efuse/serial", "mac@20/inner");
       }},
      {"dangling link is skipped", {"mac"}, kMac, "", 0, "",
       [](const TmpTree& d) { d.link("dev/base/efuse/aaa", "missing"); }},
      {"link loop ends the walk", {"nothing"}, "",
       walk_error(40, "Too many levels of symbolic links"), 1, "",
       [](const TmpTree& d) { d.link("dev/base/efuse/loop", "loop"); }},
      {"the whole tree missing", {"mac"}, "", walk_error(2, "No such file or directory"), 1, "",
       [](const TmpTree& d) { d.remove("dev/base"); }},

      // Boards whose cells are written as SoC device trees write them.
      {"board A cpu-id@7", {"cpu-id"},
       "\x4f\x3a\x9c\x21\x07\xd2\x55\x18\xa0\x61\x30\x8e\x1b\xf4\x72\xc9"_b, "", 0, "", nullptr,
       kBoardA},
      {"board A mac-address@90", {"mac-address"}, "\x5a\x01\xc3\x7d\x00\x3e"_b, "", 0, "",
       nullptr, kBoardA},
      {"board A cpu-version@1c", {"cpu-version"}, "\x10", "", 0, "", nullptr, kBoardA},
      {"board A cpu-code@2", {"cpu-code"}, "\x35\x68", "", 0, "", nullptr, kBoardA},
      {"board A unit address is not the key", {"cpu-id@7"}, "", "", 0, "", nullptr, kBoardA},
      {"board A no prefix match", {"cpu"}, "", "", 0, "", nullptr, kBoardA},
      {"board A node property", {"status"}, "", "", 0, "", nullptr, kBoardA},
      {"board B chipid@0", {"chipid"},
       "\x82\x00\x4c\x14\x00\x00\x81\x08\x02\x17\x30\x59\x2a\x6d\x0e\x11"_b, "", 0, "",
       nullptr, kBoardB},
      {"board B thermal-calib@14", {"thermal-calib"}, "\x7b\x08\xb0\x07\x92\x07\x00\x00"_b, "",
       0, "", nullptr, kBoardB},
      {"board B child without reg", {"board-info"}, "",
       unreadable(std::string(kNode) + "/board-info/reg"), 1, "", nullptr, kBoardB},
  };
  return c;
}
// clang-format on

class Table : public E2E, public ::testing::WithParamInterface<Case> {};

TEST_P(Table, OutputErrorAndStatus) {
  const Case& c = GetParam();
  Board b(c.board, c.dts);
  if (c.edit) c.edit(b.dev());
  const Result r = b.run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err == kUsageMark ? usage(program()) : c.err);
  EXPECT_EQ(r.status, c.status);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string n;
  for (const char* p = info.param.title; *p; ++p)
    n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, Table, ::testing::ValuesIn(cases()), case_name);

// Which of two same-named fields the kernel lists first is its business;
// the program must give exactly one of them.
TEST_F(E2E, DuplicateNamesGiveOneFieldNotBoth) {
  Board sample(kSample, "/ { efuse { mac@30 { reg = <0x00 0x06>; }; }; };");
  Result r = sample.run({"mac"});
  EXPECT_TRUE(r.out == kMac || r.out == kUsid.substr(0, 6)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  Board b(kBoardB);  // speedbin@1c and speedbin@1e
  r = b.run({"speedbin"});
  EXPECT_TRUE(r.out == "\x01\x00"_b || r.out == "\x02\x00"_b) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The usage text's examples are what the sample board really prints.
TEST_F(E2E, SampleBoardMatchesTheUsageExamples) {
  Board b;
  const std::string text = b.run({}).err;
  for (const char* key : {"usid", "mac"}) {
    SCOPED_TRACE(key);
    const Result r = b.run({key});
    ASSERT_EQ(r.status, 0) << r.err;
    b.dev().file("out", r.out);
    const Result hex = spawn({"hexdump", "-C"}, "", b.dev().path("out"));
    ASSERT_EQ(hex.status, 0) << hex.err;
    const std::string shown = std::string("  output:\n") + hex.out;
    EXPECT_NE(text.find(program() + " " + key + " | hexdump -C\n" + shown), std::string::npos)
        << hex.out;
  }
}

TEST_F(E2E, FailedWriteIsAFailure) {
  Board b;
  Result r = b.run({"usid"}, "/dev/full");
  EXPECT_EQ(r.err, "Unable to write to standard output: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  r = b.run({"serial"}, "/dev/full");  // nothing to write: nothing fails
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(E2E, HugeLengthDoesNotRaisePeakMemory) {
  Board b(kSample, "/ { efuse { all@20 { reg = <0x20 0xffffffff>; }; }; };");
  const Result small = b.run({"mac"});
  const Result huge = b.run({"all"});
  EXPECT_EQ(huge.out, kMac + std::string(256 - 0x26, '\0'));
  EXPECT_EQ(huge.status, 0) << huge.err;
  EXPECT_LE(huge.maxrss_kib, small.maxrss_kib + 1024);
}

TEST_F(E2E, MegabyteFieldArrivesWhole) {
  Board b(kSample, "/ { efuse { big@0 { reg = <0 0x100000>; }; }; };");
  std::string image(1 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i ^ (i >> 9));
  b.dev().file("dev/nvmem", image);
  const Result r = b.run({"big"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), image.size());
  EXPECT_TRUE(r.out == image);
}

TEST_F(E2E, NoArgumentVectorAtAll) {
  if (!native()) GTEST_SKIP() << "a launcher always passes the program's name";
  Board b;
  const Result r = b.run_raw({self_exe(), "--exec-without-argv", program()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage("efuse-get"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(E2E, OutOfMemoryIsOneLineAndStatusOne) {
  if (!native() || !env("EFUSE_GET_SANITIZED").empty())
    GTEST_SKIP() << "an address-space limit would stop the launcher or sanitizer first";
  Board b(kSample, "/ { efuse { big@0 { reg = <0 0x6000000>; }; }; };");
  b.dev().file("dev/nvmem", std::string(96 << 20, 'x'));
  const Result r =
      b.run_raw({"prlimit", "--as=" + std::to_string(64 << 20), "--", program(), "big"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Out of memory\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Helper mode: exec a program with an empty argument vector, which no
  // shell can do.
  if (argc >= 3 && std::string(argv[1]) == "--exec-without-argv") {
    char* none[] = {nullptr};
    execve(argv[2], none, environ);
    return 127;
  }
  // lay-out-board finds the layout program through the environment.
  setenv("DTB_TO_SYSFS", env("DTB_TO_SYSFS").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
