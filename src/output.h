// SPDX-License-Identifier: MIT
// What every program here shares: an owned descriptor, the full write and
// the fatal exit. Both efuse-get and dtb-to-sysfs use these, so a failure
// looks and behaves the same in each.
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

// Writes every byte, riding out short writes, EINTR and a non-blocking
// descriptor that is full (it waits until it is writable). Returns 0, or
// the errno of the call that failed; a write that takes nothing is EIO.
int write_all(int fd, std::span<const unsigned char> data);
int write_all(int fd, std::string_view text);

// Writes every byte to standard output, or dies with "Unable to write to
// standard output: TEXT".
void write_out_or_fail(std::span<const unsigned char> bytes);
void write_out_or_fail(std::string_view text);

// Dies: writes `line` and a newline to stderr in one write, exits with
// status 1. It allocates nothing, so running out of memory can be reported.
[[noreturn]] void fail(std::string_view line);

// What a program's main does: returns what `run` returns, and dies with
// one line if an exception escapes it: `prefix` and then `out_of_memory`
// for std::bad_alloc, or the exception's own text.
int run_or_die(int (*run)(int, char**), int argc, char** argv, std::string_view prefix,
               std::string_view out_of_memory);
