// SPDX-License-Identifier: MIT
// The pieces that the host tools (dtb-to-sysfs and sysfs-copy) share to
// build a device-tree view on the build machine. Everything is created
// relative to its parent's descriptor and never through a symbolic link,
// so a hostile name or a planted link cannot lead outside the directory
// being filled.
//
// A function named _or_die ends the run with one line. It throws the line,
// and the program's main (run_or_die) prints it after the program's name
// and exits with status 1. It throws instead of exiting so that a fuzzer
// can run the same code again and again, and so that every descriptor is
// closed on the way out.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

// Throws `line`, made safe to print. Bytes outside printable ASCII are
// escaped. A line that is too long is cut in the middle, because a crafted
// blob can make a path of any length.
[[noreturn]] void die(std::string_view line);
[[noreturn]] void die_errno(std::string_view what, int err);

// Every byte up to end of file.
std::vector<char> read_all_or_die(const Fd& fd, const std::string& path);

// Reads every byte up to the end of the file, or only the first `limit`
// bytes. A caller can ask for one byte more than it accepts: it then knows
// the file is too large without reading all of it.
std::vector<char> read_up_to_or_die(const Fd& fd, std::size_t limit, const std::string& path);

// Returns the names in the directory `dirfd`, without "." and "..", in
// the order the directory lists them. Messages call the directory `path`.
std::vector<std::string> names_or_die(int dirfd, const std::string& path);

// Opens DIR, and makes it if it does not exist. DIR must be new or empty,
// or leftover files would mix with the new layout.
Fd open_empty_dir_or_die(const std::string& path);

// Makes a new file `name` in `dirfd` that holds `bytes`, with `mode`.
void make_file_or_die(int dirfd, const std::string& name, mode_t mode, std::span<const char> bytes,
                      const std::string& path);

// Makes a new directory `name` in `dirfd` and opens it. The caller sets
// its mode once it is filled, because a read-only directory could not be
// filled.
Fd make_dir_or_die(int dirfd, const std::string& name, const std::string& path);
