// SPDX-License-Identifier: MIT
#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

// Sends bytes through one retry loop over write. The text overloads view their characters as
// bytes, the standard-output pair turns a returned errno into a fatal line, and fail ends the
// process. run_or_die wraps a program's run function, so an escaped exception leaves by the same
// exit.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Waits until a full non-blocking descriptor accepts bytes again.
int wait_writable(int fd) {
  // The wait has no time limit. An error or hang-up on the descriptor also ends it, and the next
  // write then reports the errno.
  pollfd p = {fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

int write_all(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int err = wait_writable(fd); err != 0) return err;
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;  // retrying would loop forever
    // If 3 of 10 bytes went out, the next pass sends the last 7.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_all(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

void write_out_or_fail(std::span<const unsigned char> bytes) {
  if (const int err = write_all(STDOUT_FILENO, bytes); err != 0)
    fail(std::string("Unable to write to standard output: ") + std::strerror(err));
}

void write_out_or_fail(std::string_view text) {
  write_out_or_fail({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

void fail(std::string_view line) {
  // One write keeps the line whole when several programs share stderr.
  std::array<char, 4096> buf;
  // A line of 4095 bytes still fits with its newline; one of 4096 takes the two writes below.
  if (line.size() < buf.size()) {
    std::copy_n(line.begin(), line.size(), buf.begin());
    buf[line.size()] = '\n';
    write_all(STDERR_FILENO, std::string_view(buf.data(), line.size() + 1));
  } else {
    write_all(STDERR_FILENO, line);
    write_all(STDERR_FILENO, "\n");
  }
  // exit runs no destructors of local objects, so a caller's open Fd is closed by the kernel
  // instead.
  std::exit(1);
}

int run_or_die(int (*run)(int, char**), int argc, char** argv, std::string_view prefix,
               std::string_view out_of_memory) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Write the message without building a string: there may be no memory
    // for one.
    if (prefix.empty()) fail(out_of_memory);
    write_all(STDERR_FILENO, prefix);
    fail(out_of_memory);
  } catch (const std::exception& e) {
    fail(std::string(prefix) + e.what());
  } catch (...) {
    fail(std::string(prefix) + "unexpected error");
  }
}
