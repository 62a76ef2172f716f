#!/bin/sh
# dtb-to-sysfs lays a tree out exactly as the kernel's rules say (the
# expected tree is written by hand from those rules), and its failures are
# one line with status 1.
#   layout_test.sh DTB_TO_SYSFS FIXTURE_DIR
set -u
prog=$1 fixtures=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fails=0
pass() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

# One line per entry: type, mode, path and, for a file, its bytes in hex.
manifest() {
  (cd "$1" && find . | LC_ALL=C sort | while IFS= read -r p; do
    if [ -d "$p" ]; then
      printf 'd %s %s\n' "$(stat -c %a "$p")" "$p"
    else
      printf 'f %s %s %s\n' "$(stat -c %a "$p")" "$p" "$(od -An -v -tx1 "$p" | tr -d ' \n')"
    fi
  done)
}

dtc -q -E no-name_properties -I dts -O dtb -o "$out/nested.dtb" "$fixtures/nested.dts" ||
  { echo "FAIL: dtc"; exit 1; }
if "$prog" "$out/nested.dtb" "$out/tree" && manifest "$out/tree" >"$out/actual" &&
  diff -u "$fixtures/nested.expected" "$out/actual"; then
  pass "nested tree as the kernel lays it out"
else
  fail "nested tree as the kernel lays it out"
fi

# Failures: title, expected stderr line, then the arguments.
expect_failure() {
  title=$1 line=$2
  shift 2
  "$prog" "$@" >"$out/stdout" 2>"$out/stderr"
  status=$?
  if [ "$status" -eq 1 ] && [ ! -s "$out/stdout" ] && [ "$(cat "$out/stderr")" = "$line" ] &&
    [ "$(wc -l <"$out/stderr")" -eq 1 ]; then
    pass "$title"
  else
    fail "$title: status $status, stderr: $(cat "$out/stderr")"
  fi
}

size=$(stat -c %s "$out/nested.dtb")
head -c 100 "$out/nested.dtb" >"$out/truncated.dtb"
: >"$out/empty.dtb"
# A valid header over a structure block whose first token is garbage.
cp "$out/nested.dtb" "$out/corrupt.dtb"
struct=$(od -An -tu1 -j8 -N4 "$out/nested.dtb" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
printf '\377\377\377\377' | dd of="$out/corrupt.dtb" bs=1 seek="$struct" conv=notrunc 2>/dev/null
: >"$out/a-file"
mkdir "$out/full" && : >"$out/full/x"

expect_failure "usage" "usage: dtb-to-sysfs DTB DIR"
expect_failure "usage, too many" "usage: dtb-to-sysfs DTB DIR" a b c
expect_failure "missing blob" "dtb-to-sysfs: cannot read $out/none.dtb: No such file or directory" \
  "$out/none.dtb" "$out/t1"
expect_failure "source, not a blob" "dtb-to-sysfs: $fixtures/nested.dts: not a device tree blob" \
  "$fixtures/nested.dts" "$out/t2"
expect_failure "empty file" "dtb-to-sysfs: $out/empty.dtb: not a device tree blob" \
  "$out/empty.dtb" "$out/t3"
expect_failure "truncated" "dtb-to-sysfs: $out/truncated.dtb: truncated: 100 of $size bytes" \
  "$out/truncated.dtb" "$out/t4"
expect_failure "bad structure" \
  "dtb-to-sysfs: $out/corrupt.dtb: not a valid device tree blob: FDT_ERR_BADSTRUCTURE" \
  "$out/corrupt.dtb" "$out/t5"
expect_failure "directory cannot be made" \
  "dtb-to-sysfs: cannot create $out/a-file/tree: Not a directory" \
  "$out/nested.dtb" "$out/a-file/tree"
expect_failure "directory not empty" "dtb-to-sysfs: $out/full: not empty" \
  "$out/nested.dtb" "$out/full"

echo "$fails failed"
[ "$fails" -eq 0 ]
