// End-to-end tests of the built program at the kernel's fixed paths.
//
// Each case stages a board (the sample device plus the case's own edits)
// with tools/run-on-device, which mounts it over /sys in a private mount
// namespace, and runs the program there, possibly through a launcher such
// as an emulator. Standard output, standard error and the exit status are
// checked byte for byte.
//
// The build fixes what to run; these variables override it, to run the
// cases against another build:
//   EFUSE_GET           the program under test
//   EFUSE_GET_LAUNCHER  words to put before it (empty when native)
//   EFUSE_GET_SANITIZED non-empty when it was built with sanitizers
//   RUN_ON_DEVICE       tools/run-on-device
//   MAKE_SAMPLE         examples/make-sample-device
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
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
      {"MAKE_SAMPLE", E2E_MAKE_SAMPLE},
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
  return "Utility to get raw efuse key value.\n\nUsage: " + prog +
         " <key>\n\n  example 1:\n" + prog +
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

// Why the cases cannot run here, or empty when they can.
const std::string& namespace_problem() {
  static const std::string problem = [] {
    if (program().empty() || env("RUN_ON_DEVICE").empty() || env("MAKE_SAMPLE").empty())
      return std::string("EFUSE_GET, RUN_ON_DEVICE and MAKE_SAMPLE must be set");
    TmpTree t;
    t.dir("dev");
    const Result r = spawn({env("RUN_ON_DEVICE"), t.path("dev"), "true"});
    return r.status == 0 ? std::string() : "no private mount namespace: " + r.err;
  }();
  return problem;
}

// A board: the sample device in a temporary directory, ready for edits.
class Board {
 public:
  Board() {
    const Result r = spawn({env("MAKE_SAMPLE"), t_.path("dev")});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const TmpTree& dev() const { return t_; }  // paths below "dev/"

  Result run(const std::vector<std::string>& args, const std::string& out_file = "") const {
    std::vector<std::string> argv = {env("RUN_ON_DEVICE"), t_.path("dev")};
    for (const auto& w : words(env("EFUSE_GET_LAUNCHER"))) argv.push_back(w);
    argv.push_back(program());
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, out_file);
  }
  Result run_raw(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {env("RUN_ON_DEVICE"), t_.path("dev")};
    argv.insert(argv.end(), command.begin(), command.end());
    return spawn(argv);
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

void field(const TmpTree& d, const std::string& child, std::string_view name,
           std::uint32_t offset, std::uint32_t length) {
  d.file("dev/efuse/" + child + "/name", name);
  d.file("dev/efuse/" + child + "/reg", reg(offset, length));
}

struct Case {
  const char* title;
  std::vector<std::string> args;
  Edit edit;
  std::string out, err;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

const std::string kUsageMark = "<usage>";

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"no argument", {}, nullptr, "", kUsageMark, 1},
      {"two arguments", {"usid", "mac"}, nullptr, "", kUsageMark, 1},
      {"empty key", {""}, nullptr, "", "Empty keyname in argument\n", 1},
      {"usid", {"usid"}, nullptr, kUsid, "", 0},
      {"mac", {"mac"}, nullptr, kMac, "", 0},
      {"key absent", {"serial"}, nullptr, "", "", 0},
      {"case differs", {"MAC"}, nullptr, "", "", 0},
      {"unit address is not the key", {"mac@20"}, nullptr, "", "", 0},
      {"node's own name is not a field", {"efuse"}, nullptr, "", "", 0},
      {"node's own property named like the key", {"magic"},
       [](const TmpTree& d) { d.file("dev/efuse/magic", "magic\0"_b); }, "", "", 0},
      {"name with newline does not match", {"mac"},
       [](const TmpTree& d) { d.file("dev/efuse/mac@20/name", "mac\n"); }, "", "", 0},
      {"name without NUL matches", {"mac"},
       [](const TmpTree& d) { d.file("dev/efuse/mac@20/name", "mac"); }, kMac, "", 0},
      {"reg of four bytes reads length 0", {"mac"},
       [](const TmpTree& d) { d.file("dev/efuse/mac@20/reg", "\0\0\0\x20"_b); }, "", "", 0},
      {"reg of four bytes and no nvmem", {"mac"},
       [](const TmpTree& d) {
         d.file("dev/efuse/mac@20/reg", "\0\0\0\x20"_b);
         d.remove("dev/nvmem");
       },
       "", std::string("Unable to read file ") + kNvmem + "\n", 1},
      {"0/0 leaves a missing nvmem alone", {"blank"},
       [](const TmpTree& d) {
         field(d, "blank@0", "blank\0"_b, 0, 0);
         d.remove("dev/nvmem");
       },
       "", "", 0},
      {"offset past the end", {"far"},
       [](const TmpTree& d) { field(d, "far@1000", "far\0"_b, 0x1000, 4); }, "", "", 0},
      {"range runs off the end", {"tail"},
       [](const TmpTree& d) { field(d, "tail@fc", "tail\0"_b, 0xfc, 8); }, "\0\0\0\0"_b, "",
       0},
      {"symlinked child is a field", {"serial"},
       [](const TmpTree& d) {
         field(d, "mac@20/inner", "serial\0"_b, 0x20, 3);
         d.link("dev/efuse/serial", "mac@20/inner");
       },
       kMac.substr(0, 3), "", 0},
      {"dangling link is skipped", {"mac"},
       [](const TmpTree& d) { d.link("dev/efuse/aaa", "missing"); }, kMac, "", 0},
      {"link loop ends the walk", {"nothing"},
       [](const TmpTree& d) { d.link("dev/efuse/loop", "loop"); }, "",
       std::string("Error when iterate ") + kNode +
           ": error code:40 error message: Too many levels of symbolic links\n",
       1},
      {"efuse node missing", {"mac"}, [](const TmpTree& d) { d.remove("dev/efuse"); }, "",
       std::string("Error when iterate ") + kNode +
           ": error code:2 error message: No such file or directory\n",
       1},
      {"efuse node is a file", {"mac"},
       [](const TmpTree& d) {
         d.remove("dev/efuse");
         d.file("dev/efuse", "efuse\0"_b);
       },
       "",
       std::string("Error when iterate ") + kNode +
           ": error code:20 error message: Not a directory\n",
       1},
      {"child without name", {"nothing"},
       [](const TmpTree& d) { d.dir("dev/efuse/bare@40"); }, "",
       std::string("Unable to read file ") + kNode + "/bare@40/name\n", 1},
      {"matched child without reg", {"mac"},
       [](const TmpTree& d) { d.remove("dev/efuse/mac@20/reg"); }, "",
       std::string("Unable to read file ") + kNode + "/mac@20/reg\n", 1},
      {"nvmem missing", {"mac"}, [](const TmpTree& d) { d.remove("dev/nvmem"); }, "",
       std::string("Unable to read file ") + kNvmem + "\n", 1},
  };
  return c;
}

