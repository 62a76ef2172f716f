// SPDX-License-Identifier: MIT
// board-relay carries a command's streams between the board and the PC in
// the kernel view. It runs on the board; tools/board/streams.py is its
// other end on the PC. It is a board tool, built for arm64 and put into the
// initramfs. It is never installed. tools/board-init execs it as the
// board's init, once the console ports and the nvmem device exist:
//
//   board-relay STATUS OUT ERR IN COMMAND_FILE [ROWS COLS FDS]
//
// The init forks the relay and only waits. The relay leads a session of its
// own, and runs the text of COMMAND_FILE with sh -c, in a process group of
// its own in that session, with every signal at its default and none
// blocked. The relay is not the init itself, because the kernel counts a
// process group whose only link to its session is the init as orphaned,
// and drops the stop signals that a terminal sends to it: Ctrl-Z would not
// stop the command.
//
// Without ROWS, the command reads its standard input from the port IN and
// writes its standard output and error to the ports OUT and ERR. Pipes sit
// between the command and the ports, because a port can be open only once:
// if the command's standard output were the port itself, the command could
// not open /dev/stdout again.
//
// With ROWS, IN is the terminal's port. The command gets a pty of ROWS x
// COLS as its controlling terminal and its standard input. FDS says which
// of its standard output (1) and standard error (2) also go to the pty:
// "1 2", "2" or "". The pty's bytes go both ways on IN. While the run holds
// the caller's terminal, the command's group is the pty's foreground group.
// While it does not, the relay's own group is, so a command that reads its
// terminal stops, as a job in the background does.
//
// The port STATUS carries the other messages, one line each, as
// protocol.def lists them. The board says "ready" once it is set up, and
// starts the command at the PC's first "fg" or "bg". When the command
// stops, the board says so, and the PC stops too; the PC's next "fg" or
// "bg" continues it. The board powers off only after "done", because bytes
// may still wait in the ports' queues until the PC has read them. When the
// command ends, the board first ends every process the command left
// running, as a real board's power-off would: SIGTERM, and SIGKILL half a
// second later.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "output.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the processes the command left running get between SIGTERM and
// SIGKILL.
constexpr auto kGrace = std::chrono::milliseconds(500);

// ---------------------------------------------------------------------------
// The status port's lines, as protocol.def lists them.

enum class FromBoard {
#define FROM_BOARD(word, fields) word,
#define FROM_PC(word, fields)
#include "protocol.def"
#undef FROM_BOARD
#undef FROM_PC
};

enum class FromPc {
#define FROM_BOARD(word, fields)
#define FROM_PC(word, fields) word,
#include "protocol.def"
#undef FROM_BOARD
#undef FROM_PC
};

// A line's word, how many fields follow it, and whether the last field
// takes the rest of the line.
struct LineKind {
  std::string_view word;
  std::size_t fields;
  bool rest;
};

constexpr LineKind kind(std::string_view word, std::string_view names) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] != ' ' && (i == 0 || names[i - 1] == ' ')) ++n;
  return {word, n, names.ends_with("...")};
}

constexpr LineKind kFromBoard[] = {
#define FROM_BOARD(word, fields) kind(#word, fields),
#define FROM_PC(word, fields)
#include "protocol.def"
#undef FROM_BOARD
#undef FROM_PC
};

constexpr LineKind kFromPc[] = {
#define FROM_BOARD(word, fields)
#define FROM_PC(word, fields) kind(#word, fields),
#include "protocol.def"
#undef FROM_BOARD
#undef FROM_PC
};

// Returns the line WHAT with FIELDS, without its newline. The build checks
// the number of fields against protocol.def.
template <FromBoard what, typename... Fields>
std::string line(const Fields&... fields) {
  constexpr LineKind k = kFromBoard[static_cast<std::size_t>(what)];
  static_assert(sizeof...(Fields) == k.fields, "protocol.def gives the line other fields");
  std::string out(k.word);
  ((out += ' ', out += std::string_view(fields)), ...);
  return out;
}

