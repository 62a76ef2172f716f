// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "efuse_list.h"
#include "efuse_lookup.h"
#include "output.h"
#include "syscall_faults.h"
#include "tmp_tree.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

std::string image() { return counting_image(); }

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.file("efuse/name", "efuse\0"_b);  // the node's own: never a field
    t_.file("nvmem", image());
  }
  void field(const std::string& dir, std::string_view name, std::optional<std::string> r) {
    t_.file("efuse/" + dir + "/name", name);
    if (r) t_.file("efuse/" + dir + "/reg", *r);
  }
  std::string list() const {
    std::string out;
    list_efuse_fields_at(node(), t_.path("nvmem"), [&](std::string_view l) { out += l; });
    return out;
  }
  // The line whose node column is `dir`.
  std::string line_of(const std::string& dir) const {
    for (const std::string& l : split(list(), '\n')) {
      const std::vector<std::string> cols = split(l, '\t');
      if (cols.size() >= 4 && cols[3] == dir) return l;
    }
    return "(no line for " + dir + ")";
  }
  // The child directories in the order the node lists them.
  std::vector<std::string> listed(const std::vector<std::string>& among) const {
    std::vector<std::string> order;
    DIR* d = opendir(node().c_str());
    while (const dirent* e = d ? readdir(d) : nullptr)
      if (std::find(among.begin(), among.end(), e->d_name) != among.end())
        order.push_back(e->d_name);
    if (d) closedir(d);
    return order;
  }
  std::string node() const { return t_.path("efuse"); }

  TmpTree t_;
};

