#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Tests of the host tools and lay-out-board:
#   - dtb-to-sysfs lays a tree out exactly as the kernel's rules say. The
#     expected trees are written by hand from those rules.
#   - Each failure of dtb-to-sysfs is one line, with status 1, that names
#     the blob.
#   - No name in a blob, however crafted, makes dtb-to-sysfs write outside
#     DIR, and a blob it refuses leaves DIR as it was.
#   - sysfs-copy copies a tree of any depth, and never into itself.
#   - lay-out-board never deletes what it did not make.
# The crafted blobs are also kept in the fuzzer's corpus
# (tests/fuzz/layout-corpus), each named for what it is.
#   DTB_TO_SYSFS  MANIFEST (tree-manifest)  EFUSE_GET_HOST_TOOLS  SANITIZED

setup() {
  load common
  fixtures=$EFUSE_GET_SOURCE/tests/layout
  corpus=$EFUSE_GET_SOURCE/tests/fuzz/layout-corpus
  dtc -q -E no-name_properties -I dts -O dtb -o "$BATS_TEST_TMPDIR/nested.dtb" "$fixtures/nested.dts"
}

@test "a nested tree is laid out as the kernel lays it out" {
  run "$DTB_TO_SYSFS" "$BATS_TEST_TMPDIR/nested.dtb" "$BATS_TEST_TMPDIR/tree"
  assert_success
  "$MANIFEST" --sorted "$BATS_TEST_TMPDIR/tree" >"$BATS_TEST_TMPDIR/actual"
  diff -u "$fixtures/nested.expected" "$BATS_TEST_TMPDIR/actual"
}

# fails_with LINE ARGS...: runs dtb-to-sysfs with ARGS and checks for
# status 1, nothing on stdout, and exactly LINE on stderr. A run that never ends is cut off, and
# fails, rather than hanging the suite.
fails_with() {
  local line=$1
  shift
  run --separate-stderr timeout 120 "$DTB_TO_SYSFS" "$@"
  assert_failure 1
  assert_output ""
  [ "$stderr" = "$line" ] || fail "stderr: expected: $line
              actual:   $stderr"
}

