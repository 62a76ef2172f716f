// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_readers.h"
#include "numbers.h"
#include "output.h"
#include "syscall_faults.h"
#include "tmp_tree.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// Every reader must give the same answer whether the kernel returns a
// whole file per call, or one byte at a time with signals in between. A
// sysfs attribute under load may do the latter.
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
                         [](const auto& param) {
                           return param.param == Kernel::kPlain ? "plain" : "short_reads_and_eintr";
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
  t_.file("reg", "");
  EXPECT_EQ(read_be32_at(t_.path("reg"), 0), 0u);
}

TEST(Numbers, Be32AndHex) {
  const unsigned char b[] = {0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe};
  EXPECT_EQ(be32_at(b, 0), 256u);
  EXPECT_EQ(be32_at(b, 4), 0x80000000u);
  EXPECT_EQ(be32_at(b, 1), 0x00010080u);
  EXPECT_EQ(be32_at(b, 8), 0u);                                              // three bytes left
  EXPECT_EQ(be32_at(b, 64), 0u);                                             // nothing left
  EXPECT_EQ(be32_at(std::string_view("\xde\xad\xbe\xef"), 0), 0xdeadbeefu);  // as char
  EXPECT_EQ(be32_at(b, SIZE_MAX - 1), 0u);  // no overflow past the end
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x1e), "0x1e");
  EXPECT_EQ(hex(UINT64_MAX), "0xffffffffffffffff");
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

// A driver that refuses a range must not look like a short field. An
// error after some bytes, or at once, ends the process as a missing file
// does.
TEST(ReadersDeathTest, ReadErrorEndsTheProcessWithOneLine) {
  TmpTree t;
  t.file("nvmem", "abcdefghij");
  const std::string path = t.path("nvmem");
  const std::string line = "Unable to read file " + path + "\n";
  for (const int err : {EIO, EINVAL, EACCES}) {
    for (const int after : {0, 2}) {
      SCOPED_TRACE(testing::Message() << std::strerror(err) << " after " << after << " reads");
      // Arm the fault in the child only, because the parent reads the
      // child's report too.
      const auto arm = [&] {
        faults().io_max = 1;  // so that every reader reads more than twice
        faults().io_fail_after = after;
        faults().io_errno = err;
      };
      EXPECT_EXIT((arm(), read_file_range(1, 8, path)), ExitedWithCode(1), StrEq(line));
      EXPECT_EXIT((arm(), read_string_property(path)), ExitedWithCode(1), StrEq(line));
      EXPECT_EXIT((arm(), read_be32_at(path, 0)), ExitedWithCode(1), StrEq(line));
    }
  }
}

TEST(ReadersDeathTest, UnopenableFileEndsTheProcessWithOneLine) {
  TmpTree t;
  const std::string missing = t.path("no/such/file");
  const std::string line = "Unable to read file " + missing + "\n";
  EXPECT_EXIT(read_string_property(missing), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(read_file_range(0, 0, missing), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(read_be32_at(missing, 4), ExitedWithCode(1), StrEq(line));
  t.dir("a dir");  // it opens, but reading it is EISDIR
  const std::string dir_line = "Unable to read file " + t.path("a dir") + "\n";
  EXPECT_EXIT(read_string_property(t.path("a dir")), ExitedWithCode(1), StrEq(dir_line));
  EXPECT_EXIT(read_be32_at(t.path("a dir"), 0), ExitedWithCode(1), StrEq(dir_line));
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
  EXPECT_EQ(write_all(fd, std::span<const unsigned char>{}), 0);  // nothing to write: no failure
  close(fd);

  FaultScope scope;
  faults().zero_writes = true;  // a write that takes nothing would spin forever
  EXPECT_EQ(write_all(STDOUT_FILENO, b), EIO);
}

// A full non-blocking pipe returns EAGAIN. The write then waits for room,
// and loses nothing and gives up on nothing.
TEST(WriteAll, WaitsOnAFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  std::vector<unsigned char> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i ^ (i >> 11));
  std::vector<unsigned char> got;
  std::thread reader([&] {
    pollfd in = {p[0], POLLIN, 0};
    unsigned char buf[4096];
    for (;;) {
      poll(&in, 1, -1);
      const ssize_t n = read(p[0], buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(write_all(p[1], data), 0);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(FailDeathTest, WritesTheLineAndExitsOne) {
  EXPECT_EXIT(fail("Empty keyname in argument"), ExitedWithCode(1),
              StrEq("Empty keyname in argument\n"));
}

}  // namespace