TEST(Escaped, KeepsEveryLineOneLineAndEveryByteVisible) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"mac-address", "mac-address"},
      {"a\tb", "a\\tb"},
      {"a\nb\r", "a\\nb\\r"},
      {"back\\slash", "back\\\\slash"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {"caf\xc3\xa9", "caf\\303\\251"},  // UTF-8 is bytes outside ASCII too
      {"\0"_b, "\\000"},
      {"sp ace~", "sp ace~"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST_F(ListTest, EachFieldItsLineAndOnlyTheNotesThatSaySomething) {
  const struct {
    std::string dir, name;
    std::optional<std::string> reg;
    std::string line;
  } cases[] = {
      {"mac@20", "mac\0"_b, reg(0x20, 6), "mac\t0x20\t6\tmac@20"},
      {"whole", "whole\0"_b, reg(0, 64), "whole\t0x0\t64\twhole"},
      {"bare", "bare", reg(1, 2), "bare\t0x1\t2\tbare"},  // a name without NUL
      {"zero", "zero\0"_b, reg(0, 0), "zero\t0x0\t0\tzero"},
      {"far-empty", "far-empty\0"_b, reg(100, 0), "far-empty\t0x64\t0\tfar-empty"},
      {"noreg", "noreg\0"_b, std::nullopt, "noreg\t-\t-\tnoreg\tno reg: a query fails"},
      {"four", "four\0"_b, reg(8, 5).substr(0, 4),
       "four\t0x8\t0\tfour\treg of 4 bytes: the missing cells read as 0"},
      {"empty-reg", "empty-reg\0"_b, "",
       "empty-reg\t0x0\t0\tempty-reg\treg of 0 bytes: the missing cells read as 0"},
      {"long", "long\0"_b, reg(1, 2) + reg(3, 4),
       "long\t0x1\t2\tlong\treg holds more than two cells: only the first two are read"},
      {"tail", "tail\0"_b, reg(60, 8),
       "tail\t0x3c\t8\ttail\tthe image ends at 0x40, before the field ends"},
      {"past", "past\0"_b, reg(64, 1),
       "past\t0x40\t1\tpast\tthe image ends at 0x40, before the field starts"},
      {"huge", "huge\0"_b, reg(0xffffffff, 0xffffffff),
       "huge\t0xffffffff\t4294967295\thuge\tthe image ends at 0x40, before the field starts"},
      {"empty-name", "\0"_b, reg(1, 1), "\t0x1\t1\tempty-name\tempty name: no query reaches it"},
      {"opt", "--list\0"_b, reg(1, 1),
       "--list\t0x1\t1\topt\tnamed like an option: no query reaches it"},
      {"odd\tdir", "a\tb\\c\n\x01\0"_b, reg(2, 2), "a\\tb\\\\c\\n\\001\t0x2\t2\todd\\tdir"},
  };
  for (const auto& c : cases) {
    field(c.dir, c.name, c.reg);
    // The node column is escaped too: find the line by what it shows.
    EXPECT_EQ(line_of(escaped(c.dir)), c.line) << c.dir;
    t_.remove("efuse/" + c.dir);
  }
}

TEST_F(ListTest, BitsAreNamedAsNotApplied) {
  field("ver", "ver\0"_b, reg(0x1c, 1));
  t_.file("efuse/ver/bits", reg(3, 3));
  EXPECT_EQ(line_of("ver"), "ver\t0x1c\t1\tver\tbits <3 3> not applied: the bytes are whole");
}

// A `reg` or `bits` that exists and cannot be read gets a note, and the
// list goes on. A query of that field fails on `reg`, and never reads
// `bits`. A link that loops cannot be opened, even by root. A driver that
// refuses an attribute lets it open, then fails every read with EIO.
TEST_F(ListTest, UnreadableRegAndBitsAreNotes) {
  field("next", "next\0"_b, reg(2, 2));
  const auto reads_fail = [&](const std::string& file) {
    t_.file("efuse/odd/" + file, reg(1, 1));
    faults().io_fail_file = t_.path("efuse/odd/" + file);
    faults().io_errno = EIO;
  };
  const struct {
    const char* what;
    bool has_reg;  // a reg that a query reads
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"reg a directory", false, [&] { t_.dir("efuse/odd/reg"); },
       "odd\t-\t-\todd\treg cannot be read: a query fails"},
      {"reg a link loop", false, [&] { t_.link("efuse/odd/reg", "reg"); },
       "odd\t-\t-\todd\treg cannot be read: a query fails"},
      {"reg whose reads fail", false, [&] { reads_fail("reg"); },
       "odd\t-\t-\todd\treg cannot be read: a query fails"},
      {"reg a dangling link", false, [&] { t_.link("efuse/odd/reg", "absent"); },
       "odd\t-\t-\todd\tno reg: a query fails"},
      {"bits a directory", true, [&] { t_.dir("efuse/odd/bits"); },
       "odd\t0x1\t1\todd\tbits cannot be read"},
      {"bits a link loop", true, [&] { t_.link("efuse/odd/bits", "bits"); },
       "odd\t0x1\t1\todd\tbits cannot be read"},
      {"bits whose reads fail", true, [&] { reads_fail("bits"); },
       "odd\t0x1\t1\todd\tbits cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultScope scope;
    field("odd", "odd\0"_b, c.has_reg ? std::optional(reg(1, 1)) : std::nullopt);
    c.make();
    const std::vector<std::string> lines = split(list(), '\n');
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(line_of("odd"), c.line);
    EXPECT_EQ(line_of("next"), "next\t0x2\t2\tnext");
    const auto query = [&](std::string_view key) {
      const Bytes got = find_efuse_key_at(node(), t_.path("nvmem"), key);
      return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(query("next"), image().substr(2, 2));
    if (c.has_reg)
      EXPECT_EQ(query("odd"), image().substr(1, 1));
    else
      EXPECT_EXIT(query("odd"), ExitedWithCode(1),
                  StrEq("Unable to read file " + node() + "/odd/reg\n"));
    t_.remove("efuse/odd");
  }
}

// In any listing order, one line can carry every kind of note, and the
// notes always come in this order: shadowed, the image, reg, bits, the
// name.
TEST_F(ListTest, NotesComeInOneOrder) {
  for (const char* d : {"p", "q"}) {
    field(d, "--list\0"_b, reg(0x40, 1) + reg(0, 0));
    t_.file("efuse/" + std::string(d) + "/bits", reg(1, 2));
  }
  field("r", "--list\0"_b, std::nullopt);
  t_.dir("efuse/r/reg");
  t_.dir("efuse/r/bits");
  const std::vector<std::string> order = listed({"p", "q", "r"});
  ASSERT_EQ(order.size(), 3u);
  std::string expected;
  for (const std::string& d : order) {
    expected += "--list\t" + std::string(d == "r" ? "-\t-" : "0x40\t1") + "\t" + d + "\t";
    if (d != order[0]) expected += "shadowed by " + order[0] + "; ";
    if (d == "r")
      expected += "reg cannot be read: a query fails; bits cannot be read";
    else
      expected +=
          "the image ends at 0x40, before the field starts; "
          "reg holds more than two cells: only the first two are read; "
          "bits <1 2> not applied: the bytes are whole";
    expected += "; named like an option: no query reaches it\n";
  }
  EXPECT_EQ(list(), expected);
}

TEST_F(ListTest, WithoutAnImageNothingIsSaidAboutItsEnd) {
  field("tail", "tail\0"_b, reg(60, 8));
  for (const bool as_dir : {false, true}) {
    t_.remove("nvmem");
    if (as_dir) t_.dir("nvmem");  // not a file, so its size tells nothing
    EXPECT_EQ(list(), "tail\t0x3c\t8\ttail\n") << "nvmem a directory: " << as_dir;
  }
}

// The lines come in the order in which a query meets the children. Each
// later field of a name is shadowed by the node that a query of the name
// reads.
TEST_F(ListTest, ListingOrderAndShadowedDuplicates) {
  const std::vector<std::string> dirs = {"one", "two", "three", "four"};
  for (std::size_t i = 0; i < dirs.size(); ++i)
    field(dirs[i], i == 3 ? "other\0"_b : "dup\0"_b, reg(static_cast<std::uint32_t>(i), 1));
  const std::vector<std::string> order = listed(dirs);
  ASSERT_EQ(order.size(), 4u);
  std::string first_dup;
  std::string expected;
  for (const std::string& d : order) {
    const std::uint32_t i =
        static_cast<std::uint32_t>(std::find(dirs.begin(), dirs.end(), d) - dirs.begin());
    expected += (i == 3 ? "other" : "dup") + std::string("\t0x") + std::to_string(i) + "\t1\t" + d;
    if (i != 3 && !first_dup.empty()) expected += "\tshadowed by " + first_dup;
    if (i != 3 && first_dup.empty()) first_dup = d;
    expected += "\n";
  }
  EXPECT_EQ(list(), expected);
  const Bytes got = find_efuse_key_at(node(), t_.path("nvmem"), "dup");
  const std::uint32_t first_index =
      static_cast<std::uint32_t>(std::find(dirs.begin(), dirs.end(), first_dup) - dirs.begin());
  EXPECT_EQ(std::string(got.begin(), got.end()), image().substr(first_index, 1));
}

// A query of every name the list shows unshadowed gives exactly the bytes
// its columns say.
TEST_F(ListTest, EveryUnshadowedLineIsWhatAQueryGives) {
  field("a", "alpha\0"_b, reg(3, 5));
  field("b", "beta\0"_b, reg(60, 8));
  field("c", "alpha\0"_b, reg(10, 2));
  field("d", "gamma", reg(0, 0));
  field("e", "delta\0"_b, reg(20, 1) + reg(30, 1));
  for (const std::string& l : split(list(), '\n')) {
    SCOPED_TRACE(l);
    const std::vector<std::string> cols = split(l, '\t');
    ASSERT_GE(cols.size(), 4u);
    if (cols.size() > 4 && cols[4].find("shadowed") != std::string::npos) continue;
    const std::size_t offset = std::stoul(cols[1], nullptr, 16), length = std::stoul(cols[2]);
    const Bytes got = find_efuse_key_at(node(), t_.path("nvmem"), cols[0]);
    EXPECT_EQ(std::string(got.begin(), got.end()),
              length == 0 ? "" : image().substr(std::min(offset, image().size()), length));
  }
}

TEST_F(ListTest, NoChildrenNoLines) { EXPECT_EQ(list(), ""); }

// The list fails only where every query fails, and with the same line: at
// a child whose `name` cannot be read, or when the node cannot be listed.
// The lines written before the failing child stay written.
TEST_F(ListTest, FailsOnlyWhereEveryQueryFails) {
  field("good", "good\0"_b, reg(1, 1));
  t_.dir("efuse/bare");
  const std::vector<std::string> order = listed({"good", "bare"});
  ASSERT_EQ(order.size(), 2u);
  const std::string before = order[0] == "good" ? "good\t0x1\t1\tgood\n" : "";
  const auto to_stderr = [](std::string_view l) { write_all(STDERR_FILENO, l); };
  EXPECT_EXIT(list_efuse_fields_at(node(), t_.path("nvmem"), to_stderr), ExitedWithCode(1),
              StrEq(before + "Unable to read file " + node() + "/bare/name\n"));
  EXPECT_EXIT(list_efuse_fields_at(t_.path("absent"), t_.path("nvmem"), to_stderr),
              ExitedWithCode(1),
              StrEq("Error when iterate " + t_.path("absent") +
                    ": error code:2 error message: No such file or directory\n"));
}

}  // namespace