@test "each failure is one line and status 1" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  size=$(stat -c %s "$t/nested.dtb")
  head -c 100 "$t/nested.dtb" >"$t/truncated.dtb"
  : >"$t/empty.dtb"
  # A valid header over a structure block whose first token is garbage.
  cp "$t/nested.dtb" "$t/corrupt.dtb"
  struct=$(od -An -tu1 -j8 -N4 "$t/nested.dtb" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  printf '\377\377\377\377' | dd of="$t/corrupt.dtb" bs=1 seek="$struct" conv=notrunc 2>/dev/null
  # An empty strings block, so the first property's name (its tag at 0x40)
  # lies outside it.
  cp "$t/nested.dtb" "$t/bad-string.dtb"
  printf '\0\0\0\0' | dd of="$t/bad-string.dtb" bs=1 seek=32 conv=notrunc 2>/dev/null
  strings=$(od -An -tu1 -j12 -N4 "$t/nested.dtb" | awk '{ printf "0x%x", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  name=$(od -An -tu1 -j72 -N4 "$t/nested.dtb" | awk '{ printf "0x%x", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  : >"$t/a-file"
  mkdir "$t/full" && : >"$t/full/x"
  # Inputs that cannot be a board: one byte more than the arm64 kernel's
  # largest tree, /dev/zero, and a FIFO that nobody writes to (the tool must
  # not hang on it).
  { cat "$t/nested.dtb" && head -c $(((2 << 20) + 1 - size)) /dev/zero; } >"$t/large.dtb"
  mkfifo "$t/fifo"

  fails_with "usage: dtb-to-sysfs DTB DIR [NAME] | --check DTB [NAME]"
  fails_with "usage: dtb-to-sysfs DTB DIR [NAME] | --check DTB [NAME]" a b c d
  fails_with "dtb-to-sysfs: cannot read $t/none.dtb: No such file or directory" "$t/none.dtb" "$t/t1"
  fails_with "dtb-to-sysfs: $fixtures/nested.dts: not a device tree blob" "$fixtures/nested.dts" "$t/t2"
  fails_with "dtb-to-sysfs: $t/empty.dtb: not a device tree blob" "$t/empty.dtb" "$t/t3"
  fails_with "dtb-to-sysfs: $t/truncated.dtb: truncated: 100 of $size bytes" "$t/truncated.dtb" "$t/t4"
  fails_with "dtb-to-sysfs: $t/corrupt.dtb: unknown tag 0xffffffff at $(printf 0x%x "$struct")" \
    "$t/corrupt.dtb" "$t/t5"
  fails_with "dtb-to-sysfs: $t/bad-string.dtb: property at 0x40: its name's offset $name is outside the strings block at $strings of 0x0 bytes" \
    "$t/bad-string.dtb" "$t/t6"
  fails_with "dtb-to-sysfs: $t/large.dtb: more than 2 MiB, the largest device tree the arm64 kernel takes" \
    "$t/large.dtb" "$t/t7"
  fails_with "dtb-to-sysfs: /dev/zero: more than 2 MiB, the largest device tree the arm64 kernel takes" \
    /dev/zero "$t/t8"
  fails_with "dtb-to-sysfs: $t/fifo: not a device tree blob" "$t/fifo" "$t/t9"
  for d in t1 t2 t3 t4 t5 t6 t7 t8 t9; do [ ! -e "$t/$d" ] || fail "$d was made"; done
  fails_with "dtb-to-sysfs: cannot create $t/a-file/tree: Not a directory" "$t/nested.dtb" "$t/a-file/tree"
  fails_with "dtb-to-sysfs: cannot open $t/a-file: Not a directory" "$t/nested.dtb" "$t/a-file"
  fails_with "dtb-to-sysfs: $t/full: not empty" "$t/nested.dtb" "$t/full"
}

@test "--check refuses what the layout refuses, both under the name they are given, and makes nothing" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR/check && mkdir "$t"
  cp "$BATS_TEST_TMPDIR/nested.dtb" "$t/"
  size=$(stat -c %s "$t/nested.dtb")
  head -c 100 "$t/nested.dtb" >"$t/truncated.dtb"
  cd "$t"
  run --separate-stderr "$DTB_TO_SYSFS" --check "$t/nested.dtb"
  assert_success
  [ -z "$stderr" ] || fail "stderr: $stderr"
  fails_with "dtb-to-sysfs: my board.dtb: truncated: 100 of $size bytes" --check "$t/truncated.dtb" "my board.dtb"
  # The layout names the blob so too.
  fails_with "dtb-to-sysfs: my board.dtb: truncated: 100 of $size bytes" "$t/truncated.dtb" "$t/tree" "my board.dtb"
  fails_with "dtb-to-sysfs: cannot read b.dtb: No such file or directory" --check "$t/none.dtb" b.dtb
  [ "$(ls -A "$t")" = "$(printf 'nested.dtb\ntruncated.dtb')" ] || fail "it made something: $(ls -A "$t")"
}

@test "a directory it may not list is not called full" {
  bats_require_minimum_version 1.5.0
  [ "$(id -u)" -eq 0 ] || skip "only root can run it as another user"
  # A place the other user can reach, because the test's own directory is
  # private.
  open=$(mktemp -d) && chmod 0755 "$open"
  cp "$BATS_TEST_TMPDIR/nested.dtb" "$open/" && chmod 0644 "$open/nested.dtb"
  mkdir -m 0333 "$open/locked" && chown nobody "$open/locked"
  run --separate-stderr setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    "$DTB_TO_SYSFS" "$open/nested.dtb" "$open/locked"
  rm -rf "$open"
  assert_failure 1
  [ "$stderr" = "dtb-to-sysfs: cannot open $open/locked: Permission denied" ] || fail "stderr: $stderr"
}

@test "running out of memory is one line and status 1" {
  bats_require_minimum_version 1.5.0
  [ -z "$SANITIZED" ] || skip "an address-space limit stops the sanitizer first"
  # The smallest address space in which the tool checks a small tree,
  # found by halving. 1 MiB more is too little to hold the 2 MiB it reads of
  # /dev/zero.
  low=0 high=$((256 << 20))
  while [ $((high - low)) -gt 4096 ]; do
    mid=$(((low + high) / 2))
    if prlimit --as=$mid -- "$DTB_TO_SYSFS" --check "$BATS_TEST_TMPDIR/nested.dtb" 2>/dev/null; then
      high=$mid
    else
      low=$mid
    fi
  done
  run --separate-stderr prlimit --as=$((high + (1 << 20))) -- "$DTB_TO_SYSFS" /dev/zero "$BATS_TEST_TMPDIR/t"
  assert_failure 1
  [ "$stderr" = "dtb-to-sysfs: out of memory" ] || fail "stderr: $stderr"
}

# Each case gives the placeholder in the compiled hostile.dts and the bytes
# that replace it (as many bytes), both written as Perl writes bytes. Then
# comes the line that dtb-to-sysfs must give. \x01 ends the FDT_BEGIN_NODE
# token before a node's name.
hostile_cases() {
  cat <<'CASES'
prop-escape-to-parent|../../../../escaped_x|/node: bad property name "../../../../escaped_x" at 0x4c
prop-dotdot\x00|..\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00|/node: bad property name ".." at 0x5c
prop-dot\x00|.\x00\x00\x00\x00\x00\x00\x00\x00|/node: bad property name "." at 0x6c
prop-empty\x00|\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00|/node: bad property name "" at 0x7c
prop-slash|prop/slash|/node: bad property name "prop/slash" at 0x8c
node-escape-to-parent|../../../../escaped_y|/: bad node name "../../../../escaped_y" at 0xa0
\x01nd\x00|\x01..\x00|/: bad node name ".." at 0xc0
\x01n\x00|\x01.\x00|/: bad node name "." at 0xcc
\x01e\x00|\x01\x00\x00|/: bad node name "" at 0xd8
\x01abc\x00|\x01a/c\x00|/: bad node name "a/c" at 0xe4
CASES
}

# patch FROM TO IN OUT: writes IN to OUT with FROM replaced by TO, once.
patch() {
  FROM=$1 TO=$2 perl -0777 -pe 'my $to = eval qq{"$ENV{TO}"}; s{$ENV{FROM}}{$to} or die' \
    "$3" >"$4"
}

@test "a hostile name is refused and nothing is made outside DIR" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  dtc -q -I dts -O dtb -o "$t/hostile.dtb" "$fixtures/hostile.dts"
  run "$DTB_TO_SYSFS" "$t/hostile.dtb" "$t/clean"  # unpatched, it lays out
  assert_success
  mkdir -p "$t/box/a/b/c"
  before=$(cd "$t/box" && find . | LC_ALL=C sort)
  while IFS='|' read -r from to line; do
    patch "$from" "$to" "$t/hostile.dtb" "$t/patched.dtb" || fail "no $from in the blob"
    run --separate-stderr "$DTB_TO_SYSFS" "$t/patched.dtb" "$t/box/a/b/c/tree"
    assert_failure 1
    line="dtb-to-sysfs: $t/patched.dtb: $line"
    [ "$stderr" = "$line" ] || fail "patched $from: stderr: expected: $line
                           actual:   $stderr"
    [ ! -e "$t/box/a/b/c/tree" ] || fail "patched $from: DIR was made"
    after=$(cd "$t/box" && find . | LC_ALL=C sort)
    [ "$after" = "$before" ] || fail "patched $from: made outside DIR: $after"
    [ -z "$(find "$t" -name 'escaped*')" ] || fail "patched $from: escaped"
  done < <(hostile_cases)
}

