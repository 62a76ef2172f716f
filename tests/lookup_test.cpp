// SPDX-License-Identifier: MIT
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "efuse_lookup.h"
#include "syscall_faults.h"
#include "tmp_tree.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

std::string image() { return counting_image(); }

// Lays out the sample board: two fields and the node's own properties.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.file("efuse/name", "efuse\0"_b);
    t_.file("efuse/compatible", "sample,efuse\0"_b);
    t_.file("efuse/usid@0/name", "usid\0"_b);
    t_.file("efuse/usid@0/reg", reg(0, 32));
    t_.file("efuse/mac@20/name", "mac\0"_b);
    t_.file("efuse/mac@20/reg", reg(32, 6));
    t_.file("nvmem", image());
  }
  std::string find(std::string_view key) const {
    const Bytes b = find_efuse_key_at(node(), t_.path("nvmem"), key);
    return {b.begin(), b.end()};
  }
  std::string node() const { return t_.path("efuse"); }
  // Returns the one of `names` that the node's listing gives first.
  std::string first_listed(const std::vector<std::string>& names) const {
    DIR* d = opendir(node().c_str());
    if (!d) return "";
    std::string first;
    while (const dirent* e = readdir(d))
      if (std::find(names.begin(), names.end(), e->d_name) != names.end()) {
        first = e->d_name;
        break;
      }
    closedir(d);
    return first;
  }
  std::string walk_error(int err) const {
    return "Error when iterate " + node() + ": error code:" + std::to_string(err) +
           " error message: " + std::strerror(err) + "\n";
  }

  FaultScope scope_;
  TmpTree t_;
};

TEST_F(LookupTest, FindsFieldsByTheirNameProperty) {
  const struct {
    std::string key, expected;
  } cases[] = {
      {"usid", image().substr(0, 32)},
      {"mac", image().substr(32, 6)},
      {"MAC", ""},  // exact bytes, no case folding
      {"ma", ""},   // no prefix match
      {"mac ", ""},
      {"mac@20", ""},  // the directory's own name is not the key
      {"efuse", ""},   // the node's own properties are never examined
      {"compatible", ""},
      {"serial", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.key), c.expected) << "key " << c.key;
}

TEST_F(LookupTest, NameAndRegEdgeCases) {
  const struct {
    std::string dir, name, reg, key, expected;
  } cases[] = {
      {"a", "newline\n", reg(1, 1), "newline", ""},  // no NUL: the newline stays
      {"a", "newline\n", reg(1, 1), "newline\n", image().substr(1, 1)},
      {"b", "bare", reg(2, 2), "bare", image().substr(2, 2)},       // no NUL at all: whole file
      {"c", "zero\0"_b, reg(0, 0), "zero", ""},                     // 0/0: image never touched
      {"d", "short\0"_b, reg(5, 0).substr(0, 4), "short", ""},      // 4-byte reg: length reads 0
      {"e", "tail\0"_b, reg(60, 100), "tail", image().substr(60)},  // image ends early
      {"f", "past\0"_b, reg(1000, 4), "past", ""},
      {"g", "long\0"_b, reg(10, 2) + reg(20, 2), "long", image().substr(10, 2)},  // extra cells
      {"h", "stub\0"_b, reg(3, 1).substr(0, 7), "stub", ""},  // 7 bytes: offset only
  };
  for (const auto& c : cases) {
    t_.file("efuse/" + c.dir + "/name", c.name);
    t_.file("efuse/" + c.dir + "/reg", c.reg);
    EXPECT_EQ(find(c.key), c.expected) << "key " << c.key;
    t_.remove("efuse/" + c.dir);
  }
}

// The first match ends the walk, even when it gives nothing: a later field
// of the same name is never read. The directory listing decides which field
// comes first.
TEST_F(LookupTest, FirstMatchEndsTheWalkEvenWhenItsValueIsEmpty) {
  t_.file("efuse/dup-a/name", "dup\0"_b);
  t_.file("efuse/dup-b/name", "dup\0"_b);
  const std::string first = first_listed({"dup-a", "dup-b"});
  const std::string later = first == "dup-a" ? "dup-b" : "dup-a";
  t_.file("efuse/" + first + "/reg", reg(0, 0));
  t_.file("efuse/" + later + "/reg", reg(4, 2));
  EXPECT_EQ(find("dup"), "");
}

TEST_F(LookupTest, OnlyTheFirstListedDuplicateIsUsed) {
  t_.file("efuse/one/name", "dup\0"_b);
  t_.file("efuse/one/reg", reg(1, 1));
  t_.file("efuse/two/name", "dup\0"_b);
  t_.file("efuse/two/reg", reg(2, 1));
  t_.file("efuse/three/name", "dup\0"_b);
  t_.file("efuse/three/reg", reg(3, 1));
  const std::string first = first_listed({"one", "two", "three"});
  const char expected = first == "one" ? 1 : first == "two" ? 2 : 3;
  EXPECT_EQ(find("dup"), std::string(1, expected));
}