// Splits LINE at its spaces, at most MAX_SPLITS times.
std::vector<std::string_view> split(std::string_view line,
                                    std::size_t max_splits = std::string_view::npos) {
  std::vector<std::string_view> parts;
  for (std::size_t space; parts.size() < max_splits && (space = line.find(' ')) != line.npos;) {
    parts.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  parts.push_back(line);
  return parts;
}

// A line from the PC, and its fields.
struct Heard {
  FromPc what;
  std::vector<std::string_view> fields;
};

// Reads a line from the PC. Returns nothing for a line that protocol.def
// does not list, or lists with another number of fields.
std::optional<Heard> heard(std::string_view text) {
  const std::string_view word = split(text, 1)[0];
  for (std::size_t i = 0; i < std::size(kFromPc); ++i) {
    const LineKind& k = kFromPc[i];
    if (k.word != word) continue;
    std::vector<std::string_view> parts = split(text, k.rest ? k.fields : text.npos);
    if (parts.size() != k.fields + 1) return std::nullopt;
    parts.erase(parts.begin());
    return Heard{static_cast<FromPc>(i), std::move(parts)};
  }
  return std::nullopt;
}

// Reads a field that holds a number of at most MAX.
std::optional<unsigned long> number(std::string_view field, unsigned long max) {
  unsigned long n = 0;
  if (field.empty() || field.size() > 9) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------
// The status port.

[[noreturn]] void power_off() {
  ::reboot(RB_POWER_OFF);
  // Only a kernel without power-off support gets here. Neither the init nor
  // the relay may end then.
  for (;;) ::pause();
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The status port: the lines the board sends, and the lines the PC sends.
class Status {
 public:
  explicit Status(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Sends LINE to the PC. If the status port fails, the only place left to
  // report to is the console, which is the boot log. The line goes there,
  // and the board powers off.
  void say(std::string_view line) {
    if (const int err = write_all(fd_.get(), std::string(line) + "\n"); err != 0) {
      write_all(STDERR_FILENO, "board-relay: cannot write to the status port (" +
                                   std::string(std::strerror(err)) + "): " + std::string(line) +
                                   "\n");
      power_off();
    }
  }

  // Reads the bytes that have arrived and returns the complete lines. If
  // the PC has gone (the port reached its end), the board powers off,
  // because no one is left to report to.
  std::vector<std::string> lines() {
    std::array<char, 4096> buf;
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
    if (n <= 0) power_off();
    pending_.append(buf.data(), static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      out.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return out;
  }

  // Tells the PC why the board cannot go on, waits until the PC has read
  // the line, and powers off.
  [[noreturn]] void fail(std::string_view what) {
    say(line<FromBoard::fail>("board-relay: " + std::string(what)));
    for (;;) {
      pollfd p = {fd_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      for (const std::string& l : lines())
        if (const std::optional<Heard> h = heard(l); h && h->what == FromPc::done) power_off();
    }
  }

 private:
  Fd fd_;
  std::string pending_;
};

// ---------------------------------------------------------------------------
// The streams.

// One stream. A Pump reads bytes from `from` and writes them to `to`
// through a buffer of its own. Every stream on the board is a Pump, and the
// one poll loop in serve() serves them all. When either end is ready, the
// pump moves as much as it can. It reads while it has room and bytes
// arrive, and it writes while `to` accepts them. (A port accepts up to
// 32 KiB in one write and returns up to 4 KiB in one read.) The pump stops
// reading while its buffer is full. So a slow reader holds back only the
// writer of its own stream.
struct Pump {
  Pump(int from_fd, int to_fd, bool to_a_port) : from(from_fd), to(to_fd), to_port(to_a_port) {}

  int from;
  int to;
  bool to_port;  // false: `to` is the command's side, which may go away
  std::optional<Fd> own_from;
  std::optional<Fd> own_to;  // closed at the stream's end, which ends the command's input
  std::vector<char> buf = std::vector<char>(256 * 1024);
  std::size_t head = 0;
  std::size_t tail = 0;
  bool ended = false;  // nothing more will come, or `to` takes no more
  std::uint64_t sent = 0;

  bool wants_read() const { return !ended && (head > 0 || tail < buf.size()); }
  bool wants_write() const { return head < tail; }
  bool done() const { return ended && head == tail; }
  // The bytes sent to `to`, and those still on their way.
  std::uint64_t counted() const { return sent + (tail - head); }

  void move(Status& status) {
    for (bool moved = true; moved;) {
      moved = false;
      while (wants_read() && read_some(status)) moved = true;
      while (wants_write() && write_some(status)) moved = true;
    }
  }

  bool read_some(Status& status) {
    if (tail == buf.size()) {
      std::memmove(buf.data(), buf.data() + head, tail - head);
      tail -= head;
      head = 0;
    }
    // Read in pieces of one page. A port returns one of its page-sized
    // buffers per piece, so one readv() takes as many buffers as have
    // arrived.
    std::array<iovec, 64> pieces;
    std::size_t count = 0;
    for (std::size_t at = tail; at < buf.size() && count < pieces.size(); at += 4096)
      pieces[count++] = {buf.data() + at, std::min<std::size_t>(4096, buf.size() - at)};
    const ssize_t n = ::readv(from, pieces.data(), static_cast<int>(count));
    if (n > 0) {
      tail += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0 || errno == EIO) {
      // A pty's master returns EIO once no process holds the other side.
      end();
    } else if (errno != EAGAIN && errno != EINTR) {
      status.fail(errno_text("cannot read a stream"));
    }
    return false;
  }

  bool write_some(Status& status) {
    const ssize_t n = ::write(to, buf.data() + head, tail - head);
    if (n > 0) {
      head += static_cast<std::size_t>(n);
      sent += static_cast<std::uint64_t>(n);
      if (head == tail) {
        head = tail = 0;
        if (ended) own_to.reset();
      }
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      if (to_port) status.fail(errno_text("cannot write to a port"));
      // The command has closed its input, so the bytes left have no
      // reader.
      head = tail = 0;
      end();
    }
    return false;
  }

  void end() {
    ended = true;
    if (head == tail) own_to.reset();
  }

  // Ends a stream whose reader on the PC has gone. The relay closes its
  // end of the command's pipe, so the command's next write fails with
  // EPIPE or SIGPIPE, as on a PC.
  void drop() {
    own_from.reset();
    head = tail = 0;
    ended = true;
  }
};

// The ports, the streams between them and the command, and the command's
// ends of those streams until it starts.
struct Streams {
  Fd out_port;
  Fd err_port;
  Fd in_port;                              // the terminal's port, with a terminal
  std::optional<Fd> master;                // the board's pty, with a terminal
  std::vector<Pump> pumps;                 // pumps[0] carries the command's input
  std::array<std::optional<Fd>, 3> child;  // the command's standard input, output and error
};

// The bytes sent on PORT so far, and those on their way there.
std::uint64_t counted(const Streams& s, const Fd& port) {
  std::uint64_t n = 0;
  for (const Pump& p : s.pumps)
    if (p.to == port.get()) n += p.counted();
  return n;
}

// The OUT, ERR and TERM fields of the status lines stop, exit and signal.
std::array<std::string, 3> counts(const Streams& s) {
  return {std::to_string(counted(s, s.out_port)), std::to_string(counted(s, s.err_port)),
          std::to_string(counted(s, s.in_port))};
}

// ---------------------------------------------------------------------------
// Setting up.

Fd open_or_fail(Status& status, const char* path, int flags) {
  Fd fd(::open(path, flags | O_CLOEXEC));
  if (!fd) status.fail(errno_text(std::string("cannot open ") + path));
  return fd;
}

// Makes a pipe: [0] is the read end, [1] the write end. OURS is the
// relay's end, which is made non-blocking. The command's end stays
// blocking, as a command expects.
std::array<Fd, 2> make_pipe(Status& status, std::size_t ours) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) status.fail(errno_text("cannot make a pipe"));
  std::array<Fd, 2> p = {Fd(fds[0]), Fd(fds[1])};
  if (::fcntl(p[ours].get(), F_SETFL, O_NONBLOCK) != 0)
    status.fail(errno_text("cannot set up a pipe"));
  return p;
}

std::string read_file(Status& status, const char* path) {
  Fd fd = open_or_fail(status, path, O_RDONLY);
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status.fail(errno_text(std::string("cannot read ") + path));
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

void set_size(Status& status, int master, std::string_view rows, std::string_view cols) {
  constexpr unsigned long kMax = std::numeric_limits<unsigned short>::max();
  winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(number(rows, kMax).value_or(0));
  ws.ws_col = static_cast<unsigned short>(number(cols, kMax).value_or(0));
  // Set the size on the master. The kernel then sends SIGWINCH to the
  // pty's foreground job.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0)
    status.fail(errno_text("cannot set the terminal's size"));
}

// Makes the board's pty and returns its master and its other side. The
// pty becomes the relay's controlling terminal, so that the relay can move
// its foreground group.
std::array<Fd, 2> make_pty(Status& status) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    status.fail(errno_text("cannot make a pty (is devpts mounted on /dev/pts?)"));
  std::array<char, 64> name;
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0)
    status.fail(errno_text("cannot name the pty"));
  Fd other = open_or_fail(status, name.data(), O_RDWR | O_NOCTTY);
  if (::fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0)
    status.fail(errno_text("cannot set up the pty"));
  if (::ioctl(other.get(), TIOCSCTTY, 0) != 0)
    status.fail(errno_text("cannot make the pty the board's terminal"));
  return {std::move(master), std::move(other)};
}

// Opens the ports and makes the command's streams. ARGV is the relay's.
Streams set_up_streams(Status& status, char** argv, bool terminal) {
  Streams s = {open_or_fail(status, argv[2], O_RDWR | O_NONBLOCK),
               open_or_fail(status, argv[3], O_RDWR | O_NONBLOCK),
               open_or_fail(status, argv[4], O_RDWR | O_NONBLOCK),
               {},
               {},
               {}};
  bool out_on_pty = false;
  bool err_on_pty = false;
  if (terminal) {
    std::array<Fd, 2> pty = make_pty(status);
    set_size(status, pty[0].get(), argv[6], argv[7]);
    for (std::string_view fd : split(argv[8])) {
      out_on_pty = out_on_pty || fd == "1";
      err_on_pty = err_on_pty || fd == "2";
    }
    s.pumps.emplace_back(s.in_port.get(), pty[0].get(), false);
    s.pumps.emplace_back(pty[0].get(), s.in_port.get(), true);
    s.master.emplace(std::move(pty[0]));
    s.child[0].emplace(std::move(pty[1]));
  } else {
    std::array<Fd, 2> p = make_pipe(status, 1);
    s.pumps.emplace_back(s.in_port.get(), p[1].get(), false);
    s.pumps.back().own_to.emplace(std::move(p[1]));
    s.child[0].emplace(std::move(p[0]));
  }
  for (auto [port, on_pty, child] : {std::tuple(s.out_port.get(), out_on_pty, std::size_t{1}),
                                     std::tuple(s.err_port.get(), err_on_pty, std::size_t{2})}) {
    if (on_pty) continue;
    std::array<Fd, 2> p = make_pipe(status, 0);
    s.pumps.emplace_back(p[0].get(), port, true);
    s.pumps.back().own_from.emplace(std::move(p[0]));
    s.child[child].emplace(std::move(p[1]));
  }
  return s;
}

// Runs as the board's init, PID 1: forks the relay, and returns in the
// relay. The init itself only waits, because the kernel needs it to stay.
// Should the relay end (a `kill -9 -1` on the board does it), the init
// says so and powers the board off.
void fork_relay(Status& status) {
  const pid_t relay = ::fork();
  if (relay < 0) status.fail(errno_text("cannot start the relay"));
  if (relay == 0) return;
  for (;;) {
    int s = 0;
    if (::waitpid(-1, &s, 0) != relay) continue;
    status.fail(WIFSIGNALED(s) ? "the relay was killed by signal " + std::to_string(WTERMSIG(s))
                               : "the relay exited with status " + std::to_string(WEXITSTATUS(s)));
  }
}

// Makes this process the relay: the leader of a session of its own, and
// the reaper of every process that the command leaves running.
void become_relay(Status& status) {
  if (::setsid() < 0) status.fail(errno_text("cannot start a session"));
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) status.fail(errno_text("cannot reap the command"));
  // The relay moves the terminal's foreground group and sets its TOSTOP
  // from outside that group, which SIGTTOU would stop. It must outlive
  // the command's `kill -1` too, as the init would.
  for (const int s : {SIGTTOU, SIGTTIN, SIGTSTP, SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    ::signal(s, SIG_IGN);
  // A reader that went away shows up as EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

// Returns a signalfd that reads SIGCHLD, which is blocked from here on.
Fd watch_children(Status& status) {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  Fd children(::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!children) status.fail(errno_text("cannot watch the command"));
  return children;
}

// ---------------------------------------------------------------------------
// The command, and where it stands on the board's terminal.

struct Command {
  std::string text;
  pid_t pid = 0;   // 0 until it starts
  pid_t held = 0;  // the pty's foreground group while the run is off the caller's terminal
  std::optional<bool> own_tostop;  // the pty's TOSTOP before the relay mirrored the caller's
  bool tostop = false;             // the TOSTOP the relay set
};

// Runs in the child. Sets up the command's process group, descriptors and
// signals, then execs sh.
[[noreturn]] void exec_command(const std::string& command, int in, int out, int err,
                               bool take_terminal) {
  ::setpgid(0, 0);
  // SIGTTOU is still ignored here, as in the relay, so the command's group
  // can take the terminal from outside that group.
  if (take_terminal) ::tcsetpgrp(in, ::getpid());
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  // The final newline keeps busybox sh from exec'ing the last command in
  // its own process. That sh ignores SIGQUIT, so a command exec'd in its
  // place would start with SIGQUIT ignored. After a newline, sh forks the
  // last command like every other one, with every signal at its default.
  ::execl("/bin/sh", "sh", "-c", (command + "\n").c_str(), static_cast<char*>(nullptr));
  write_all(STDERR_FILENO, errno_text("board-relay: cannot run /bin/sh") + "\n");
  ::_exit(127);
}

constexpr tcflag_t kTostop = TOSTOP;

// Sets the pty's TOSTOP to the caller's, and keeps the pty's own.
void mirror_tostop(int master, Command& c, bool on) {
  termios t;
  if (::tcgetattr(master, &t) != 0) return;
  if (!c.own_tostop) c.own_tostop = (t.c_lflag & kTostop) != 0;
  t.c_lflag = on ? (t.c_lflag | kTostop) : (t.c_lflag & ~kTostop);
  c.tostop = on;
  ::tcsetattr(master, TCSANOW, &t);
}

// Puts the pty's own TOSTOP back, unless a program on the board has set
// it since.
void unmirror_tostop(int master, Command& c) {
  termios t;
  if (c.own_tostop && ::tcgetattr(master, &t) == 0 && ((t.c_lflag & kTostop) != 0) == c.tostop) {
    t.c_lflag = *c.own_tostop ? (t.c_lflag | kTostop) : (t.c_lflag & ~kTostop);
    ::tcsetattr(master, TCSANOW, &t);
  }
  c.own_tostop.reset();
}

// Starts the command, in the foreground of the board's terminal or off it.
void start(Status& status, Streams& s, Command& c, bool foreground, bool tostop) {
  const int in = s.child[0]->get();
  const int out = s.child[1] ? s.child[1]->get() : in;
  const int err = s.child[2] ? s.child[2]->get() : in;
  const pid_t pid = ::fork();
  if (pid < 0) status.fail(errno_text("cannot start the command"));
  if (pid == 0) exec_command(c.text, in, out, err, s.master && foreground);
  ::setpgid(pid, pid);  // the child does it too, whichever comes first
  c.pid = pid;
  if (s.master && foreground) ::tcsetpgrp(s.master->get(), pid);
  if (s.master && !foreground) {
    c.held = pid;
    mirror_tostop(s.master->get(), c, tostop);
  }
  // The command holds its ends now. Each stream ends when every process
  // that holds its end has closed it.
  for (std::optional<Fd>& fd : s.child) fd.reset();
}

// The run holds the caller's terminal again: the command's job gets the
// board's terminal back, and goes on.
void to_foreground(Streams& s, Command& c) {
  if (s.master && c.held) {
    unmirror_tostop(s.master->get(), c);
    if (::tcsetpgrp(s.master->get(), c.held) != 0) ::tcsetpgrp(s.master->get(), c.pid);
    c.held = 0;
  }
  ::killpg(c.pid, SIGCONT);
}

// The run is off the caller's terminal: the relay's own group takes the
// board's terminal, and the command goes on without it.
void to_background(Streams& s, Command& c, bool tostop) {
  if (s.master) {
    if (!c.held) {
      const pid_t fg = ::tcgetpgrp(s.master->get());
      c.held = fg > 0 ? fg : c.pid;
      ::tcsetpgrp(s.master->get(), ::getpgrp());
    }
    mirror_tostop(s.master->get(), c, tostop);
  }
  ::killpg(c.pid, SIGCONT);
}

// ---------------------------------------------------------------------------
// The relay's loop.

struct Relay {
  Status status;
  Streams streams;
  Command command;
  Fd children;               // SIGCHLD, through a signalfd
  std::optional<int> ended;  // the command's wait status
  bool all_gone = false;     // every process below the relay has ended
  bool told = false;         // the PC knows how the command ended
  std::optional<Clock::time_point> kill_at;
};

Relay set_up(Status status, int argc, char** argv) {
  become_relay(status);
  const bool terminal = argc == 9;
  Streams streams = set_up_streams(status, argv, terminal);
  Command command;
  command.text = read_file(status, argv[5]);
  Fd children = watch_children(status);
  return {std::move(status),
          std::move(streams),
          std::move(command),
          std::move(children),
          std::nullopt,
          false,
          false,
          std::nullopt};
}

// Does what a line from the PC asks.
void obey(Relay& r, std::string_view text) {
  const std::optional<Heard> h = heard(text);
  if (!h) return;
  Streams& s = r.streams;
  Command& c = r.command;
  switch (h->what) {
    case FromPc::fg:
    case FromPc::bg: {
      const bool fg = h->what == FromPc::fg;
      const bool tostop = !fg && h->fields[0] == "1";
      if (!c.pid) {
        start(r.status, s, c, fg, tostop);
      } else if (!r.ended) {
        fg ? to_foreground(s, c) : to_background(s, c, tostop);
      }
      return;
    }
    case FromPc::size:
      if (s.master) set_size(r.status, s.master->get(), h->fields[0], h->fields[1]);
      return;
    case FromPc::closed: {
      const int port = h->fields[0] == "out"   ? s.out_port.get()
                       : h->fields[0] == "err" ? s.err_port.get()
                                               : -1;
      for (Pump& p : s.pumps)
        if (p.to == port && p.own_from) p.drop();
      return;
    }
    case FromPc::done:
      if (r.told) power_off();
      return;
  }
}

// Tells the PC that the command stopped, and how many bytes the command
// wrote before. A read of the pty also takes the bytes that the kernel
// still holds for it.
void report_stop(Relay& r, int signal) {
  for (Pump& p : r.streams.pumps) p.move(r.status);
  const auto [o, e, t] = counts(r.streams);
  r.status.say(line<FromBoard::stop>(std::to_string(signal), o, e, t));
}

// Tells the PC how the command ended, once every process is gone and every
// byte the processes wrote has been sent.
void report_end(Relay& r) {
  const Streams& s = r.streams;
  if (r.told || !r.all_gone) return;
  for (std::size_t i = 1; i < s.pumps.size(); ++i)
    if (!s.pumps[i].done()) return;
  const int w = *r.ended;
  const auto [o, e, t] = counts(s);
  r.status.say(WIFSIGNALED(w) ? line<FromBoard::signal>(std::to_string(WTERMSIG(w)), o, e, t)
                              : line<FromBoard::exit>(std::to_string(WEXITSTATUS(w)), o, e, t));
  r.told = true;
}

// Reaps what has ended below the relay, and notes the command's stops and
// end. When the command ends, whatever it left running is ended too.
void reap(Relay& r) {
  signalfd_siginfo info;
  while (::read(r.children.get(), &info, sizeof info) > 0) {
  }
  for (;;) {
    int w = 0;
    const pid_t done = ::waitpid(-1, &w, WNOHANG | WUNTRACED);
    if (done < 0 && errno == ECHILD && r.ended) {
      r.all_gone = true;
      r.kill_at.reset();
    }
    if (done <= 0) return;
    if (done != r.command.pid) continue;  // one that the command left running
    if (WIFSTOPPED(w)) {
      report_stop(r, WSTOPSIG(w));
      continue;
    }
    r.ended = w;
    ::kill(-1, SIGTERM);
    ::kill(-1, SIGCONT);
    r.kill_at = Clock::now() + kGrace;
  }
}

// Waits for the next event: a stream that can move, a line from the PC, a
// child, or the moment to kill what the command left.
[[noreturn]] void serve(Relay& r) {
  for (;;) {
    report_end(r);
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;  // the pump of each descriptor polled
    for (std::size_t i = 0; i < r.streams.pumps.size(); ++i) {
      const Pump& p = r.streams.pumps[i];
      if (p.wants_read()) {
        fds.push_back({p.from, POLLIN, 0});
        which.push_back(i);
      }
      if (p.wants_write()) {
        fds.push_back({p.to, POLLOUT, 0});
        which.push_back(i);
      }
    }
    const std::size_t fixed = fds.size();
    fds.push_back({r.status.fd(), POLLIN, 0});
    fds.push_back({r.children.get(), POLLIN, 0});
    int timeout = -1;
    if (r.kill_at) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*r.kill_at - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      r.status.fail(errno_text("cannot poll"));

    for (std::size_t k = 0; k < fixed; ++k)
      if (fds[k].revents != 0) r.streams.pumps[which[k]].move(r.status);
    if (fds[fixed].revents != 0)
      for (const std::string& l : r.status.lines()) obey(r, l);
    if (fds[fixed + 1].revents != 0) reap(r);
    if (r.kill_at && Clock::now() >= *r.kill_at) {
      ::kill(-1, SIGKILL);
      r.kill_at.reset();
    }
  }
}

int run(int argc, char** argv) {
  if (argc != 6 && argc != 9)
    fail("usage: board-relay STATUS OUT ERR IN COMMAND_FILE [ROWS COLS FDS]");
  Fd status_fd(::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!status_fd)
    fail(errno_text(std::string("board-relay: cannot open the status port ") + argv[1]));
  Status status(std::move(status_fd));
  if (::getpid() == 1) fork_relay(status);
  Relay r = set_up(std::move(status), argc, argv);
  r.status.say(line<FromBoard::ready>());
  serve(r);
}

}  // namespace

int main(int argc, char** argv) {
  return run_or_die(run, argc, argv, "board-relay: ", "out of memory");
}