# blob STRUCT [STRINGS [GAP]]: prints a version-17 blob with no
# reservations. STRUCT is the structure block, at 0x38 or GAP bytes later,
# and STRINGS the strings block. Both are Perl expressions of bytes.
blob() {
  STRUCT=$1 STRINGS=${2-"''"} GAP=${3-0} perl -e '
    my ($s, $str, $gap) = (eval $ENV{STRUCT}, eval $ENV{STRINGS}, $ENV{GAP});
    my $at = 56 + $gap;
    my $end = $at + length $s;
    print pack("N10", 0xd00dfeed, $end + length $str, $at, $end, 40, 17, 16, 0, length $str,
      length $s), "\0" x (16 + $gap), $s, $str'
}

# poke FILE AT=VALUE...: writes each 32-bit big-endian VALUE into FILE at
# offset AT. Both are numbers as Perl reads them, with 0x... for
# hexadecimal.
poke() {
  perl -e 'open my $f, "+<", shift or die;
    for (@ARGV) { my ($at, $v) = map { oct } split /=/; seek $f, $at, 0; print $f pack("N", $v) }' "$@"
}

# chain N: prints a blob whose root node holds a chain of N nodes named
# "d", one inside the other.
chain() { blob "pack('N', 1) . \"\\0\" x 4 . (pack('N', 1) . \"d\\0\\0\\0\") x $1 . pack('N', 2) x ($1 + 1) . pack('N', 9)"; }

