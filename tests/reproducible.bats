#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Two builds of the same sources in two different directories give the
# same program and the same package, byte for byte. Neither names the
# directory it was built in. The build keeps its debug information, which
# is where build paths would show.
#   STATIC (1 when static)  EFUSE_GET_SOURCE

setup() { load common; }

build_in() {
  local dir=$1
  mkdir -p "$dir/src"
  (cd "$EFUSE_GET_SOURCE" && cp -r CMakeLists.txt LICENSE cmake completion doc packaging src "$dir/src/")
  cmake -S "$dir/src" -B "$dir/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DEFUSE_GET_STATIC="$STATIC" >"$dir/log" 2>&1 &&
    cmake --build "$dir/build" >>"$dir/log" 2>&1 &&
    (cd "$dir/build" && cpack -G DEB) >>"$dir/log" 2>&1 || { cat "$dir/log"; return 1; }
}

@test "two directories, the same bytes" {
  a=$BATS_TEST_TMPDIR/first
  b=$BATS_TEST_TMPDIR/second/deeper
  build_in "$a"
  build_in "$b"
  for f in efuse-get efuse-get.1.gz changelog.gz; do
    cmp "$a/build/$f" "$b/build/$f" || fail "$f differs"
  done
  debs_a=("$a"/build/*.deb) debs_b=("$b"/build/*.deb)
  [ "$(sha256sum <"${debs_a[0]}")" = "$(sha256sum <"${debs_b[0]}")" ] || fail "the packages differ"
  for d in "$a" "$b"; do
    ! grep -qF "$d" "$d/build/efuse-get" || fail "$d/build/efuse-get names $d"
  done
}
