// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Runs commands for the tests and collects their output and status. A table of settings says where
// the program and tools are. A Board writes its source to a temporary tree, has a script lay it
// out, and passes each command through run-on-device to spawn, which forks, drains both pipes and
// reaps the child. The signal handler only records a stop; spawn notices it and throws. The text
// builders give the messages that runs are compared with.
struct Setting {
  const char* name;
  const char* built_in;
  bool required;
};

// One line per setting. The build defines each E2E_ value. A value is empty
// when the driver is built on its own and takes everything from the
// environment.
constexpr Setting kSettings[] = {
    {"EFUSE_GET", E2E_EFUSE_GET, true},
    {"EFUSE_GET_LAUNCHER", E2E_EFUSE_GET_LAUNCHER, false},
    {"EFUSE_GET_SANITIZED", E2E_EFUSE_GET_SANITIZED, false},
    {"EFUSE_GET_VERSION", E2E_EFUSE_GET_VERSION, true},
    {"EFUSE_GET_SOURCE", E2E_EFUSE_GET_SOURCE, true},
    {"EFUSE_GET_HOST_TOOLS", E2E_EFUSE_GET_HOST_TOOLS, true},
    {"EFUSE_GET_MANIFEST", E2E_EFUSE_GET_MANIFEST, false},
};

// A handler may interrupt code at any point, so it does no more than store to this type. A second
// signal replaces the first.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void note_stop(int sig) { g_stop = sig; }

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_stop;  // no SA_RESTART, so poll() returns at once
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_stop; }

namespace {

// After a stop signal, no further test starts, and the current one ends
// here.
[[noreturn]] void stopped() {
  GTEST_FLAG_SET(fail_fast, true);
  throw std::runtime_error("stopped by signal " + std::to_string(g_stop));
}

}  // namespace

std::string tool(const char* name) { return setting("EFUSE_GET_SOURCE") + "/tools/" + name; }

std::string setting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (name != s.name) continue;
    // A variable set to an empty string still overrides the build's value, so an empty
    // EFUSE_GET_LAUNCHER makes native() true.
    if (const char* v = std::getenv(s.name)) return v;
    return s.built_in;
  }
  return "";
}

// Names the first required setting that is empty, whether the build left it so or the environment
// emptied it.
std::string missing_settings() {
  for (const Setting& s : kSettings)
    if (s.required && setting(s.name).empty()) return std::string(s.name) + " is not set";
  return "";
}

// Splits on whitespace and knows no quoting, so a path with a space becomes two words. An empty
// string gives no words, which native() relies on.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