@test "a crafted blob is one line and status 1, never a crash" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  # A structure block that ends before it starts a node. libfdt's check
  # lets it pass.
  blob "pack('N', 9)" >"$t/no-root.dtb"
  [ "$(stat -c %s "$t/no-root.dtb")" -eq 60 ] || fail "not the 60-byte blob"
  # Version 15, on which libfdt's own check crashes.
  cp "$t/nested.dtb" "$t/v15.dtb"
  printf '\0\0\0\17\0\0\0\0' | dd of="$t/v15.dtb" bs=1 seek=20 conv=notrunc 2>/dev/null
  fails_with "dtb-to-sysfs: $t/no-root.dtb: not a valid device tree blob: no root node" \
    "$t/no-root.dtb" "$t/t1"
  fails_with "dtb-to-sysfs: $t/v15.dtb: version at 0x14 is 15: only 16 and later are read" \
    "$t/v15.dtb" "$t/t2"
  # A name too long for a line is cut in the middle, and a newline in it is
  # escaped.
  name=$(printf 'x%.0s' $(seq 1 3000))
  printf '/dts-v1/;\n/ { n { %s = "x"; }; };\n' "$name" >"$t/long.dts"
  dtc -q -I dts -O dtb -o "$t/long.dtb" "$t/long.dts"
  patch "x{3000}" "a/$(printf 'x%.0s' $(seq 1 2997))\\n" "$t/long.dtb" "$t/long-bad.dtb"
  run --separate-stderr "$DTB_TO_SYSFS" "$t/long-bad.dtb" "$t/t3"
  assert_failure 1
  prefix="dtb-to-sysfs: "
  [ "${#stderr}" -le $((${#prefix} + 512)) ] || fail "a line of ${#stderr} bytes"
  [[ $stderr == "dtb-to-sysfs: $t/long-bad.dtb: /n: bad property name \"a/xxx"*' ... '*'xxx\x0a" at 0x48' ]] ||
    fail "stderr: $stderr"
}

# prop LENGTH: prints a blob of 86 bytes. Its root node has one property,
# "p", with its tag at 0x40. The property says it holds LENGTH bytes, but
# holds none. The structure block ends at 0x54.
prop() { blob "pack('N2', 1, 0) . pack('N3', 3, $1, 0) . pack('N2', 2, 9)" '"p\0"'; }

@test "a property's length must fit in what is left of the structure block" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  prop 0 >"$t/0.dtb"
  [ "$(stat -c %s "$t/0.dtb")" -eq 86 ] || fail "not the 86-byte blob"
  run "$DTB_TO_SYSFS" "$t/0.dtb" "$t/laid-out"
  assert_success
  assert_equal "$(manifest_of "$t/laid-out")" $'f 444 ./name [00]\nf 444 ./p'
  # The lengths are: the two that the fuzzer found (libfdt's offset wraps
  # back onto the tag, or the value is nearly 2^64 bytes), the other lengths
  # near 2^32, and the first length that would end just past the block.
  for length in 0xfffffff4 0xfffffffd 0xfffffff0 0xfffffff8 0xfffffffc 0xfffffffe 0xffffffff 0x9; do
    prop "$length" >"$t/case.dtb"
    name=
    case $length in 0xfffffff4 | 0xfffffffd) name=length-${length#0x} ;; esac
    refused_with "property at 0x40 of length $length runs past the structure block's end at 0x54" "$name"
  done
}

# Each case gives a structure block (see blob), the text that dtb-to-sysfs
# must print after the blob's name, and the blob's name in the fuzzer's
# corpus, if the blob is kept there.
structure_cases() {
  cat <<'CASES'
pack('N', 1) . 'abcd'|name of the node at 0x38 runs past the structure block's end at 0x40|
pack('N2', 1, 0) . pack('N2', 3, 0)|property at 0x40 runs past the structure block's end at 0x48|
pack('N2', 1, 0) . pack('N3', 3, 4, 0) . pack('N2', 2, 9)|END at 0x50 with 1 node(s) not ended|
pack('N2', 1, 0) . pack('N3', 3, 8, 0) . pack('N2', 2, 9)|structure block ends at 0x54 without an END tag|
pack('N2', 2, 9)|END_NODE at 0x38 ends no node|
pack('N3', 3, 0, 0) . pack('N', 9)|property at 0x38 is in no node|
pack('N2', 1, 0) . pack('N', 7)|unknown tag 0x7 at 0x40|
pack('N2', 4, 9)|not a valid device tree blob: no root node|
pack('N3', 4, 1, 0) . pack('N2', 2, 9)|NOP at 0x38 before the root node|nop-before-root
pack('N', 1) . "ab\0\0" . pack('N2', 2, 9)|the root node at 0x38 is named "ab"; its name must be empty|named-root
pack('N2', 1, 0) . pack('N', 2) . pack('N2', 1, 0) . pack('N2', 2, 9)|node at 0x44 after the root node's end|two-roots
pack('N2', 1, 0) . pack('N3', 2, 4, 9)|NOP at 0x44 after the root node's end|nop-after-root
pack('N2', 1, 0) . pack('N', 2) . pack('N3', 3, 0, 0) . pack('N', 9)|property at 0x44 is in no node|
CASES
}

# Each case gives three things:
#   - what `poke` writes into the blob of `prop 0`. That blob has its header
#     at 0x0, the reservations at 0x28, the structure block at 0x38 with the
#     property at 0x40, the strings block "p" at 0x54, and its end at 0x56;
#   - the text that dtb-to-sysfs must print after the blob's name;
#   - the blob's name in the fuzzer's corpus, if the blob is kept there.
header_cases() {
  cat <<'CASES'
0x0=0x0|not a device tree blob|
0x14=0xf|version at 0x14 is 15: only 16 and later are read|
0x18=0x12|last_comp_version at 0x18 is 18: it needs a reader newer than version 17|last-comp-version-18
0x14=0x10 0x18=0x11|last_comp_version at 0x18 is 17, more than the version at 0x14, 16|
0x4=0x1000|truncated: 86 of 4096 bytes|
0x4=0x10|totalsize at 0x4 is 16, less than the header's 40 bytes|
0x10=0x20|off_mem_rsvmap at 0x10 is 0x20, inside the header's 40 bytes|
0x10=0x57|off_mem_rsvmap at 0x10 is 0x57, past the blob's end at 0x56|
0x10=0x38|the memory reservation map at 0x38 has no last entry (one of size 0) before the blob's end at 0x56|rsvmap-without-end
0x8=0x0|off_dt_struct at 0x8 is 0x0, inside the header's 40 bytes|struct-on-header
0x8=0x57|off_dt_struct at 0x8 is 0x57, past the blob's end at 0x56|
0x24=0x1000|size_dt_struct at 0x24 is 0x1000: the structure block at 0x38 runs past the blob's end at 0x56|
0x24=0xffffffff|size_dt_struct at 0x24 is 0xffffffff: the structure block at 0x38 runs past the blob's end at 0x56|
0xc=0x24|off_dt_strings at 0xc is 0x24, inside the header's 40 bytes|
0xc=0x57|off_dt_strings at 0xc is 0x57, past the blob's end at 0x56|
0x20=0x3|size_dt_strings at 0x20 is 0x3: the strings block at 0x54 runs past the blob's end at 0x56|
0x20=0x1|property at 0x40: its name at 0x54 runs past the strings block's end at 0x55|name-without-nul
0x48=0x2|property at 0x40: its name's offset 0x2 is outside the strings block at 0x54 of 0x2 bytes|name-outside-strings
0x48=0xffffffff|property at 0x40: its name's offset 0xffffffff is outside the strings block at 0x54 of 0x2 bytes|
0x14=0x10 0x48=0x2|property at 0x40: its name's offset 0x2 is past the blob's end at 0x56|
CASES
}

# refused_with LINE [CORPUS]: checks that the test's case.dtb is refused
# with LINE after its name, and that nothing is made. With CORPUS, it also
# checks that case.dtb is the corpus's blob CORPUS.
refused_with() {
  local t=$BATS_TEST_TMPDIR
  [ -z "${2-}" ] || cmp "$t/case.dtb" "$corpus/$2" || fail "not the corpus's $2"
  fails_with "dtb-to-sysfs: $t/case.dtb: $1" "$t/case.dtb" "$t/tree"
  [ ! -e "$t/tree" ] || fail "$1: DIR was made"
}

@test "every fault of the structure block is named where it is, and nothing is made" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  while IFS='|' read -r struct line name; do
    blob "$struct" '"p\0"' >"$t/case.dtb"
    refused_with "$line" "$name"
  done < <(structure_cases)
}

@test "every fault of the header is named by its field, and nothing is made" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  while IFS='|' read -r pokes line name; do
    prop 0 >"$t/case.dtb"
    # shellcheck disable=SC2086 # one word a field
    poke "$t/case.dtb" $pokes
    refused_with "$line" "$name"
  done < <(header_cases)
  prop 0 | head -c 30 >"$t/case.dtb"
  refused_with "truncated: 30 bytes, less than the header's 40"
}

