// SPDX-License-Identifier: MIT
// The real kernel as the reference, on every kernel series the machine's
// apt sources offer (tools/boot-board --kernels). Each example board boots
// once on each and answers, in that one boot, every query the PC suite
// asks of it, checked against the same expectations. The kernel's whole
// device-tree view is set beside what the PC view (dtb-to-sysfs, then
// sysfs-copy in tools/run-on-device) presents for the very tree the kernel
// received. And boards made at random from a seed answer every key and
// --list alike on both views.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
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

// One of each series the apt sources offer, oldest first; the default
// kernel alone when they cannot be asked (boot_problem() then says why).
const std::vector<std::string>& kernel_series() {
  static const std::vector<std::string> series = [] {
    std::vector<std::string> found;
    if (missing_settings().empty()) {
      std::istringstream in(spawn({tool("boot-board"), "--kernels"}).out);
      for (std::string s, package; in >> s >> package;) found.push_back(s);
    }
    if (found.empty()) found.push_back("default");
    return found;
  }();
  return series;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { require_no_problem(boot_problem()); }
};

// boot-board on kernel series `kernel`, with `args`.
Result boot(const std::string& kernel, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "EFUSE_GET_KERNEL=" + kernel, tool("boot-board")};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv);
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A script that runs every query and writes, for each, a header line
// "STATUS OUT_BYTES ERR_BYTES" and then the bytes of both streams. Its
// files are its own: on the PC view /tmp is the machine's, shared.
std::string query_script(const std::vector<Query>& qs) {
  std::string s = "d=$(mktemp -d) || exit 1\n";
  for (const Query& q : qs) {
    s += "efuse-get";
    for (const std::string& a : q.args) {
      s += ' ';
      s += shell_quoted(a);
    }
    s += " </dev/null >\"$d/o\" 2>\"$d/e\"; s=$?; "
         "echo \"$s $(wc -c <\"$d/o\") $(wc -c <\"$d/e\")\"; cat \"$d/o\" \"$d/e\"\n";
  }
  return s + "rm -rf \"$d\"\n";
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

// Each record beside the one it must equal, named by its query.
void expect_records(const std::vector<Result>& got, const std::vector<Result>& want,
                    const std::vector<Query>& qs) {
  for (std::size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(qs[i].title);
    EXPECT_EQ(got[i].out, want[i].out);
    EXPECT_EQ(got[i].err, want[i].err);
    EXPECT_EQ(got[i].status, want[i].status);
  }
}

std::string test_name(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// --- Every query of every example board, on every kernel.

struct KernelBoard {
  std::string kernel;
  const ExampleBoard* board;
};

void PrintTo(const KernelBoard& p, std::ostream* os) { *os << p.kernel << " " << p.board->name; }

std::vector<KernelBoard> kernel_boards() {
  std::vector<KernelBoard> all;
  for (const std::string& k : kernel_series())
    for (const ExampleBoard& b : example_boards()) all.push_back({k, &b});
  return all;
}

class Boots : public KernelTest, public ::testing::WithParamInterface<KernelBoard> {};

TEST_P(Boots, EveryQueryOfTheBoard) {
  const ExampleBoard& board = *GetParam().board;
  const std::string top = setting("EFUSE_GET_SOURCE") + "/";
  const std::vector<Query> qs = queries(board, "efuse-get");
  const Result r =
      boot(GetParam().kernel, {top + board.source.dts, top + board.source.image, query_script(qs)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Result> got = parse_records(r.out, qs.size());
  ASSERT_EQ(got.size(), qs.size()) << r.out << r.err;
  std::vector<Result> want;
  for (const Query& q : qs) want.push_back({q.out, q.err, q.status});
  expect_records(got, want, qs);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Boots, ::testing::ValuesIn(kernel_boards()),
                         [](const auto& param) {
                           return test_name(param.param.kernel + "_" + param.param.board->name);
                         });

// --- The kernel's device-tree view beside the PC view of the same tree.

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

struct KernelTree {
  std::string kernel;
  Source fixture;
};

void PrintTo(const KernelTree& p, std::ostream* os) { *os << p.kernel << " " << p.fixture.dts; }

std::vector<KernelTree> kernel_trees() {
  std::vector<KernelTree> all;
  for (const std::string& k : kernel_series())
    for (const Source& s : kTreeFixtures) all.push_back({k, s});
  return all;
}

class TreeViews : public KernelTest, public ::testing::WithParamInterface<KernelTree> {};

TEST_P(TreeViews, DeviceTreeViewMatchesThePcView) {
  const auto& [kernel, fixture] = GetParam();
  const std::string top = setting("EFUSE_GET_SOURCE") + "/";
  const TmpTree t;
  // Compiled here: dtc refuses the fixture's repeated names unless told.
  const Result dtc =
      spawn({"dtc", "-q", "-E", "no-name_properties", "-E", "no-duplicate_property_names", "-I",
             "dts", "-O", "dtb", "-o", t.path("board.dtb"), top + fixture.dts});
  ASSERT_EQ(dtc.status, 0) << dtc.err;
  const std::string manifest = setting("EFUSE_GET_MANIFEST");
  const Result r =
      boot(kernel, {"--with", manifest, "--dump-dtb", t.path("final.dtb"), t.path("board.dtb"),
                    top + fixture.image, "tree-manifest --sizes /sys/firmware/devicetree/base"});
  ASSERT_EQ(r.status, 0) << r.err;

  const Result layout =
      spawn({tool("lay-out-board"), t.path("final.dtb"), top + fixture.image, t.path("dev")});
  ASSERT_EQ(layout.status, 0) << layout.err;
  std::vector<std::string> argv = {tool("run-on-device"), t.path("dev")};
  for (std::string& w : words(setting("EFUSE_GET_LAUNCHER"))) argv.push_back(std::move(w));
  argv.insert(argv.end(), {manifest, "--sizes", "/sys/firmware/devicetree/base"});
  const Result pc = spawn(argv);
  ASSERT_EQ(pc.status, 0) << pc.err;

  EXPECT_EQ(without_named_differences(pc.out), without_named_differences(r.out));
}

INSTANTIATE_TEST_SUITE_P(Kernel, TreeViews, ::testing::ValuesIn(kernel_trees()),
                         [](const auto& param) {
                           std::string n = param.param.fixture.dts;
                           n = n.substr(n.rfind('/') + 1);
                           return test_name(param.param.kernel + "_" + n.substr(0, n.find('.')));
                         });

// --- Boards made at random: the PC view and the kernel answer alike.

// The seed: EFUSE_GET_SEED when set, so that a failure can be replayed,
// else a new one each run; printed either way.
unsigned seed() {
  static const unsigned s = [] {
    const char* v = std::getenv("EFUSE_GET_SEED");
    const unsigned chosen = v && *v ? static_cast<unsigned>(std::stoul(v)) : std::random_device{}();
    std::cout << "random boards: seed " << chosen << " (EFUSE_GET_SEED=" << chosen
              << " replays them)\n";
    return chosen;
  }();
  return s;
}

struct RandomBoard {
  std::string dts, image;
  std::vector<std::string> keys;  // every name it has, and one it has not
};

// A board of up to eight fields over an image of 1 to 200 bytes: names that
// repeat, explicit `name` properties, `reg` of one, two or three cells or
// none, offsets past the image's end, and no alignment to speak of.
RandomBoard random_board(std::mt19937& rng) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  static const char* const kNames[] = {"mac", "serial", "calib", "id"};
  RandomBoard b;
  const unsigned size = 1 + pick(200);
  for (unsigned i = 0; i < size; ++i) b.image += static_cast<char>(pick(256));
  std::set<std::string> names;
  b.dts =
      "/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n\tefuse {\n"
      "\t\t#address-cells = <1>;\n\t\t#size-cells = <1>;\n";
  const unsigned fields = 1 + pick(8);
  for (unsigned i = 0; i < fields; ++i) {
    const std::string node = kNames[pick(4)];
    std::ostringstream f;
    f << "\t\t" << node << "@" << std::hex << i << std::dec << " {";
    std::string name = node;
    if (pick(4) == 0) {
      name = kNames[pick(4)] + std::string(pick(2) ? "-x" : "");
      f << " name = \"" << name << "\";";
    }
    names.insert(name);
    const unsigned offset = pick(size + 16), length = pick(24);
    switch (pick(8)) {
      case 0:
        break;  // no reg: a query of it fails
      case 1:
        f << " reg = <" << offset << ">;";
        break;
      case 2:
        f << " reg = <" << offset << " " << length << " " << pick(9) << ">;";
        break;
      default:
        f << " reg = <" << offset << " " << length << ">;";
    }
    b.dts += f.str() + " };\n";
  }
  b.dts += "\t};\n};\n";
  b.keys.assign(names.begin(), names.end());
  b.keys.push_back("absent");
  return b;
}

class RandomBoards : public KernelTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RandomBoards, PcViewAndKernelAgree) {
  constexpr int kBoards = 4;
  std::mt19937 rng(seed());  // the same boards on every kernel
  SCOPED_TRACE("EFUSE_GET_SEED=" + std::to_string(seed()));
  const TmpTree t;
  // The program under test as `efuse-get` on the PC view's PATH.
  std::string launch = "#!/bin/sh\nexec";
  for (const std::string& w : program_argv()) launch += " " + shell_quoted(w);
  t.file("bin/efuse-get", launch + " \"$@\"\n");
  std::filesystem::permissions(t.path("bin/efuse-get"), std::filesystem::perms::owner_all);
  for (int n = 0; n < kBoards; ++n) {
    const RandomBoard b = random_board(rng);
    SCOPED_TRACE("board " + std::to_string(n) + ":\n" + b.dts);
    const std::string dir = "board" + std::to_string(n);
    t.file(dir + "/board.dts", b.dts);
    t.file(dir + "/image", b.image);
    std::vector<Query> qs;
    for (const std::string& k : b.keys) qs.push_back({k, {k}, "", "", 0});
    qs.push_back({"--list", {"--list"}, "", "", 0});
    const std::string script = query_script(qs);

    const Result lay = spawn({tool("lay-out-board"), t.path(dir + "/board.dts"),
                              t.path(dir + "/image"), t.path(dir + "/dev")});
    ASSERT_EQ(lay.status, 0) << lay.err;
    const Result pc = spawn({tool("run-on-device"), t.path(dir + "/dev"), "env",
                             "PATH=" + t.path("bin") + ":/usr/bin:/bin", "sh", "-c", script});
    const Result k = boot(GetParam(), {t.path(dir + "/board.dts"), t.path(dir + "/image"), script});
    ASSERT_EQ(pc.status, 0) << pc.err;
    ASSERT_EQ(k.status, 0) << k.err;
    const std::vector<Result> on_pc = parse_records(pc.out, qs.size());
    const std::vector<Result> on_kernel = parse_records(k.out, qs.size());
    ASSERT_EQ(on_pc.size(), qs.size()) << pc.out;
    ASSERT_EQ(on_kernel.size(), qs.size()) << k.out << k.err;
    expect_records(on_kernel, on_pc, qs);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RandomBoards, ::testing::ValuesIn(kernel_series()),
                         [](const auto& param) { return test_name(param.param); });

}  // namespace
