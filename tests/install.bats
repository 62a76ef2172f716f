#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# A distribution build, as Yocto's `inherit cmake` or Buildroot's
# cmake-package makes it. It builds no tests, so it needs no GoogleTest, no
# libfdt and no emulator. `DESTDIR` staging puts exactly the installed
# files under the prefix.

setup() { load common; }

@test "without tests: builds, installs exactly its files, needs no test tools" {
  b=$BATS_TEST_TMPDIR/build
  run cmake -S "$EFUSE_GET_SOURCE" -B "$b" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  assert_success
  run cmake --build "$b"
  assert_success
  DESTDIR=$BATS_TEST_TMPDIR/stage run cmake --install "$b"
  assert_success
  [ ! -e "$b/tests" ] || fail "tests were configured"
  [ ! -e "$b/host" ] || fail "host tools were configured"
  run sh -c 'cd "$1" && find . -type f | LC_ALL=C sort' - "$BATS_TEST_TMPDIR/stage"
  assert_output "./usr/bin/efuse-get
./usr/share/bash-completion/completions/efuse-get
./usr/share/doc/efuse-get/changelog.gz
./usr/share/doc/efuse-get/copyright
./usr/share/man/man1/efuse-get.1.gz"
  [ -x "$BATS_TEST_TMPDIR/stage/usr/bin/efuse-get" ] || fail "the program is not executable"
}

@test "turning the tests off later drops the host tools too" {
  b=$BATS_TEST_TMPDIR/build
  run cmake -S "$EFUSE_GET_SOURCE" -B "$b"
  assert_success
  assert [ -e "$b/host/Makefile" ]
  run cmake -S "$EFUSE_GET_SOURCE" -B "$b" -DBUILD_TESTING=OFF
  assert_success
  run cmake --build "$b" --target help
  refute_output --partial dtb-to-sysfs
}

@test "a distribution's flags are honoured, CPPFLAGS too, and -Werror can be turned off" {
  b=$BATS_TEST_TMPDIR/build
  CPPFLAGS=-D_FORTIFY_SOURCE=2 CXXFLAGS="-O2 -g" run cmake -S "$EFUSE_GET_SOURCE" -B "$b" \
    -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None -DEFUSE_GET_WERROR=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  assert_success
  run cmake --build "$b"
  assert_success
  run grep -c -e '-D_FORTIFY_SOURCE=2 ' "$b/compile_commands.json"
  refute_output 0
  run grep -e '-D_FORTIFY_SOURCE=3' -e '-Werror' "$b/compile_commands.json"
  assert_failure
}