@test "what libfdt and the kernel take, it lays out" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  # Version 16 gives no size for the block, so it may run to the blob's end.
  dtc -q -E no-name_properties -I dts -O dtb -V 16 -o "$t/v16.dtb" "$fixtures/nested.dts"
  run "$DTB_TO_SYSFS" "$t/v16.dtb" "$t/tree16"
  assert_success
  "$MANIFEST" --sorted "$t/tree16" | diff -u "$fixtures/nested.expected" -
  # Each is the tree of `prop 0`, changed in one way: a structure block at
  # 0x3a with its tags aligned from its own start; any boot_cpuid_phys;
  # before version 17, a name past the strings block's size; a reservation
  # map on the strings block.
  blob "pack('N2', 1, 0) . pack('N3', 3, 0, 0) . pack('N2', 2, 9)" '"p\0"' 2 >"$t/unaligned.dtb"
  cmp "$t/unaligned.dtb" "$corpus/struct-unaligned"
  prop 0 >"$t/cpuid.dtb" && poke "$t/cpuid.dtb" 0x1c=0xffffffff
  prop 0 >"$t/v16-name.dtb" && poke "$t/v16-name.dtb" 0x14=0x10 0x20=0x1
  { prop 0 && head -c 16 /dev/zero; } >"$t/overlap.dtb" && poke "$t/overlap.dtb" 0x4=0x66 0x10=0x54
  for b in unaligned cpuid v16-name overlap; do
    run --separate-stderr "$DTB_TO_SYSFS" "$t/$b.dtb" "$t/tree-$b"
    assert_success
    [ -z "$stderr" ] || fail "$b: stderr: $stderr"
    assert_equal "$(manifest_of "$t/tree-$b")" $'f 444 ./name [00]\nf 444 ./p'
  done
}

