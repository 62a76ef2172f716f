#!/bin/sh
# cpack -G DEB makes efuse-get_<version>_<arch>.deb holding the program, its
# man page and its completion, with no dependencies when the program is
# static, and the packaged program runs.
#   package_test.sh BUILD_DIR VERSION ARCH STATIC LAUNCHER
set -u
build=$1 version=$2 arch=$3 static=$4 launcher=$5
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fails=0
check() {  # title, then a command that must succeed
  title=$1
  shift
  if "$@"; then echo "ok: $title"; else echo "FAIL: $title"; fails=$((fails + 1)); fi
}
has_line() { printf '%s\n' "$1" | grep -Eq -- "$2"; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$out/efuse-get_${version}_${arch}.deb
check "file name $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || exit 1

info=$(dpkg-deb --info "$deb")
check "package name" has_line "$info" '^ Package: efuse-get$'
check "version $version" has_line "$info" "^ Version: $version\$"
check "architecture $arch" has_line "$info" "^ Architecture: $arch\$"
case $static in
  ON | on | TRUE | true | 1) check "no dependencies" sh -c '! printf "%s\n" "$1" | grep -q "^ Depends:"' - "$info" ;;
  *) check "dependencies listed" has_line "$info" '^ Depends: .*libc6' ;;
esac

contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/efuse-get ./usr/share/man/man1/efuse-get.1 \
  ./usr/share/bash-completion/completions/efuse-get; do
  check "contains $f" has_line "$contents" " $f\$"
done
check "executable program" has_line "$contents" '^-rwxr-xr-x .* \./usr/bin/efuse-get$'

dpkg-deb -x "$deb" "$out/root"
# shellcheck disable=SC2086
$launcher "$out/root/usr/bin/efuse-get" >"$out/stdout" 2>"$out/stderr"
status=$?
check "packaged program prints its usage" test "$status" -eq 1 -a ! -s "$out/stdout"
check "usage names the program" grep -q "^Usage: $out/root/usr/bin/efuse-get <key>\$" "$out/stderr"

echo "$fails failed"
[ "$fails" -eq 0 ]