TEST_F(LookupTest, LinksAndNonDirectories) {
  t_.file("efuse/mac@20/hidden/name", "deep\0"_b);  // a grandchild: not a field
  t_.file("efuse/mac@20/hidden/reg", reg(40, 2));
  t_.link("efuse/deep-link", "mac@20/hidden");  // ... unless linked in
  t_.link("efuse/dangling", "nowhere");
  t_.link("efuse/through-file", "name/x");  // path through a file
  t_.link("efuse/file-link", "name");
  t_.file("efuse/plain", "plain\0"_b);  // a property named like a key
  for (bool unknown : {false, true}) {
    // Some file systems leave every entry's type unknown. Then stat gives the
    // type.
    faults().unknown_types = unknown;
    EXPECT_EQ(find("deep"), image().substr(40, 2)) << "unknown types " << unknown;
    EXPECT_EQ(find("mac"), image().substr(32, 6));
    EXPECT_EQ(find("plain"), "");
    EXPECT_EQ(find("efuse"), "");
  }
}

TEST_F(LookupTest, ListedTypesNeedNoStatAndEachChildOneRead) {
  for (int i = 0; i < 50; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    t_.file("efuse/" + name + "/name", name + '\0');
    t_.file("efuse/" + name + "/reg", reg(0, 1));
  }
  faults().known_types = true;  // as on sysfs, whatever this file system does
  faults().reads = 0;
  EXPECT_EQ(find("absent"), "");
  EXPECT_EQ(faults().stats, 0);
  EXPECT_EQ(faults().reads, 52);  // one read per child's name, nothing else
}

TEST_F(LookupTest, NvmemIsOpenedOnlyWhenTheFieldIsNotZeroZero) {
  t_.file("efuse/z/name", "zero\0"_b);
  t_.file("efuse/z/reg", reg(0, 0));
  t_.file("efuse/o/name", "offset-only\0"_b);
  t_.file("efuse/o/reg", reg(8, 0));
  t_.file("efuse/four/name", "four\0"_b);  // offset 8, and no length at all
  t_.file("efuse/four/reg", reg(8, 5).substr(0, 4));
  t_.file("efuse/seven/name", "seven\0"_b);  // offset 0, length cut short: 0/0
  t_.file("efuse/seven/reg", reg(0, 5).substr(0, 7));
  t_.remove("nvmem");
  EXPECT_EQ(find("zero"), "");
  EXPECT_EQ(find("seven"), "");
  const std::string line = "Unable to read file " + t_.path("nvmem") + "\n";
  EXPECT_EXIT(find("four"), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(find("offset-only"), ExitedWithCode(1), StrEq(line));
  EXPECT_EXIT(find("mac"), ExitedWithCode(1), StrEq(line));
}

TEST_F(LookupTest, MissingPropertiesEndTheWalk) {
  t_.dir("efuse/empty-node");  // an absent key walks every child, in any order
  EXPECT_EXIT(find("absent"), ExitedWithCode(1),
              StrEq("Unable to read file " + node() + "/empty-node/name\n"));
  t_.remove("efuse/empty-node");
  t_.remove("efuse/mac@20/reg");
  EXPECT_EXIT(find("mac"), ExitedWithCode(1),
              StrEq("Unable to read file " + node() + "/mac@20/reg\n"));
  EXPECT_EQ(find("usid"), image().substr(0, 32));  // a missing reg elsewhere is never read
}

// Paths are built in a buffer of a few hundred bytes, and on the heap when
// they are longer. A longer path must name the same file, in the messages
// too.
TEST_F(LookupTest, PathsPastTheBuffersOwnRoomNameTheSameFiles) {
  std::string deep = node(), image_path = t_.path("nvmem");
  for (int i = 0; i < 200; ++i) deep += "/.";
  const Bytes b = find_efuse_key_at(deep, image_path, "mac");
  EXPECT_EQ(std::string(b.begin(), b.end()), image().substr(32, 6));
  t_.remove("efuse/mac@20/reg");
  EXPECT_EXIT(find_efuse_key_at(deep, image_path, "mac"), ExitedWithCode(1),
              StrEq("Unable to read file " + deep + "/mac@20/reg\n"));
}

TEST_F(LookupTest, WalkErrorsAreReportedWithTheirErrorNumber) {
  EXPECT_EXIT(find_efuse_key_at(t_.path("absent"), t_.path("nvmem"), "mac"), ExitedWithCode(1),
              StrEq("Error when iterate " + t_.path("absent") +
                    ": error code:2 error message: No such file or directory\n"));
  EXPECT_EXIT(find_efuse_key_at(t_.path("nvmem"), t_.path("nvmem"), "mac"), ExitedWithCode(1),
              StrEq("Error when iterate " + t_.path("nvmem") +
                    ": error code:20 error message: Not a directory\n"));

  std::string long_path = node();  // past PATH_MAX, and past one write's buffer
  for (int i = 0; i < 2100; ++i) long_path += "/.";
  EXPECT_EXIT(find_efuse_key_at(long_path, t_.path("nvmem"), "mac"), ExitedWithCode(1),
              StrEq("Error when iterate " + long_path +
                    ": error code:36 error message: File name too long\n"));

  faults().readdir_fail_after = 1;  // the listing breaks after it was opened
  faults().readdir_errno = EIO;
  EXPECT_EXIT(find("absent"), ExitedWithCode(1), StrEq(walk_error(EIO)));
  faults() = Faults{};

  t_.link("efuse/loop", "loop");  // a type query that fails for another reason
  EXPECT_EXIT(find("absent"), ExitedWithCode(1), StrEq(walk_error(ELOOP)));
}

}  // namespace