# manifest_of DIR: prints the sorted manifest of a laid-out tree.
manifest_of() { "$MANIFEST" --sorted "$1" | LC_ALL=C sort; }

@test "many equal names: the kernel's 16 renames, then nothing" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  {
    echo '/dts-v1/;'
    echo '/ { n {'
    for i in $(seq 1 5000); do echo "p = <$i>;"; done
    echo '}; };'
  } >"$t/equal.dts"
  dtc -q -E no-duplicate_property_names -I dts -O dtb -o "$t/equal.dtb" "$t/equal.dts"
  run --separate-stderr "$DTB_TO_SYSFS" "$t/equal.dtb" "$t/tree"
  assert_success
  [ "$stderr" = "dtb-to-sysfs: warning: 4983 properties or nodes left out, as the kernel leaves them out: their name was taken, and so were the 16 renames it tries" ] ||
    fail "stderr: $stderr"
  {
    echo 'd 755 ./n'
    echo 'f 444 ./n/name "n"'
    echo 'f 444 ./n/p [00 00 00 01]'
    for i in $(seq 1 16); do printf 'f 444 ./n/p#%d [00 00 00 %02x]\n' "$i" $((i + 1)); done
    echo 'f 444 ./name [00]'
  } | LC_ALL=C sort >"$t/expected"
  manifest_of "$t/tree" >"$t/actual"
  diff -u "$t/expected" "$t/actual"
}

@test "deep nesting: the kernel's 62 levels below the root, then nothing" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  chain 10000 >"$t/deep.dtb"
  run --separate-stderr "$DTB_TO_SYSFS" "$t/deep.dtb" "$t/tree"
  assert_success
  [ "$stderr" = "dtb-to-sysfs: warning: nodes more than 62 levels below the root left out, as the kernel leaves them out" ] ||
    fail "stderr: $stderr"
  {
    echo 'f 444 ./name [00]'
    p=.
    for _ in $(seq 1 62); do
      p=$p/d
      echo "d 755 $p"
      echo "f 444 $p/name \"d\""
    done
  } | LC_ALL=C sort >"$t/expected"
  manifest_of "$t/tree" >"$t/actual"
  diff -u "$t/expected" "$t/actual"
  chain 62 >"$t/62.dtb"  # one level less: all of it, and no warning
  run --separate-stderr "$DTB_TO_SYSFS" "$t/62.dtb" "$t/tree62"
  assert_success
  [ -z "$stderr" ] || fail "stderr: $stderr"
  manifest_of "$t/tree62" >"$t/actual62"
  diff -u "$t/expected" "$t/actual62"
}

@test "a property after a child node is left out, as the kernel leaves it out, with a warning" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  # / { p = "kept"; c { d { }; q = "late"; }; name = "late"; }. libfdt reads
  # a node's properties only up to its first child, and so does the kernel
  # (populate_properties). The root's `name` is then made up, as for any
  # node without one.
  blob "pack('N2', 1, 0) . pack('N3', 3, 5, 0) . \"kept\\0\\0\\0\\0\" .
    pack('N', 1) . \"c\\0\\0\\0\" . pack('N', 1) . \"d\\0\\0\\0\" . pack('N', 2) .
    pack('N3', 3, 5, 2) . \"late\\0\\0\\0\\0\" . pack('N', 2) .
    pack('N3', 3, 5, 4) . \"late\\0\\0\\0\\0\" . pack('N2', 2, 9)" '"p\0q\0name\0"' >"$t/case.dtb"
  cmp "$t/case.dtb" "$corpus/property-after-child"
  run --separate-stderr "$DTB_TO_SYSFS" "$t/case.dtb" "$t/tree"
  assert_success
  [ "$stderr" = "dtb-to-sysfs: warning: 2 properties after a child node left out, as the kernel leaves them out" ] ||
    fail "stderr: $stderr"
  assert_equal "$(manifest_of "$t/tree")" "$(printf '%s\n' 'd 755 ./c' 'd 755 ./c/d' 'f 444 ./c/d/name "d"' \
    'f 444 ./c/name "c"' 'f 444 ./name [00]' 'f 444 ./p "kept"' | LC_ALL=C sort)"
  run --separate-stderr "$DTB_TO_SYSFS" --check "$t/case.dtb"
  assert_success
  [ -z "$stderr" ] || fail "--check said: $stderr"
}

