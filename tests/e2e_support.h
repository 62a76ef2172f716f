// SPDX-License-Identifier: MIT
// The parts the end-to-end suites share: their settings, a way to run a
// program and collect its output, the messages the program must write, and
// boards laid out from device-tree source.
//
// The build sets the settings. The environment can override each one, to
// run the cases against another build:
//   EFUSE_GET             the program under test
//   EFUSE_GET_LAUNCHER    words to put before it (empty when native)
//   EFUSE_GET_SANITIZED   non-empty when it was built with sanitizers
//   EFUSE_GET_VERSION     the version it must report
//   EFUSE_GET_SOURCE      the checkout: tools/, examples/, tests/boards/
//   EFUSE_GET_HOST_TOOLS  the directory holding dtb-to-sysfs and sysfs-copy
//   EFUSE_GET_MANIFEST    tree-manifest, built for the program's machine
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmp_tree.h"

// Returns a setting: the environment's value if set, otherwise the value
// the build gave.
std::string setting(std::string_view name);
// Returns why some settings a suite needs are missing, or an empty string
// when all are there.
std::string missing_settings();

std::vector<std::string> words(const std::string& s);
// Returns the path of a script in the checkout's tools/.
std::string tool(const char* name);

struct Result {
  std::string out, err;
  int status = -1;      // exit status, or 128 + signal
  long maxrss_kib = 0;  // the program's own peak RSS; only Board::run_measured sets it
};

// How a run's standard output is set up.
struct Output {
  std::string file;             // a file to write to instead of a pipe
  bool nonblocking = false;     // the pipe's write end is O_NONBLOCK
  bool reader_gone = false;     // the pipe's read end is closed before the run
  bool ignore_sigpipe = false;  // the program starts with SIGPIPE ignored
};

// Handles Ctrl-C, SIGTERM and SIGHUP sent to a driver. The running program
// gets SIGTERM, and spawn() throws, so that every test's temporary tree is
// removed on the way out. main then ends with that signal. main installs
// the handlers.
void catch_stop_signals();
int stop_signal();  // the stop signal that arrived, or 0

// Runs argv with stdin from `in_file`, stdout as `output` says, and stderr
// to a pipe, and collects what both pipes carry. SIGPIPE is at its
// default, as a shell leaves it, unless `output` says otherwise.
Result spawn(const std::vector<std::string>& argv, const Output& output = {},
             const std::string& in_file = "/dev/null");

const std::string& program();
// Returns the launcher's words, followed by the program.
std::vector<std::string> program_argv();
bool native();

// Returns the usage text that the program must print when invoked as
// `prog`.
std::string usage(const std::string& prog);
// Returns what -h and --help print: the usage text and the options.
std::string help(const std::string& prog);
std::string version_line();

inline constexpr const char* kNode = "/sys/firmware/devicetree/base/efuse";
inline constexpr const char* kNvmem = "/sys/devices/platform/efuse/efuse0/nvmem";
std::string unreadable(const std::string& path);
std::string walk_error(int code, const char* text);
std::string slurp(const std::string& path);

// A board: its device-tree source and its eFuse image, as paths relative
// to the checkout.
struct Source {
  const char* dts;
  const char* image;
};
inline constexpr Source kSample = {"examples/sample.dts", "examples/sample.img"};
inline constexpr Source kBoardA = {"examples/boards/board-a.dts", "examples/boards/board-a.img"};
inline constexpr Source kBoardB = {"examples/boards/board-b.dts", "examples/boards/board-b.img"};
inline constexpr Source kDuplicates = {"tests/boards/duplicates.dts", "examples/sample.img"};
inline constexpr Source kNotes = {"tests/boards/notes.dts", "examples/sample.img"};
// A board whose nvmem device no kernel registers: it has no nvmem file.
inline constexpr Source kRefused = {"tests/boards/refused.dts", "examples/sample.img"};

// A board laid out in a temporary directory by tools/lay-out-board.
// dev/base is its device tree and dev/nvmem its image. A test may edit both
// before it runs the program. `error()` says why the layout failed, if it
// did.
class Board {
 public:
  explicit Board(const Source& src = kSample, std::string_view dts_snippet = "");
  const TmpTree& dev() const { return t_; }  // paths below "dev/"
  const std::string& error() const { return error_; }

  // Runs the program with `args`, with the board at the kernel's paths.
  Result run(const std::vector<std::string>& args, const Output& output = {}) const;
  // Does the same, and also returns the program's own peak RSS in
  // maxrss_kib.
  Result run_measured(const std::vector<std::string>& args) const;
  // Runs any command, with the board at the kernel's paths.
  Result run_raw(const std::vector<std::string>& command, const Output& output = {}) const;

 private:
  TmpTree t_;
  std::string error_;
};

// Returns why no board can run on this machine, or an empty string when one
// can.
const std::string& namespace_problem();

// For a fixture's SetUp. When `problem` is not empty, skips the test, or
// fails it when CI=true, because every suite must run in CI.
void require_no_problem(const std::string& problem);
