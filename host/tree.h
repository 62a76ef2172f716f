// SPDX-License-Identifier: MIT
// Making a device-tree view on the build host: the pieces dtb-to-sysfs and
// sysfs-copy share. Everything is created relative to its parent's
// descriptor and never through a symbolic link, so a hostile name or a
// planted link cannot lead outside the directory being filled.
//
// Functions named _or_die end the run with one line: they throw it, and
// the program's main (run_or_die) prints it after the program's name and
// exits with status 1. Thrown rather than exited, so that a fuzzer can run
// the same code again and again, and every descriptor is closed on the way
// out.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

// Throws `line`, made safe to print: bytes outside printable ASCII
// escaped, and cut in the middle when longer than a line should be (a
// crafted blob can make a path of any length).
[[noreturn]] void die(std::string_view line);
[[noreturn]] void die_errno(std::string_view what, int err);

// Every byte up to end of file.
std::vector<char> read_all_or_die(const Fd& fd, const std::string& path);

// Every byte up to end of file, or the first `limit` bytes: a caller that
// asks for one byte more than it takes knows the file is too large without
// reading all of it.
std::vector<char> read_up_to_or_die(const Fd& fd, std::size_t limit, const std::string& path);

// The names in the directory `dirfd` (called `path` in messages), without
// "." and "..", in the order it lists them.
std::vector<std::string> names_or_die(int dirfd, const std::string& path);

// DIR, made if need be; it must be new or empty, or leftovers would mix
// with what is laid out.
Fd open_empty_dir_or_die(const std::string& path);

// A new file `name` in `dirfd` holding `bytes`, with `mode`.
void make_file_or_die(int dirfd, const std::string& name, mode_t mode, std::span<const char> bytes,
                      const std::string& path);

// A new directory `name` in `dirfd`, opened; its mode is set by the caller
// once it is filled (a read-only one could not be filled).
Fd make_dir_or_die(int dirfd, const std::string& name, const std::string& path);
