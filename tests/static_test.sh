#!/bin/sh
# A static build is one self-contained file: no loader, no shared libraries,
# and (when stripped) no symbols, within the size it may take on a board.
#   static_test.sh PROGRAM STRIPPED MAX_BYTES
set -u
prog=$1 stripped=$2 max=$3
fails=0
check() {
  title=$1
  shift
  if "$@"; then echo "ok: $title"; else echo "FAIL: $title"; fails=$((fails + 1)); fi
}
headers=$(readelf -lW "$prog")
check "no program interpreter" sh -c '! printf "%s\n" "$1" | grep -q INTERP' - "$headers"
check "no dynamic section" sh -c 'readelf -d "$1" | grep -q "no dynamic section"' - "$prog"
case $stripped in
  ON | on | TRUE | true | 1)
    check "no symbol table" sh -c '! readelf -SW "$1" | grep -q "\.symtab"' - "$prog"
    size=$(stat -c %s "$prog")
    check "size $size bytes, at most $max" test "$size" -le "$max"
    ;;
esac
echo "$fails failed"
[ "$fails" -eq 0 ]
