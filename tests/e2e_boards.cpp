// SPDX-License-Identifier: MIT
#include "e2e_boards.h"

const std::vector<ExampleBoard>& example_boards() {
  static const std::vector<ExampleBoard> boards = {
      {"sample",
       kSample,
       {{"usid", kUsid}, {"mac", kMac}},
       // Exact bytes, no case folding, no prefix; the unit address is not
       // part of the name, and the node's own properties are no fields.
       {"serial", "MAC", "ma", "mac ", "mac@20", "efuse", "compatible"},
       {}},
      {"board_a",
       kBoardA,
       {{"cpu-id", "\x4f\x3a\x9c\x21\x07\xd2\x55\x18\xa0\x61\x30\x8e\x1b\xf4\x72\xc9"_b},
        {"mac-address", "\x5a\x01\xc3\x7d\x00\x3e"_b},
        {"cpu-version", "\x10"},
        {"cpu-code", "\x35\x68"}},
       {"cpu-id@7", "cpu", "status"},
       {}},
      {"board_b",
       kBoardB,
       {{"chipid", "\x82\x00\x4c\x14\x00\x00\x81\x08\x02\x17\x30\x59\x2a\x6d\x0e\x11"_b},
        {"thermal-calib", "\x7b\x08\xb0\x07\x92\x07\x00\x00"_b},
        // speedbin@1c and speedbin@1e: the kernel lists @1e first.
        {"speedbin", "\x02\x00"_b}},
       {"speedbin@1c"},
       {{"board-info", unreadable(std::string(kNode) + "/board-info/reg")}}},
      {"duplicates", kDuplicates, {{"dup", "22"}, {"serial", kMac}}, {"dup@a", "id"}, {}},
  };
  return boards;
}

std::vector<Query> queries(const ExampleBoard& board, const std::string& prog) {
  std::vector<Query> q = {
      {"no argument", {}, "", usage(prog), 1},
      {"two arguments", {"usid", "mac"}, "", usage(prog), 1},
      {"empty key", {""}, "", "Empty keyname in argument\n", 1},
      {"--help", {"--help"}, usage(prog), "", 0},
      {"--version", {"--version"}, version_line(), "", 0},
      {"-h is a key", {"-h"}, "", "", 0},
  };
  for (const auto& [key, bytes] : board.fields) q.push_back({key, {key}, bytes, "", 0});
  for (const auto& key : board.absent) q.push_back({"absent " + key, {key}, "", "", 0});
  for (const auto& [key, line] : board.failures) q.push_back({key, {key}, "", line, 1});
  return q;
}