@test "a refused blob leaves DIR as it was, and a retry works" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  # 200 good nodes, then one whose name holds a '/'.
  {
    echo '/dts-v1/;'
    echo '/ {'
    for i in $(seq 1 200); do echo "n$i { p = <$i>; };"; done
    echo 'abc { };'
    echo '};'
  } >"$t/many.dts"
  dtc -q -I dts -O dtb -o "$t/many.dtb" "$t/many.dts"
  patch '\x01abc\x00' '\x01a/c\x00' "$t/many.dtb" "$t/case.dtb"
  cmp "$t/case.dtb" "$corpus/bad-name-after-200-nodes"
  at=$(grep -obUaP '\x01a/c\x00' "$t/case.dtb" | cut -d: -f1)
  bad="/: bad node name \"a/c\" at $(printf 0x%x $((at - 3)))"
  blob "pack('N3', 4, 1, 0) . pack('N2', 2, 9)" '"p\0"' >"$t/nop.dtb"
  mkdir "$t/empty"
  for b in "case.dtb|$bad" "nop.dtb|NOP at 0x38 before the root node"; do
    IFS='|' read -r dtb line <<<"$b"
    fails_with "dtb-to-sysfs: $t/$dtb: $line" "$t/$dtb" "$t/new"
    [ ! -e "$t/new" ] || fail "$dtb: a new DIR was made"
    fails_with "dtb-to-sysfs: $t/$dtb: $line" "$t/$dtb" "$t/empty"
    [ -z "$(find "$t/empty" -mindepth 1 -printf '%P ')" ] ||
      fail "$dtb: the empty DIR holds $(find "$t/empty" -mindepth 1 -printf '%P ' | head -c 200)"
  done
  run "$DTB_TO_SYSFS" "$t/many.dtb" "$t/empty"
  assert_success
  [ -f "$t/empty/n200/p" ] || fail "the retry did not lay out the tree"
}

@test "names chosen to collide in a hash are all laid out" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  # 2,000 names to which std::hash gives one value. This test does not judge
  # the speed.
  "$fixtures/colliding-names" 2000 >"$t/case.dtb"
  cmp "$t/case.dtb" "$corpus/colliding-names-2000"
  run --separate-stderr "$DTB_TO_SYSFS" "$t/case.dtb" "$t/tree"
  assert_success
  [ -z "$stderr" ] || fail "stderr: $stderr"
  # Each name of the strings block becomes a file, and so does `name`.
  (cd "$t/tree" && find . -mindepth 1 -printf '%f\0' | LC_ALL=C sort -z) >"$t/made"
  {
    perl -e 'local $/; my $b = <>; print substr($b, unpack("N", substr($b, 12, 4)))' "$t/case.dtb"
    printf 'name\0'
  } | LC_ALL=C sort -z >"$t/names"
  cmp "$t/made" "$t/names"
}

@test "a file name longer than a file system holds is refused, renames and all" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  long() { printf "x%.0s" $(seq 1 "$1"); }
  # Each case gives the properties and nodes of /n, then the message, if
  # any.
  while IFS='|' read -r body line; do
    eval "body=\"$body\""
    printf '/dts-v1/;\n/ { n { %s }; };\n' "$body" >"$t/case.dts"
    dtc -q -E no-duplicate_property_names -E no-duplicate_node_names -I dts -O dtb -o "$t/case.dtb" "$t/case.dts"
    rm -rf "$t/tree"
    if [ -z "$line" ]; then
      run "$DTB_TO_SYSFS" "$t/case.dtb" "$t/tree"
      assert_success
    else
      refused_with "$line"
    fi
  done <<'CASES'
$(long 255) = <1>; $(long 253) = <1>; $(long 253) = <2>;|
$(long 256) = <1>;|/n: the property at 0x48 makes a file name of 256 bytes, more than the 255 a file system holds
$(long 254) = <1>; $(long 254) = <2>;|/n: the property at 0x58 makes a file name of 256 bytes, more than the 255 a file system holds
$(long 256) { };|/n: the node at 0x48 makes a file name of 256 bytes, more than the 255 a file system holds
CASES
}

@test "an input up to 2 MiB is read, from a file or a pipe" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  size=$(stat -c %s "$t/nested.dtb")
  { cat "$t/nested.dtb" && head -c $(((2 << 20) - size)) /dev/zero; } >"$t/2mib.dtb"
  run "$DTB_TO_SYSFS" "$t/2mib.dtb" "$t/tree"
  assert_success
  "$MANIFEST" --sorted "$t/tree" | diff -u "$fixtures/nested.expected" -
  run "$DTB_TO_SYSFS" <(cat "$t/nested.dtb") "$t/piped"
  assert_success
  "$MANIFEST" --sorted "$t/piped" | diff -u "$fixtures/nested.expected" -
}

# deep DIR N: makes a chain of N directories named "d" in DIR, with a file
# "f" holding "leaf" at its bottom. It works by chdir, because a path that
# long cannot be opened.
deep() {
  perl -e 'my ($dir, $n) = @ARGV; chdir $dir or die;
    for (1 .. $n) { mkdir "d", 0750 or die; chdir "d" or die }
    open my $f, ">", "f" or die; print $f "leaf\n"' "$@"
}

