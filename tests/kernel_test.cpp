// SPDX-License-Identifier: MIT
// The kernel suite. It uses the real kernel as the reference, on every
// kernel series that the machine's apt sources offer (tools/boot-board
// --kernels). It checks four things:
//   - Each example board boots once on each series. In that one boot it
//     answers every query that the PC suite asks of it, and the answers
//     are checked against the same expectations.
//   - The kernel's whole device-tree view is compared with the PC view of
//     the very tree the kernel received. The PC view is made by
//     dtb-to-sysfs, then sysfs-copy in tools/run-on-device.
//   - Boards made at random from a seed give the same answer to every key
//     and to --list in both views.
//   - Each case of a table of fields that the kernel treats apart (an
//     nvmem-layout and its refusals, names that repeat, cells past the
//     image's last page) does on the kernel what both views say it does.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_boards.h"
#include "e2e_support.h"

namespace {

// Returns why no board can boot on this machine, or an empty string.
const std::string& boot_problem() {
  static const std::string problem = [] {
    if (std::string m = missing_settings(); !m.empty()) return m;
    const Result r = spawn({tool("boot-board"), "--check"});
    return r.status == 0 ? std::string() : r.err;
  }();
  return problem;
}

// Returns one kernel of each series the apt sources offer, oldest first.
// Returns only the default kernel when the sources cannot be asked;
// boot_problem() then says why.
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

// Runs boot-board with `args` on kernel series `kernel`.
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

// After the queries, the script prints every nvmem cell that the board
// shows in sysfs (on 6.5 and later), one line each: "NAME@OFFSET,BIT HEX".
// The PC view has no cells.
constexpr const char* kCellsScript =
    "echo '--- cells'\n"
    "for c in /sys/bus/nvmem/devices/*/cells/*; do\n"
    "  [ -e \"$c\" ] || continue\n"
    "  printf '%s ' \"${c##*/}\"; od -An -tx1 -v \"$c\" | tr -d ' \\n'; echo\n"
    "done\n";

// A script that runs every query. For each query it writes a header line
// "STATUS OUT_BYTES ERR_BYTES", then the bytes of both streams. The script
// uses files of its own, because in the PC view /tmp is the machine's
// shared /tmp.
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
  return s + "rm -rf \"$d\"\n" + kCellsScript;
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

// Compares each record with the one it must equal, and names the query in
// a failure.
void expect_records(const std::vector<Result>& got, const std::vector<Result>& want,
                    const std::vector<Query>& qs) {
  for (std::size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(qs[i].title);
    EXPECT_EQ(got[i].out, want[i].out);
    EXPECT_EQ(got[i].err, want[i].err);
    EXPECT_EQ(got[i].status, want[i].status);
  }
}

// --- The kernel's cells, beside the image and efuse-get.

// Parses the cells that follow the queries' records, as name -> bytes.
std::map<std::string, std::string> parse_cells(const std::string& stream) {
  std::map<std::string, std::string> cells;
  const std::size_t at = stream.rfind("--- cells\n");
  if (at == std::string::npos) return cells;
  std::istringstream in(stream.substr(at + 10));
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    std::string bytes;
    for (std::size_t i = blank + 1; i + 1 < line.size(); i += 2)
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    cells[line.substr(0, blank)] = bytes;
  }
  return cells;
}

// A line of --list: the field as a query finds it.
struct Listed {
  std::string name, node;
  bool has_reg = false, has_bits = false, shadowed = false;
  std::uint32_t offset = 0, length = 0, bit_offset = 0, nbits = 0;
};

std::vector<Listed> parse_list(const std::string& list) {
  std::vector<Listed> fields;
  for (const std::string& line : split(list, '\n')) {
    const std::vector<std::string> col = split(line, '\t');
    Listed f;
    f.name = col.at(0);
    f.node = col.at(3);
    const std::string notes = col.size() > 4 ? col[4] : "";
    if (col.at(1) != "-") {
      f.has_reg = true;
      f.offset = static_cast<std::uint32_t>(std::stoul(col[1], nullptr, 16));
      f.length = static_cast<std::uint32_t>(std::stoul(col[2]));
    }
    f.shadowed = notes.starts_with("shadowed by ");
    if (const std::size_t b = notes.find("bits <"); b != std::string::npos) {
      f.has_bits = true;
      std::istringstream bits(notes.substr(b + 6));
      bits >> f.bit_offset >> f.nbits;
    }
    fields.push_back(f);
  }
  return fields;
}

