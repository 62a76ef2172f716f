#!/bin/sh
# A distribution build (Yocto's `inherit cmake`, Buildroot's cmake-package):
# no tests, so no GoogleTest and no emulator, and `DESTDIR` staging puts the
# three installed files under the prefix.
#   install_test.sh SOURCE_DIR
set -u
src=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fails=0
check() {
  title=$1
  shift
  if "$@"; then echo "ok: $title"; else echo "FAIL: $title"; fails=$((fails + 1)); fi
}
if ! { cmake -S "$src" -B "$out/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
  cmake --build "$out/build" &&
  DESTDIR="$out/stage" cmake --install "$out/build"; } >"$out/log" 2>&1; then
  cat "$out/log"
  echo "FAIL: configure, build and install without tests"
  exit 1
fi
check "no test was built" test ! -e "$out/build/tests"
for f in bin/efuse-get share/man/man1/efuse-get.1 share/bash-completion/completions/efuse-get; do
  check "staged /usr/$f" test -f "$out/stage/usr/$f"
done
check "program is executable" test -x "$out/stage/usr/bin/efuse-get"
check "nothing else staged" test "$(find "$out/stage" -type f | wc -l)" -eq 3
echo "$fails failed"
[ "$fails" -eq 0 ]
