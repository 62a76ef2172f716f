// SPDX-License-Identifier: MIT
// The pieces every program here shares: an owned descriptor, a write that
// writes every byte, and the fatal exit. efuse-get and the host tools all
// use them, so a failure looks and behaves the same in each.
#pragma once

#include <span>
#include <string_view>
#include <utility>

// Owns one file descriptor; closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes every byte. It retries after a short write or EINTR, and waits
// when a non-blocking descriptor is full. Returns 0, or the errno of the
// call that failed. A write that accepts no bytes counts as EIO.
int write_all(int fd, std::span<const unsigned char> data);
int write_all(int fd, std::string_view text);

// Writes every byte to standard output, or dies with "Unable to write to
// standard output: TEXT".
void write_out_or_fail(std::span<const unsigned char> bytes);
void write_out_or_fail(std::string_view text);

// Dies: writes `line` and a newline to stderr in one write, and exits with
// status 1. It allocates nothing, so it can report running out of memory.
[[noreturn]] void fail(std::string_view line);

// Each program's main calls this. It returns what `run` returns. If an
// exception escapes `run`, it dies with one line: `prefix` and then
// `out_of_memory` for std::bad_alloc, or `prefix` and the exception's own
// text for anything else.
int run_or_die(int (*run)(int, char**), int argc, char** argv, std::string_view prefix,
               std::string_view out_of_memory);