// Returns what the kernel's cell of FIELD reads. It is the field's bytes,
// with the bytes past the image's end read as 0, because the rest of the
// region is 0. With `bits`, the bit field is taken from those bytes as the
// kernel's nvmem core takes it: it first drops the whole bytes of the bit
// offset (nvmem_shift_read_buffer_in_place(), as in 6.12).
std::string cell_bytes(const Listed& f, const std::string& image) {
  const std::size_t bytes = f.has_bits ? (std::size_t{f.bit_offset} + f.nbits + 7) / 8 : f.length;
  // The kernel's shift reads up to as many bytes past the cell's end as
  // the bit offset has whole bytes. Its mask then clears those bits, so
  // zeros stand in for them here.
  std::vector<unsigned char> b(2 * bytes + 8);
  for (std::size_t i = 0; i < bytes; ++i)
    b[i] = f.offset + i < image.size() ? static_cast<unsigned char>(image[f.offset + i]) : 0;
  if (f.has_bits && bytes > 0) {
    std::size_t from = f.bit_offset / 8, p = 0;
    const unsigned shift = f.bit_offset % 8;
    if (shift != 0) {
      b[p] = static_cast<unsigned char>(b[from++] >> shift);
      for (std::size_t i = 1; i < bytes; ++i) {
        b[p] = static_cast<unsigned char>(b[p] | b[from] << (8 - shift));
        ++p;
        b[p] = static_cast<unsigned char>(b[from++] >> shift);
      }
    } else {
      std::copy(b.begin() + static_cast<std::ptrdiff_t>(from),
                b.begin() + static_cast<std::ptrdiff_t>(bytes), b.begin());
      p = bytes - 1;
    }
    for (std::size_t extra = bytes - (f.nbits + 7) / 8; extra > 0; --extra) b[p--] = 0;
    if (f.nbits % 8) b[p] &= static_cast<unsigned char>((1u << (f.nbits % 8)) - 1);
  }
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(bytes));
}

// Returns kernel series KERNEL ("6.12") as its two numbers, or nothing
// for "default", the series of an unknown kernel.
std::optional<std::pair<unsigned, unsigned>> series_of(const std::string& kernel) {
  unsigned major = 0, minor = 0;
  char dot = 0;
  std::istringstream in(kernel);
  if (!(in >> major >> dot >> minor) || dot != '.') return std::nullopt;
  return std::pair{major, minor};
}

// Returns whether kernel series KERNEL shows each nvmem cell in sysfs.
// Series 6.5 and later do.
bool shows_cells(const std::string& kernel) {
  const auto series = series_of(kernel);
  return series && *series >= std::pair{6u, 5u};
}

// Compares three readings of every field: the image's bytes, the kernel's
// cell, and efuse-get's answer (QUERIES maps each key to what a query of it
// gave). The three are equal for a whole field inside the image. They
// differ only where doc/board-tools.md says they do:
//   - a cell applies `bits`;
//   - a cell reads 0 past the image's end, where a query gives only the
//     bytes that are there;
//   - each of several fields of one name has a cell, where a query gives
//     the first field.
void expect_cells(const std::map<std::string, std::string>& cells, const std::string& list,
                  const std::string& image, const std::map<std::string, std::string>& queries) {
  std::map<std::string, std::string> want;
  for (const Listed& f : parse_list(list)) {
    if (!f.has_reg) continue;  // no reg, no cell
    std::ostringstream name;
    name << f.node.substr(0, f.node.find('@')) << '@' << std::hex << f.offset << ','
         << f.bit_offset;
    SCOPED_TRACE(f.node + " as the cell " + name.str());
    want[name.str()] = cell_bytes(f, image);
    const bool whole = !f.has_bits && std::uint64_t{f.offset} + f.length <= image.size();
    const auto query = queries.find(f.name);
    if (whole && !f.shadowed && query != queries.end()) {
      EXPECT_EQ(query->second, image.substr(f.offset, f.length)) << "efuse-get against the image";
      EXPECT_EQ(query->second, want[name.str()]) << "efuse-get against the cell";
    }
  }
  EXPECT_EQ(cells, want);
}

// Returns whether the tool said that the kernel refuses a cell, and with it
// the nvmem device.
bool refused(const std::string& err) {
  return err.find(": the kernel refuses this cell: ") != std::string::npos;
}

