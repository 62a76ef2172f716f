#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_readers.h"
#include "syscall_faults.h"
#include "tmp_tree.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// Every reader must give the same answer whether the kernel hands over a
// whole file per call or one byte at a time with signals in between, as a
// sysfs attribute under load may.
enum class Kernel { kPlain, kByteAtATimeWithEintr };

void PrintTo(Kernel k, std::ostream* os) {
  *os << (k == Kernel::kPlain ? "plain" : "short reads and EINTR");
}

class ReadersTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (GetParam() == Kernel::kByteAtATimeWithEintr) {
      faults().io_max = 1;
      faults().eintr = true;
    }
  }
  FaultScope scope_;
  TmpTree t_;
};

INSTANTIATE_TEST_SUITE_P(Kernels, ReadersTest,
                         ::testing::Values(Kernel::kPlain, Kernel::kByteAtATimeWithEintr),
                         [](const auto& info) {
                           return info.param == Kernel::kPlain ? "plain" : "short_reads_and_eintr";
                         });

TEST_P(ReadersTest, StringPropertyStopsAtFirstNul) {
  const struct {
    std::string content, expected;
  } cases[] = {
      {"usid\0more"_b, "usid"},
      {"", ""},
      {"\0abc"_b, ""},
      {"mac\n", "mac\n"},                              // newline is an ordinary byte
      {"first\0second\0"_b, "first"},                  // only the first of a list
      {std::string(700, 'x'), std::string(700, 'x')},  // no NUL: whole file
  };
  for (const auto& c : cases) {
    t_.file("p", c.content);
    EXPECT_EQ(read_string_property(t_.path("p")), c.expected) << "content: " << c.content;
  }
}

TEST_P(ReadersTest, FileRangeReturnsWhatIsThere) {
  t_.file("f", "0123456789");
  const struct {
    std::uint32_t offset, length;
    std::string expected;
  } cases[] = {
      {8, 4, "89"},  // runs off the end
      {2, 3, "234"},
      {0, 10, "0123456789"},
      {0, 0, ""},
      {10, 1, ""},   // at the end
      {100, 5, ""},  // past the end
      {0, 0xffffffff, "0123456789"},
      {0xffffffff, 0xffffffff, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str(read_file_range(c.offset, c.length, t_.path("f"))), c.expected)
        << "offset " << c.offset << " length " << c.length;
}

TEST_P(ReadersTest, FileRangeAcrossManyPagesIsExact) {
  std::string image;
  for (int i = 0; i < 3 * 4096 + 17; ++i) image += static_cast<char>(i * 7 + i / 256);
  t_.file("nvmem", image);
  if (GetParam() == Kernel::kByteAtATimeWithEintr) faults().io_max = 4096;  // one page a call
  EXPECT_EQ(str(read_file_range(5, 3 * 4096, t_.path("nvmem"))), image.substr(5, 3 * 4096));
  EXPECT_EQ(str(read_file_range(4000, 0xffffffff, t_.path("nvmem"))), image.substr(4000));
}

TEST_P(ReadersTest, Be32DecodesUnsignedBigEndian) {
  t_.file("reg", "\x00\x00\x01\x00\x80\x00\x00\x00\xde\xad\xbe"_b);
  EXPECT_EQ(read_be32_at(t_.path("reg"), 0), 256u);
  EXPECT_EQ(read_be32_at(t_.path("reg"), 4), 0x80000000u);
  EXPECT_EQ(read_be32_at(t_.path("reg"), 1), 0x00010080u);
  EXPECT_EQ(read_be32_at(t_.path("reg"), 8), 0u);   // three bytes left
  EXPECT_EQ(read_be32_at(t_.path("reg"), 64), 0u);  // nothing left
}

TEST(ReadersLimits, HugeLengthAllocatesForWhatArrivesNotWhatWasAsked) {
  TmpTree t;
  t.file("nvmem", std::string(4096, 'e'));
  const Bytes b = read_file_range(0, 0xffffffff, t.path("nvmem"));
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_LE(b.capacity(), 64u * 1024);
}

TEST(ReadersLimits, GrowsPastTheFirstChunkWhenTheFileGivesNoSize) {
  FaultScope scope;
  faults().io_max = 4096;  // a page a call, as sysfs gives
  const Bytes b = read_file_range(3, 200000, "/dev/zero");
  EXPECT_EQ(b.size(), 200000u);
  EXPECT_EQ(std::count(b.begin(), b.end(), 0), 200000);
  EXPECT_LE(b.capacity(), 2u * 200000);
  EXPECT_EQ(faults().reads, (200000 + 4095) / 4096);
}

TEST(ReadersLimits, ReadErrorAfterSomeBytesKeepsThem) {
  FaultScope scope;
  TmpTree t;
  t.file("nvmem", "abcdefghij");
  faults().io_max = 3;
  faults().io_fail_after = 2;
  faults().io_errno = EIO;
  EXPECT_EQ(str(read_file_range(1, 8, t.path("nvmem"))), "bcdefg");
  faults().reads = 0;
  EXPECT_EQ(read_string_property(t.path("nvmem")), "abcdef");
  faults().reads = 0;
  faults().io_fail_after = 0;
  EXPECT_EQ(read_be32_at(t.path("nvmem"), 0), 0u);
}

TEST(ReadersDeathTest, UnopenableFileEndsTheProcessWithOneLine) {
  TmpTree t;
  const std::string missing = t.path("no/such/file");
  const std::string line = "Unable to read file " + missing + "\n";
  EXPECT_EXIT(read_string_property(missing), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(read_file_range(0, 0, missing), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(read_be32_at(missing, 4), ExitedWithCode(1), StrEq(line));
  t.dir("a dir");  // opening a directory works; reading it gives nothing
  EXPECT_EQ(read_string_property(t.path("a dir")), "");
}

TEST(WriteAll, DeliversEveryByteThroughShortAndInterruptedWrites) {
  FaultScope scope;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<unsigned char> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
  faults().io_max = 7;
  faults().eintr = true;
  EXPECT_EQ(write_all(p[1], data), 0);
  faults() = Faults{};
  close(p[1]);
  std::vector<unsigned char> got(2000);
  std::size_t n = 0;
  for (ssize_t r; (r = read(p[0], got.data() + n, got.size() - n)) > 0;)
    n += static_cast<std::size_t>(r);
  close(p[0]);
  got.resize(n);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheErrorOfAFailedWrite) {
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const unsigned char b[] = {1, 2, 3};
  EXPECT_EQ(write_all(fd, b), ENOSPC);
  EXPECT_EQ(write_all(fd, {}), 0);  // nothing to write is no failure
  close(fd);
}

TEST(FailDeathTest, WritesTheLineAndExitsOne) {
  EXPECT_EXIT(fail("Empty keyname in argument"), ExitedWithCode(1),
              StrEq("Empty keyname in argument\n"));
}

}  // namespace
