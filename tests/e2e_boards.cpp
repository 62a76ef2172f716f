// SPDX-License-Identifier: MIT
#include "e2e_boards.h"

const std::vector<ExampleBoard>& example_boards() {
  static const std::vector<ExampleBoard> boards = {
      {"sample",
       kSample,
       {{"usid", kUsid}, {"mac", kMac}},
       // A key matches exact bytes, with no case folding and no prefix
       // match. The unit address is not part of the name, and the node's
       // own properties are not fields.
       {"serial", "MAC", "ma", "mac ", "mac@20", "efuse", "compatible"},
       {},
       "mac\t0x20\t6\tmac@20\n"
       "usid\t0x0\t32\tusid@0\n"},
      {"board_a",
       kBoardA,
       {{"cpu-id", "\x4f\x3a\x9c\x21\x07\xd2\x55\x18\xa0\x61\x30\x8e\x1b\xf4\x72\xc9"_b},
        {"mac-address", "\x5a\x01\xc3\x7d\x00\x3e"_b},
        {"cpu-version", "\x10"},
        {"cpu-code", "\x35\x68"}},
       {"cpu-id@7", "cpu", "status"},
       {},
       "mac-address\t0x90\t6\tmac-address@90\n"
       "cpu-version\t0x1c\t1\tcpu-version@1c\tbits <3 3> not applied: the bytes are whole\n"
       "cpu-code\t0x2\t2\tcpu-code@2\n"
       "cpu-id\t0x7\t16\tcpu-id@7\n"
       "log-leakage\t0x22\t1\tlog-leakage@22\n"},
      {"board_b",
       kBoardB,
       {{"chipid", "\x82\x00\x4c\x14\x00\x00\x81\x08\x02\x17\x30\x59\x2a\x6d\x0e\x11"_b},
        {"thermal-calib", "\x7b\x08\xb0\x07\x92\x07\x00\x00"_b},
        // Of speedbin@1c and speedbin@1e, the kernel lists @1e first.
        {"speedbin", "\x02\x00"_b}},
       {"speedbin@1c"},
       {{"board-info", unreadable(std::string(kNode) + "/board-info/reg")}},
       "chipid\t0x0\t16\tchipid@0\n"
       "board-info\t-\t-\tboard-info\tno reg: a query fails\n"
       "speedbin\t0x1e\t2\tspeedbin@1e\n"
       "speedbin\t0x1c\t2\tspeedbin@1c\tshadowed by speedbin@1e\n"
       "thermal-calib\t0x14\t8\tthermal-calib@14\n"},
      {"duplicates",
       kDuplicates,
       {{"dup", "22"}, {"serial", kMac}},
       {"dup@a", "id"},
       {},
       // dup@a hashes lowest of the five, so a query gives that one.
       "dup\t0xa\t2\tdup@a\n"
       "serial\t0x20\t6\tid@20\n"
       "dup\t0x10\t2\tdup@10\tshadowed by dup@a\n"
       "dup\t0x4\t2\tdup@4\tshadowed by dup@a\n"
       "dup\t0x0\t2\tdup@0\tshadowed by dup@a\n"
       "dup\t0xc\t2\tdup@c\tshadowed by dup@a\n"},
      {"notes",
       kNotes,
       // A `bits` is never applied, and a directory there is never read.
       {{"serial", "k417__11"}, {"ver", "1"}, {"trim", "2"}},
       // tail@120 hashes first and lies past the image.
       {"tail", "tail@fc", "cal@100"},
       {{"info", unreadable(std::string(kNode) + "/info/reg")},
        {"blank", unreadable(std::string(kNode) + "/blank/reg")}},
       // Every field is listed, even one whose files cannot be read.
       "serial\t0x0\t8\tserial@0\n"
       "\t0x40\t1\tid@40\tempty name: no query reaches it\n"
       "tail\t0x120\t4\ttail@120\tthe image ends at 0x100, before the field starts; "
       "reg holds more than two cells: only the first two are read; "
       "bits <0 4> not applied: the bytes are whole\n"
       "tail\t0xfc\t8\ttail@fc\tshadowed by tail@120; "
       "the image ends at 0x100, before the field ends\n"
       "--list\t0x180\t2\tcal@180\tthe image ends at 0x100, before the field starts; "
       "reg holds more than two cells: only the first two are read; "
       "bits <1 2> not applied: the bytes are whole; named like an option: no query reaches it\n"
       "info\t-\t-\tinfo\treg cannot be read: a query fails\n"
       "--list\t0x100\t2\tcal@100\tshadowed by cal@180; "
       "the image ends at 0x100, before the field starts; named like an option: no query "
       "reaches it\n"
       "blank\t-\t-\tblank\tno reg: a query fails\n"
       "trim\t0x11\t1\ttrim@11\tbits <2 3> not applied: the bytes are whole\n"
       "ver\t0x10\t1\tver@10\tbits cannot be read\n"},
      {"refused",
       kRefused,
       {},
       // A field of offset and length 0 reads no image, so it needs none.
       {"blank", "mac"},
       {{"serial", unreadable(kNvmem)}, {"short", unreadable(kNvmem)}},
       "serial\t0x0\t8\tserial@0\n"
       "short\t0x30\t0\tshort@30\treg of 4 bytes: the missing cells read as 0\n"
       "blank\t0x0\t0\tblank@40\n"},
  };
  return boards;
}

std::vector<Query> queries(const ExampleBoard& board, const std::string& prog) {
  std::vector<Query> q = {
      {"no argument", {}, "", usage(prog), 1},
      {"two arguments", {"usid", "mac"}, "", usage(prog), 1},
      {"empty key", {""}, "", "Empty keyname in argument\n", 1},
      {"--help", {"--help"}, help(prog), "", 0},
      {"-h", {"-h"}, help(prog), "", 0},
      {"--version", {"--version"}, version_line(), "", 0},
      {"--list", {"--list"}, board.list, "", 0},
      {"--list with a key", {"--list", "mac"}, "", usage(prog), 1},
      {"other dashes are keys", {"--"}, "", "", 0},
  };
  for (const auto& [key, bytes] : board.fields) q.push_back({key, {key}, bytes, "", 0});
  for (const auto& key : board.absent) q.push_back({"absent " + key, {key}, "", "", 0});
  for (const auto& [key, line] : board.failures) q.push_back({key, {key}, "", line, 1});
  return q;
}
