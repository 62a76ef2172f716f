// SPDX-License-Identifier: MIT
// What the end-to-end suites share: their settings, running a program and
// collecting what it wrote, the messages the program must write, and
// boards laid out from device-tree source.
//
// The build fixes the settings; each can be overridden from the
// environment, to run the cases against another build:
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

// A setting: the environment's value, else the built-in one.
std::string setting(std::string_view name);
// Why the settings a suite needs are not all there, or empty.
std::string missing_settings();

std::vector<std::string> words(const std::string& s);
// A script of the checkout's tools/.
std::string tool(const char* name);

struct Result {
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal
  long maxrss_kib = 0;  // the program's own peak RSS; only Board::run_measured sets it
};

// How a run's standard output is set up.
struct Output {
  std::string file;             // a file to write to instead of a pipe
  bool nonblocking = false;     // the pipe's write end is O_NONBLOCK
  bool reader_gone = false;     // the pipe's read end is closed before the run
  bool ignore_sigpipe = false;  // the program starts with SIGPIPE ignored
};

// Ctrl-C, SIGTERM or SIGHUP to a driver: the running program gets SIGTERM,
// and this is thrown from spawn(), so that every test's temporary tree is
// removed on the way out; main then ends with that signal. Installed by
// main.
void catch_stop_signals();
int stop_signal();  // the one that came, or 0

// Runs argv with stdin from `in_file`, stdout as `output` says, stderr to a
// pipe; collects both pipes. SIGPIPE is at its default,
// as a shell leaves it, unless `output` says otherwise.
Result spawn(const std::vector<std::string>& argv, const Output& output = {},
             const std::string& in_file = "/dev/null");

const std::string& program();
// The launcher's words, then the program.
std::vector<std::string> program_argv();
bool native();

// The usage text, as the program must print it when invoked as `prog`.
std::string usage(const std::string& prog);
// What -h and --help print: the usage text and the options.
std::string help(const std::string& prog);
std::string version_line();

inline constexpr const char* kNode = "/sys/firmware/devicetree/base/efuse";
inline constexpr const char* kNvmem = "/sys/devices/platform/efuse/efuse0/nvmem";
std::string unreadable(const std::string& path);
std::string walk_error(int code, const char* text);
std::string slurp(const std::string& path);

// A board: device-tree source and eFuse image, relative to the checkout.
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

// A board laid out in a temporary directory by tools/lay-out-board:
// dev/base is its device tree, dev/nvmem its image, both open to edits
// before it runs. `error()` says why the layout failed, if it did.
class Board {
 public:
  explicit Board(const Source& src = kSample, std::string_view dts_snippet = "");
  const TmpTree& dev() const { return t_; }  // paths below "dev/"
  const std::string& error() const { return error_; }

  // The program with `args`, at the board's paths.
  Result run(const std::vector<std::string>& args, const Output& output = {}) const;
  // The same, and the program's own peak RSS in maxrss_kib.
  Result run_measured(const std::vector<std::string>& args) const;
  // Any command at the board's paths.
  Result run_raw(const std::vector<std::string>& command, const Output& output = {}) const;

 private:
  TmpTree t_;
  std::string error_;
};

// Why no board can be run here, or empty when one can.
const std::string& namespace_problem();

// For a fixture's SetUp: skips the test when `problem` is not empty, or
// fails it when CI=true, where every suite must run.
void require_no_problem(const std::string& problem);
