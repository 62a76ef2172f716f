#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# cpack -G DEB makes efuse-get_<version>_<arch>.deb. The package holds the
# program, its man page, the completion, the copyright and the changelog.
# It has no dependencies when the program is static. The packaged program
# runs, and lintian accepts the package.
#   BUILD_DIR  VERSION  ARCH  STATIC (1 when static)  SANITIZED  LAUNCHER

setup_file() {
  out=$BATS_FILE_TMPDIR/out
  cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$out" >"$BATS_FILE_TMPDIR/cpack.log" 2>&1 ||
    { cat "$BATS_FILE_TMPDIR/cpack.log" >&3; return 1; }
  export DEB=$out/efuse-get_${VERSION}_${ARCH}.deb
}

setup() { load common; }

@test "the package is named for its version and architecture" {
  assert [ -f "$DEB" ]
  run dpkg-deb --field "$DEB" Package Version Architecture
  assert_output "Package: efuse-get
Version: $VERSION
Architecture: $ARCH"
}

@test "a static program depends on nothing, a dynamic one on the C library alone" {
  run dpkg-deb --field "$DEB" Depends
  if [ "$STATIC" = 1 ]; then
    assert_output ""
  elif [ -n "$SANITIZED" ]; then
    assert_output --regexp '(^|, )libc6 '
  else
    # The C++ runtime is linked in.
    assert_output --regexp '^libc6 \([^)]*\)$'
  fi
}

@test "it holds the program, its documentation and completion" {
  expected="./usr/bin/efuse-get
./usr/share/bash-completion/completions/efuse-get
./usr/share/doc/efuse-get/changelog.gz
./usr/share/doc/efuse-get/copyright
./usr/share/lintian/overrides/efuse-get
./usr/share/man/man1/efuse-get.1.gz"
  run sh -c 'dpkg-deb --contents "$1" | awk "/^-/ { print \$NF }" | LC_ALL=C sort' - "$DEB"
  assert_output "$expected"
  run sh -c 'dpkg-deb --contents "$1" | grep " ./usr/bin/efuse-get$"' - "$DEB"
  assert_output --regexp '^-rwxr-xr-x root/root '
}

@test "the packaged program runs" {
  dpkg-deb -x "$DEB" "$BATS_TEST_TMPDIR/root"
  prog=$BATS_TEST_TMPDIR/root/usr/bin/efuse-get
  # shellcheck disable=SC2086 # the launcher is words
  run $LAUNCHER "$prog" --version
  assert_success
  assert_output "efuse-get $VERSION"
  # shellcheck disable=SC2086
  run $LAUNCHER "$prog"
  assert_failure 1
  assert_line "Usage: $prog <key>"
}

@test "the packaged program is stripped of symbols, .comment and SystemTap notes" {
  dpkg-deb -x "$DEB" "$BATS_TEST_TMPDIR/root"
  run readelf -SW "$BATS_TEST_TMPDIR/root/usr/bin/efuse-get"
  assert_success
  refute_output --partial .symtab
  refute_output --partial .comment
  refute_output --partial .note.stapsdt
}

@test "lintian finds nothing but what the package overrides, each with its reason" {
  command -v lintian >/dev/null || skip "lintian is not installed"
  bats_require_minimum_version 1.5.0
  dpkg-deb -x "$DEB" "$BATS_TEST_TMPDIR/root"
  # The package's lintian overrides, each one under its one-line reason.
  expected=$(sed -e '/^$/d' -e 's/^# /N: /' -e 's/^efuse-get:/O: efuse-get:/' \
    "$BATS_TEST_TMPDIR/root/usr/share/lintian/overrides/efuse-get")
  run --separate-stderr lintian --pedantic --display-info --show-overrides "$DEB"
  assert_output "$expected"
}
