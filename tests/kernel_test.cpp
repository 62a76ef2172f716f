// SPDX-License-Identifier: MIT
// The real kernel as the reference. Each example board boots once on
// Debian's arm64 kernel (tools/boot-board) and answers, in that one boot,
// every query the PC suite asks of it, checked against the same
// expectations. Then the kernel's whole device-tree view is set beside what
// the PC view (dtb-to-sysfs, then sysfs-copy in tools/run-on-device)
// presents for the very tree the kernel received.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_boards.h"
#include "e2e_support.h"

namespace {

// Why no board can boot here, or empty.
const std::string& boot_problem() {
  static const std::string problem = [] {
    if (std::string m = missing_settings(); !m.empty()) return m;
    const Result r = spawn({tool("boot-board"), "--check"});
    return r.status == 0 ? std::string() : r.err;
  }();
  return problem;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { require_no_problem(boot_problem()); }
};

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A guest script that runs every query and writes, for each, a header line
// "STATUS OUT_BYTES ERR_BYTES" and then the bytes of both streams.
std::string guest_script(const std::vector<Query>& qs) {
  std::string s;
  for (const Query& q : qs) {
    s += "efuse-get";
    for (const std::string& a : q.args) {
      s += ' ';
      s += shell_quoted(a);
    }
    s += " </dev/null >/tmp/o 2>/tmp/e; s=$?; "
         "echo \"$s $(wc -c </tmp/o) $(wc -c </tmp/e)\"; cat /tmp/o /tmp/e\n";
  }
  return s;
}

std::vector<Result> parse_records(const std::string& stream, std::size_t count) {
  std::vector<Result> records;
  std::size_t pos = 0;
  while (records.size() < count && pos < stream.size()) {
    const std::size_t eol = stream.find('\n', pos);
    if (eol == std::string::npos) break;
    std::istringstream header(stream.substr(pos, eol - pos));
    Result r;
    std::size_t out = 0, err = 0;
    if (!(header >> r.status >> out >> err)) break;
    pos = eol + 1;
    r.out = stream.substr(pos, out);
    r.err = stream.substr(pos + out, err);
    pos += out + err;
    records.push_back(r);
  }
  return records;
}

class Boots : public KernelTest, public ::testing::WithParamInterface<const ExampleBoard*> {};

TEST_P(Boots, EveryQueryOfTheBoard) {
  const ExampleBoard& board = *GetParam();
  const std::string top = setting("EFUSE_GET_SOURCE") + "/";
  const std::vector<Query> qs = queries(board, "efuse-get");
  const Result boot = spawn(
      {tool("boot-board"), top + board.source.dts, top + board.source.image, guest_script(qs)});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const std::vector<Result> got = parse_records(boot.out, qs.size());
  ASSERT_EQ(got.size(), qs.size()) << boot.out << boot.err;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(qs[i].title);
    EXPECT_EQ(got[i].out, qs[i].out);
    EXPECT_EQ(got[i].err, qs[i].err);
    EXPECT_EQ(got[i].status, qs[i].status);
  }
}

std::vector<const ExampleBoard*> all_boards() {
  std::vector<const ExampleBoard*> b;
  for (const ExampleBoard& e : example_boards()) b.push_back(&e);
  return b;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Boots, ::testing::ValuesIn(all_boards()),
                         [](const auto& param) { return std::string(param.param->name); });

// What tmpfs cannot show as sysfs does, and nothing else, is let through:
// a directory's size (sysfs says 0), and the size of a "security-*"
// property, which sysfs reports as 0 while it holds its bytes.
std::string without_named_differences(const std::string& manifest) {
  std::istringstream in(manifest);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // "TYPE MODE SIZE PATH[ VALUE]": the size is the third field.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if ((line.starts_with("d ") || line.starts_with("f ")) && c != std::string::npos) {
      const std::string path = line.substr(c + 1, line.find(' ', c + 1) - (c + 1));
      if (line[0] == 'd' || path.substr(path.rfind('/') + 1).starts_with("security-"))
        line = line.substr(0, b + 1).append("-").append(line, c);
    }
    out += line + "\n";
  }
  return out;
}

// The sample board, and one at the kernel's limits: more properties of
// one name than it renames, nodes deeper than it unflattens.
const Source kTreeFixtures[] = {kSample, {"tests/boards/extremes.dts", "examples/sample.img"}};

class TreeViews : public KernelTest, public ::testing::WithParamInterface<Source> {};

TEST_P(TreeViews, DeviceTreeViewMatchesThePcView) {
  const std::string top = setting("EFUSE_GET_SOURCE") + "/";
  const TmpTree t;
  // Compiled here: dtc refuses the fixture's repeated names unless told.
  const Result dtc =
      spawn({"dtc", "-q", "-E", "no-name_properties", "-E", "no-duplicate_property_names", "-I",
             "dts", "-O", "dtb", "-o", t.path("board.dtb"), top + GetParam().dts});
  ASSERT_EQ(dtc.status, 0) << dtc.err;
  const std::string manifest = setting("EFUSE_GET_MANIFEST");
  const Result boot = spawn({tool("boot-board"), "--with", manifest, "--dump-dtb",
                             t.path("final.dtb"), t.path("board.dtb"), top + GetParam().image,
                             "tree-manifest --sizes /sys/firmware/devicetree/base"});
  ASSERT_EQ(boot.status, 0) << boot.err;

  const Result layout =
      spawn({tool("lay-out-board"), t.path("final.dtb"), top + GetParam().image, t.path("dev")});
  ASSERT_EQ(layout.status, 0) << layout.err;
  std::vector<std::string> argv = {tool("run-on-device"), t.path("dev")};
  for (std::string& w : words(setting("EFUSE_GET_LAUNCHER"))) argv.push_back(std::move(w));
  argv.insert(argv.end(), {manifest, "--sizes", "/sys/firmware/devicetree/base"});
  const Result pc = spawn(argv);
  ASSERT_EQ(pc.status, 0) << pc.err;

  EXPECT_EQ(without_named_differences(pc.out), without_named_differences(boot.out));
}

INSTANTIATE_TEST_SUITE_P(Kernel, TreeViews, ::testing::ValuesIn(kTreeFixtures),
                         [](const auto& param) {
                           std::string n = param.param.dts;
                           n = n.substr(n.rfind('/') + 1);
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