// Makes every check of the cells a board shows, after the queries QS gave
// RECORDS.
void expect_cells_of(const std::string& kernel, const Result& run, const std::vector<Query>& qs,
                     const std::vector<Result>& records, const std::string& image) {
  const std::map<std::string, std::string> cells = parse_cells(run.out);
  if (!shows_cells(kernel) || refused(run.err)) {
    EXPECT_TRUE(cells.empty()) << "cells on a board that shows none";
    return;
  }
  std::map<std::string, std::string> queries;
  std::string list;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    if (qs[i].args == std::vector<std::string>{"--list"})
      list = records[i].out;
    else if (qs[i].args.size() == 1 && records[i].status == 0)
      queries[qs[i].args[0]] = records[i].out;
  }
  expect_cells(cells, list, image, queries);
}

std::string test_name(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// --- Every query of every example board, on every kernel.

// One case on one kernel series: a test's parameter. T has a name.
template <typename T>
struct OnKernel {
  std::string kernel;
  const T* item;
};

template <typename T>
void PrintTo(const OnKernel<T>& p, std::ostream* os) {
  *os << p.kernel << " " << p.item->name;
}

// Returns each of ITEMS on each kernel series.
template <typename T, typename Items>
std::vector<OnKernel<T>> on_every_kernel(const Items& items) {
  std::vector<OnKernel<T>> all;
  for (const std::string& k : kernel_series())
    for (const T& item : items) all.push_back({k, &item});
  return all;
}

// The name of a test on one kernel series.
template <typename T>
std::string kernel_test_name(const ::testing::TestParamInfo<OnKernel<T>>& info) {
  return test_name(info.param.kernel + "_" + info.param.item->name);
}

class Boots : public KernelTest, public ::testing::WithParamInterface<OnKernel<ExampleBoard>> {};

TEST_P(Boots, EveryQueryOfTheBoard) {
  const ExampleBoard& board = *GetParam().item;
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
  expect_cells_of(GetParam().kernel, r, qs, got, slurp(top + board.source.image));
}

INSTANTIATE_TEST_SUITE_P(Kernel, Boots,
                         ::testing::ValuesIn(on_every_kernel<ExampleBoard>(example_boards())),
                         kernel_test_name<ExampleBoard>);

// --- The kernel's device-tree view beside the PC view of the same tree.

// Removes the differences that tmpfs cannot avoid, and nothing else. tmpfs
// cannot show two sizes the way sysfs does: a directory's size (sysfs says
// 0), and the size of a "security-*" property (sysfs says 0, although the
// file holds bytes).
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

// The sample board, and a board at the kernel's limits. That board has more
// properties of one name than the kernel renames, and nodes deeper than the
// kernel unflattens.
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
  // The fixture is compiled here, because dtc refuses its repeated names
  // unless told to accept them.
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

// --- The cells of an nvmem-layout, and cells that read past the image.

const std::string kLayoutSaid =
    "nvmem-layout: its fields are cells of the kernel, which no efuse-get query reaches\n";
const std::string kNoLayoutSaid =
    "nvmem-layout: the kernel takes no cells from it, and no efuse-get query reaches its fields\n";
const std::string kCut = "; the kernel takes none of the layout's cells from this one on\n";

std::string layout(const std::string& compatible, const std::string& fields) {
  return "nvmem-layout { " + compatible + " #address-cells = <1>; #size-cells = <1>; " + fields +
         " };";
}

struct CellCase {
  std::string name;
  std::string fields;  // the efuse node's children
  unsigned image;      // the image's size in bytes
  // On 6.12 and newer: what both views say first, and then each cell file
  // with how a read of it ended, and "nvmem" when the board has an nvmem
  // file. 6.1 has no layouts and no cell files, and every case here has
  // an nvmem file there.
  std::string said, cells;
};

// As measured on Debian's 6.1 and 6.12 kernels. The refusals of the efuse
// node's own fields are the random boards' and the unit tests'.
const std::string kFixed = "compatible = \"fixed-layout\";";
const std::string kMac = "mac@20 { reg = <0x20 6>; };", kSerial = "serial@40 { reg = <0x40 8>; };";
const std::string kSame = "same@10 { reg = <0x10 2>; }; same { reg = <0x10 3>; };";
const std::vector<CellCase> kCellCases = {
    {"a layout beside fields", kMac + layout(kFixed, kSerial), 256, kLayoutSaid,
     "mac@20,0 0\nserial@40,0 0\nnvmem\n"},
    {"a layout's one-cell reg",
     kMac + layout(kFixed, kSerial + "short@70 { reg = <0x70>; }; calib@50 { reg = <0x50 2>; };"),
     256, kLayoutSaid + "nvmem-layout/short@70: the kernel refuses this cell: invalid reg" + kCut,
     "mac@20,0 0\nserial@40,0 0\nnvmem\n"},
    {"a layout's bits that do not fit",
     kMac + layout(kFixed, "bad@50 { reg = <0x50 1>; bits = <6 4>; };"), 256,
     kLayoutSaid + "nvmem-layout/bad@50: the kernel refuses this cell: invalid bits" + kCut,
     "mac@20,0 0\nnvmem\n"},
    {"a layout's field of a field's name and offset", kMac + layout(kFixed, kSerial + kMac), 256,
     kLayoutSaid + "nvmem-layout/mac@20: the kernel refuses this cell: duplicate name mac@20,0; "
                   "the board has no cell files\n",
     "nvmem\n"},
    {"two fields of one cell name beside a layout", kSame + layout(kFixed, kSerial), 256,
     kLayoutSaid + "same: the kernel refuses this cell: duplicate name same@10,0; the board has no "
                   "cell files\n",
     "nvmem\n"},
    {"two fields of one cell name beside a layout cut short",
     kSame + layout(kFixed, "short@70 { reg = <0x70>; };"), 256,
     kLayoutSaid + "nvmem-layout/short@70: the kernel refuses this cell: invalid reg" + kCut +
         "same: the kernel refuses this cell: duplicate name same@10,0; the board has no nvmem "
         "file\n",
     ""},
    {"a layout among other compatibles",
     kMac + layout("compatible = \"onie,tlv-layout\", \"fixed-layout\";", kSerial), 256,
     kLayoutSaid, "mac@20,0 0\nserial@40,0 0\nnvmem\n"},
    {"a layout without a driver", kMac + layout("", kSerial), 256, kNoLayoutSaid,
     "mac@20,0 0\nnvmem\n"},
    {"cells past the image's last page",
     "a@0 { reg = <0 4>; }; in@ff0 { reg = <0xff0 0x10>; }; b@1000 { reg = <0x1000 1>; };", 4096,
     "b@1000: the kernel faults when its cell b@1000,0 is read, and kills the reader with SIGSEGV: "
     "the cell ends "
     "past the image's last 4 KiB page\n",
     "a@0,0 0\nb@1000,0 139\nin@ff0,0 0\nnvmem\n"},
};

// Returns the lines of ERR that start with PROG, without PROG: what a
// tool said, without dtc's warnings.
std::string said_by(const std::string& err, const std::string& prog) {
  std::string said;
  for (const std::string& line : split(err, '\n'))
    if (line.starts_with(prog)) said += line.substr(prog.size()) + "\n";
  return said;
}

class Cells : public KernelTest, public ::testing::WithParamInterface<OnKernel<CellCase>> {};

TEST_P(Cells, BothViewsSayWhatTheKernelDoes) {
  const std::string& kernel = GetParam().kernel;
  const CellCase& c = *GetParam().item;
  const auto series = series_of(kernel);
  if (!series) GTEST_SKIP() << "no series to take the rules of: " << kernel;
  const bool newer = *series >= std::pair{6u, 12u};
  const TmpTree t;
  t.file("board.dts", "/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; " +
                          c.fields + " }; };\n");
  std::string image(c.image, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i + 1);
  t.file("board.img", image);
  // Reads every cell file; a read that faults the kernel ends with 139.
  const Result k =
      boot(kernel, {t.path("board.dts"), t.path("board.img"),
                    "for c in /sys/bus/nvmem/devices/*/cells/*; do [ -e \"$c\" ] || continue; "
                    "cat \"$c\" >/dev/null; echo \"${c##*/} $?\"; done 2>/dev/null\n"
                    "[ ! -e /sys/devices/platform/efuse/efuse0/nvmem ] || echo nvmem\n"});
  ASSERT_EQ(k.status, 0) << k.err;
  const bool has_layout = c.fields.find("nvmem-layout") != std::string::npos;
  EXPECT_EQ(said_by(k.err, "boot-board: "), newer ? c.said : has_layout ? kNoLayoutSaid : "");
  EXPECT_EQ(k.out, newer ? c.cells : "nvmem\n");
  // The PC view says the same, and has an nvmem file where the kernel has
  // one.
  const Result lay = spawn({"env", "EFUSE_GET_KERNEL=" + kernel, tool("lay-out-board"),
                            t.path("board.dts"), t.path("board.img"), t.path("dev")});
  ASSERT_EQ(lay.status, 0) << lay.err;
  EXPECT_EQ(said_by(lay.err, "lay-out-board: "), said_by(k.err, "boot-board: "));
  EXPECT_EQ(std::filesystem::exists(t.path("dev/nvmem")), k.out.ends_with("nvmem\n"));
}

INSTANTIATE_TEST_SUITE_P(Kernel, Cells, ::testing::ValuesIn(on_every_kernel<CellCase>(kCellCases)),
                         kernel_test_name<CellCase>);

// --- Boards made at random: the PC view and the kernel answer alike.

// Returns the seed: EFUSE_GET_SEED when it is set, so that a failure can be
// replayed, otherwise a new seed each run. The seed is printed either
// way.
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
// repeat, explicit `name` properties, `reg` of one, two or three cells,
// empty or none, `bits` that fit and that do not, two cells of one name,
// offsets past the image's end, and no alignment to speak of. Some of
// these the kernel refuses, and then the board has no nvmem file.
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
  std::vector<std::pair<std::string, unsigned>> made;  // each field's node name and offset
  for (unsigned i = 0; i < fields; ++i) {
    std::string node = kNames[pick(4)];
    unsigned offset = pick(size + 16);
    const unsigned length = pick(24);
    if (!made.empty() && pick(10) == 0) {
      // Another node with an earlier node's name and offset, so that both
      // get one cell name.
      std::tie(node, offset) = made[pick(static_cast<unsigned>(made.size()))];
    }
    made.emplace_back(node, offset);
    std::ostringstream f;
    f << "\t\t" << node << "@" << std::hex << i << std::dec << " {";
    std::string name = node;
    if (pick(4) == 0) {
      name = kNames[pick(4)] + std::string(pick(2) ? "-x" : "");
      f << " name = \"" << name << "\";";
    }
    names.insert(name);
    switch (pick(20)) {
      case 0:
      case 1:
        break;  // no reg: a query of it fails
      case 2:
        f << " reg = <" << offset << ">;";
        break;
      case 3:
        f << " reg;";
        break;
      case 4:
      case 5:
        f << " reg = <" << offset << " " << length << " " << pick(9) << ">;";
        break;
      default:
        f << " reg = <" << offset << " " << length << ">;";
    }
    if (pick(5) == 0) {
      // Mostly bits that fit the field's bytes, and now and then bits that
      // do not.
      const unsigned room = 8 * length, bit = room > 0 ? pick(room) : 0;
      const unsigned nbits = pick(4) == 0 ? 1 + pick(16) : 1 + pick(room > bit ? room - bit : 1);
      f << " bits = <" << bit << " " << nbits << ">;";
    }
    b.dts += f.str() + " };\n";
  }
  b.dts += "\t};\n};\n";
  b.keys.assign(names.begin(), names.end());
  b.keys.push_back("absent");
  return b;
}

// Returns the text that a tool prints after a field's name when the kernel
// refuses its cell.
std::string refusal_said(const std::string& err, const std::string& prog) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prog) && refused(line)) return line.substr(prog.size());
  return "";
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

    // The PC view applies the rules of the kernel that boots.
    const Result lay =
        spawn({"env", "EFUSE_GET_KERNEL=" + GetParam(), tool("lay-out-board"),
               t.path(dir + "/board.dts"), t.path(dir + "/image"), t.path(dir + "/dev")});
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
    // Both views name the cell that the kernel refuses, in the same
    // words. Both take the line from the same rules, so this checks that
    // they pick the same kernel series; board-init checks the rules
    // against the kernel itself.
    EXPECT_EQ(refusal_said(k.err, "boot-board: "), refusal_said(lay.err, "lay-out-board: "));
    expect_cells_of(GetParam(), k, qs, on_kernel, b.image);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RandomBoards, ::testing::ValuesIn(kernel_series()),
                         [](const auto& param) { return test_name(param.param); });

}  // namespace