Result spawn(const std::vector<std::string>& argv, const Output& output,
             const std::string& in_file) {
  if (g_stop) stopped();
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 1 and 2
  // lack the flag and survive. If a pipe cannot be made, the result keeps status -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  // The flag belongs to the open pipe end, not to the descriptor number, so the child's standard
  // output inherits it through dup2.
  if (output.nonblocking) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  // Closing before the fork leaves no process with a read end, so even the first write finds the
  // pipe broken.
  if (output.reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so this choice reaches the started command.
    signal(SIGPIPE, output.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    const int in = open(in_file.c_str(), O_RDONLY);
    // The file must already exist, and it is not truncated. If it cannot be opened, the child
    // exits with 126.
    const int o = output.file.empty() ? out[1] : open(output.file.c_str(), O_WRONLY);
    if (in < 0 || o < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // 126 means the set-up failed and 127 that exec failed. _exit keeps the child from running the
    // test driver's exit handlers or flushing its buffers.
    _exit(127);
  }
  // If the parent kept these write ends, read would never see end of file and the loop below would
  // not finish.
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&r.out, &r.err};
  int open_fds = 0;
  // With reader_gone, out[0] is -1: poll ignores that entry, and the count starts at 1.
  for (const pollfd& p : fds) open_fds += p.fd >= 0;
  bool told = false;
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // close its stdout.
  while (open_fds > 0) {
    // SIGTERM is sent once, and the loop goes on reading until the pipes close, so the child can
    // still be reaped.
    if (g_stop && !told) {
      kill(pid, SIGTERM);
      told = true;
    }
    // A signal interrupts poll, and going round again reaches the stop check.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed write end sets POLLHUP even though only POLLIN was asked for; read then returns 0
      // and the entry is retired.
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
  waitpid(pid, &st, 0);
  // A child killed by SIGTERM, signal 15, gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (g_stop) stopped();
  return r;
}

const std::string& program() {
  static const std::string p = setting("EFUSE_GET");
  return p;
}

std::vector<std::string> program_argv() {
  std::vector<std::string> argv = words(setting("EFUSE_GET_LAUNCHER"));
  argv.push_back(program());
  return argv;
}

bool native() { return words(setting("EFUSE_GET_LAUNCHER")).empty(); }

std::string usage(const std::string& prog) {
  // clang-format off
  return "Utility to get raw efuse key value.\n"
         "\n"
         "Usage: " + prog + " <key>\n"
         "\n"
         "  example 1:\n" +
         prog + " usid | hexdump -C\n"
         "  output:\n"
         "00000000  6b 34 31 37 5f 5f 31 31  30 38 32 32 30 33 72 61  |k417__11082203ra|\n"
         "00000010  31 32 32 30 34 37 31 32  38 39 33 64 00 00 00 00  |12204712893d....|\n"
         "00000020\n"
         "\n"
         "  example 2:\n" +
         prog + " mac | hexdump -C\n"
         "  output:\n"
         "00000000  02 1c 4d 93 e6 71                                 |..M..q|\n"
         "00000006\n";
  // clang-format on
}

std::string help(const std::string& prog) {
  return usage(prog) +
         "\n"
         "Options:\n"
         "  -h, --help  this text\n"
         "  --list      the board's fields, one a line: name, offset, length, node, notes\n"
         "  --version   the version\n";
}

std::string version_line() { return "efuse-get " + setting("EFUSE_GET_VERSION") + "\n"; }

std::string unreadable(const std::string& path) { return "Unable to read file " + path + "\n"; }

std::string walk_error(int code, const char* text) {
  return std::string("Error when iterate ") + kNode + ": error code:" + std::to_string(code) +
         " error message: " + text + "\n";
}

// A file that cannot be opened yields an empty string, which run_measured treats as a missing
// report.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The snippet follows the board's source, so it can amend nodes defined there. A failed layout
// does not throw; it is kept for error().
Board::Board(const Source& src, std::string_view dts_snippet) {
  const std::string top = setting("EFUSE_GET_SOURCE") + "/";
  t_.file("board.dts", slurp(top + src.dts) + std::string(dts_snippet));
  const Result r =
      spawn({tool("lay-out-board"), t_.path("board.dts"), top + src.image, t_.path("dev")});
  if (r.status != 0) error_ = "lay-out-board failed (" + std::to_string(r.status) + "): " + r.err;
}

Result Board::run(const std::vector<std::string>& args, const Output& output) const {
  std::vector<std::string> argv = program_argv();
  argv.insert(argv.end(), args.begin(), args.end());
  return run_raw(argv, output);
}

Result Board::run_measured(const std::vector<std::string>& args) const {
  // The peak RSS that wait4 reports for a child covers every process the
  // child waits for, and the memory the child held before its exec.
  // Measured from here, that would be the run-on-device wrapper (Python,
  // about 14 MiB), which hides a program that grows by 12 MiB. So GNU time
  // runs inside the wrapper. It forks the program from a process of a few
  // hundred KiB, and reports the peak of that child alone.
  const std::string report = t_.path("maxrss");
  // --quiet stops GNU time from adding a line about a non-zero exit status, which would fail the
  // digits check below.
  std::vector<std::string> argv = {"time", "--quiet", "--format=%M", "--output=" + report};
  for (std::string& w : program_argv()) argv.push_back(std::move(w));
  argv.insert(argv.end(), args.begin(), args.end());
  Result r = run_raw(argv);
  const std::string kib = slurp(report);
  if (kib.empty() || kib.find_first_not_of("0123456789\n") != std::string::npos)
    throw std::runtime_error("GNU time reported no peak RSS: " + kib + r.err);
  r.maxrss_kib = std::stol(kib);
  return r;
}

Result Board::run_raw(const std::vector<std::string>& command, const Output& output) const {
  std::vector<std::string> argv = {tool("run-on-device"), t_.path("dev")};
  // run-on-device starts its command with every signal at its default, as
  // a shell would. So an ignored SIGPIPE must be set inside it.
  if (output.ignore_sigpipe)
    argv.insert(argv.end(), {"sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"});
  // The last "sh" above becomes $0, so "$@" expands to exactly the words appended here.
  argv.insert(argv.end(), command.begin(), command.end());
  return spawn(argv, output);
}

// The probe runs once and its answer is kept for later calls. Settings are checked first, since
// tool() needs the checkout's path.
const std::string& namespace_problem() {
  static const std::string problem = [] {
    if (std::string m = missing_settings(); !m.empty()) return m;
    TmpTree t;
    t.dir("dev");
    const Result r = spawn({tool("run-on-device"), t.path("dev"), "true"});
    return r.status == 0 ? std::string() : "no private mount namespace: " + r.err;
  }();
  return problem;
}

// FAIL and GTEST_SKIP return from this function only. Called in SetUp, they still keep GoogleTest
// from running the test body, but the rest of SetUp runs.
void require_no_problem(const std::string& problem) {
  if (problem.empty()) return;
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << problem;
  GTEST_SKIP() << problem;
}
