// SPDX-License-Identifier: MIT
// The example boards, and the answer the program must give on each, field
// by field. The PC suite (e2e_test.cpp) runs every query on the board laid
// out at the kernel's paths. The kernel suite (kernel_test.cpp) runs the
// same queries on the same board booted on a real kernel.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

// One run of the program: its arguments and the output it must give.
struct Query {
  std::string title;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

struct ExampleBoard {
  const char* name;
  Source source;
  std::vector<std::pair<std::string, std::string>> fields;    // key, its bytes
  std::vector<std::string> absent;                            // keys that give nothing
  std::vector<std::pair<std::string, std::string>> failures;  // key, the one stderr line
  std::string list;                                           // what --list prints
};

const std::vector<ExampleBoard>& example_boards();

// Returns every query of `board` and the command-line cases. The usage
// text in them names the program as `prog`.
std::vector<Query> queries(const ExampleBoard& board, const std::string& prog);

inline const std::string kUsid = "k417__11082203ra12204712893d\0\0\0\0"_b;
inline const std::string kMac = "\x02\x1c\x4d\x93\xe6\x71"_b;