# on_tmpfs SCRIPT ARG...: runs SCRIPT with sh, in a mount namespace of its
# own, with a fresh tmpfs at $1. sysfs-copy's DST must be a tmpfs, because
# sysfs-copy knows the order in which tmpfs lists entries.
on_tmpfs() {
  unshare --user --map-root-user --mount true 2>/dev/null || skip "no user and mount namespace"
  script=$1
  shift
  unshare --user --map-root-user --mount sh -ec "mount -t tmpfs tmpfs \"\$1\"; $script" sh "$@"
}

@test "sysfs-copy copies a tree of any depth" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  copy=$EFUSE_GET_HOST_TOOLS/sysfs-copy
  mkdir "$t/src" "$t/mnt" && deep "$t/src" 5000 && echo top >"$t/src/f"
  (cd "$t/src" && find . -printf '%d %y %m\n' | sort) >"$t/expected"
  # shellcheck disable=SC2016 # expanded by the shell on_tmpfs runs
  run on_tmpfs '"$2" "$3" "$1/copy" && cd "$1/copy" && find . -printf "%d %y %m\n" | sort &&
    cat f && find . -name f -execdir cat {} + | sort' "$t/mnt" "$copy" "$t/src"
  assert_success
  assert_equal "$output" "$(cat "$t/expected" && printf 'top\nleaf\ntop\n')"
}

@test "sysfs-copy refuses a DST inside SRC, however its path is written" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  copy=$EFUSE_GET_HOST_TOOLS/sysfs-copy
  mkdir -p "$t/src/a" "$t/other" "$t/mnt"
  ln -s "$t/src/a" "$t/link"
  for dst in "$t/src/a/dst" "$t/link/dst" "$t/other/../src/a/dst" "$t/src" "$t/src/a"; do
    run --separate-stderr "$copy" "$t/src" "$dst"
    assert_failure 1
    [ "$stderr" = "sysfs-copy: cannot copy $t/src into $dst, which is inside it" ] || fail "stderr: $stderr"
  done
  assert_equal "$(cd "$t/src" && find .)" $'.\n./a'
  # A name that only begins like SRC's name is not inside SRC.
  # shellcheck disable=SC2016 # expanded by the shell on_tmpfs runs
  run on_tmpfs 'mkdir "$1/src" "$1/src2" && "$2" "$1/src" "$1/src2" && ls "$1/src2"' "$t/mnt" "$copy"
  assert_success
}

@test "lay-out-board replaces its own lay-out and nothing else" {
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  board=$EFUSE_GET_SOURCE/examples/sample.dts image=$EFUSE_GET_SOURCE/examples/sample.img
  run "$tools/lay-out-board" "$board" "$image" "$t/dev"
  assert_success
  run "$tools/lay-out-board" "$board" "$image" "$t/dev"  # its own lay-out: replaced
  assert_success
  assert [ -f "$t/dev/base/efuse/mac@20/reg" ]

  touch "$t/dev/notes.txt"
  run --separate-stderr "$tools/lay-out-board" "$board" "$image" "$t/dev"
  assert_failure 1
  [ "$stderr" = "lay-out-board: $t/dev holds notes.txt, which lay-out-board did not make; refusing to touch it" ] ||
    fail "stderr: $stderr"
  assert [ -f "$t/dev/notes.txt" ]
  assert [ -f "$t/dev/base/efuse/mac@20/reg" ]

  # A directory named like a lay-out, but not one. A user's base/ is never
  # deleted.
  mkdir -p "$t/mine/base/docs" && echo keep >"$t/mine/base/docs/important.txt"
  run --separate-stderr "$tools/lay-out-board" "$board" "$image" "$t/mine"
  assert_failure 1
  [ "$stderr" = "lay-out-board: $t/mine is not empty and not a lay-out of lay-out-board's; refusing to touch it" ] ||
    fail "stderr: $stderr"
  assert [ "$(cat "$t/mine/base/docs/important.txt")" = keep ]

  mkdir "$t/home" && touch "$t/home/.profile"
  run --separate-stderr "$tools/lay-out-board" "$board" "$image" "$t/home"
  assert_failure 1
  assert [ -f "$t/home/.profile" ]

  ln -s "$t/home" "$t/link"
  run --separate-stderr "$tools/lay-out-board" "$board" "$image" "$t/link"
  assert_failure 1
  [ "$stderr" = "lay-out-board: $t/link: not a directory; refusing to replace it" ] || fail "stderr: $stderr"

  mkdir "$t/empty"  # an empty directory is as good as a new one
  run "$tools/lay-out-board" "$board" "$image" "$t/empty"
  assert_success
  assert [ -f "$t/empty/.lay-out-board" ]
}
