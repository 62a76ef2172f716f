// SPDX-License-Identifier: MIT
// efuse-get: write one eFuse field's raw bytes to standard output.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "efuse_list.h"
#include "efuse_lookup.h"
#include "options.h"
#include "output.h"

namespace {

// The program's name when argv[0] is missing or empty. Since Linux 5.18
// the kernel turns an empty argv into a single empty string.
constexpr std::string_view kDefaultName = "efuse-get";
constexpr std::string_view kVersionLine = "efuse-get " EFUSE_GET_VERSION "\n";

// Scripts and callers match the usage text, and the "Empty keyname in
// argument" line below, byte for byte: neither may be reworded, not even
// to fix its English.
std::string usage(std::string_view name) {
  const std::string prog(name);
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

void print_usage(std::string_view prog) { write_all(STDERR_FILENO, usage(prog)); }

// -h and --help print the usage text and then this list of options.
constexpr std::string_view kOptionsHelp =
    "\n"
    "Options:\n"
    "  -h, --help  this text\n"
    "  --list      the board's fields, one a line: name, offset, length, node, notes\n"
    "  --version   the version\n";

int run(int argc, char** argv) {
  const std::string_view prog = argc > 0 && argv[0] && *argv[0] ? argv[0] : kDefaultName;
  if (argc != 2) {
    print_usage(prog);
    return 1;
  }
  const std::string_view key = argv[1];
  if (key.empty()) fail("Empty keyname in argument");
  // An option word is never a key, so a field with such a name cannot be
  // queried.
  if (const std::optional<Option> option = option_named(key)) {
    switch (*option) {
      case Option::help:
        write_out_or_fail(usage(prog) + std::string(kOptionsHelp));
        break;
      case Option::list:
        list_efuse_fields([](std::string_view line) { write_out_or_fail(line); });
        break;
      case Option::version:
        write_out_or_fail(kVersionLine);
        break;
    }
    return 0;
  }
  write_out_or_fail(find_efuse_key(key));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_or_die(run, argc, argv, "", "Out of memory"); }