class Table : public E2E, public ::testing::WithParamInterface<Case> {};

TEST_P(Table, OutputErrorAndStatus) {
  const Case& c = GetParam();
  Board b;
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

TEST_F(E2E, DuplicateNamesGiveOneFieldNotBoth) {
  Board b;
  field(b.dev(), "mac@30", "mac\0"_b, 0x00, 6);
  const Result r = b.run({"mac"});
  EXPECT_TRUE(r.out == kMac || r.out == kUsid.substr(0, 6)) << r.out;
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
  Board b;
  field(b.dev(), "all@20", "all\0"_b, 0x20, 0xffffffff);
  const Result small = b.run({"mac"});
  const Result huge = b.run({"all"});
  std::string rest = kMac + std::string(256 - 0x26, '\0');
  EXPECT_EQ(huge.out, rest);
  EXPECT_EQ(huge.status, 0) << huge.err;
  EXPECT_LE(huge.maxrss_kib, small.maxrss_kib + 1024);
}

TEST_F(E2E, MegabyteFieldArrivesWhole) {
  Board b;
  std::string image(1 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i ^ (i >> 9));
  b.dev().file("dev/nvmem", image);
  field(b.dev(), "big@0", "big\0"_b, 0, 1 << 20);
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
  Board b;
  b.dev().file("dev/nvmem", std::string(96 << 20, 'x'));
  field(b.dev(), "big@0", "big\0"_b, 0, 96 << 20);
  const Result r = b.run_raw({"prlimit", "--as=" + std::to_string(64 << 20), "--", program(), "big"});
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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
