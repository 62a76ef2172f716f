#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The scripts a user tries a board with: run-board (the PC view) and
# boot-board (the kernel view) take their own options, check a board the
# same way with the same one-line messages before they run anything, take
# any path, work from anywhere, and answer a signal at once, leaving
# nothing behind. Nothing here boots a kernel: the checks come first.
#   PROGRAM  EFUSE_GET_HOST_TOOLS

setup() {
  load common
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  sample=$EFUSE_GET_SOURCE/examples/sample.dts
  image=$EFUSE_GET_SOURCE/examples/sample.img
  # The build under test, where the scripts look for one.
  export EFUSE_GET_HOST_TOOLS
  bin=$t/bin && mkdir "$bin" && ln -s "$PROGRAM" "$bin/efuse-get"
  export PATH=$bin:$PATH
}

@test "--help on stdout with status 0; a wrong option one line and status 2" {
  for script in run-board boot-board; do
    run --separate-stderr "$tools/$script" --help
    assert_success
    assert_line --index 0 --partial "usage: $script "
    [ -z "$stderr" ] || fail "$script --help wrote to stderr: $stderr"
  done
  run --separate-stderr "$tools/run-board" --kernal "$sample" "$image" true
  assert_failure 2
  assert_output ""
  [ "$stderr" = "run-board: unknown option --kernal (see --help)" ] || fail "stderr: $stderr"
  run --separate-stderr "$tools/run-board" --dump-dtb x "$sample" "$image" true
  assert_failure 2
  [ "$stderr" = "run-board: --dump-dtb needs --kernel before it" ] || fail "stderr: $stderr"
  run --separate-stderr "$tools/boot-board" --dumpdtb x "$sample" "$image" true
  assert_failure 2
  [ "$stderr" = "boot-board: unknown option --dumpdtb (see --help)" ] || fail "stderr: $stderr"
  run --separate-stderr "$tools/run-board" "$sample" "$image"
  assert_failure 2
  [[ $stderr == "run-board: usage: run-board "* ]] || fail "stderr: $stderr"
}

@test "both views check a board alike before they run anything" {
  printf '/dts-v1/;\n/ { soc { efuse { }; }; };\n' >"$t/nested.dts"
  printf '#include "soc.dtsi"\n/ { efuse { }; };\n' >"$t/include.dts"
  printf '/dts-v1/;\n/ { efuse { ' >"$t/broken.dts"
  : >"$t/empty.img"
  head -c 65537 /dev/zero >"$t/big.img"
  head -c 65536 /dev/zero >"$t/max.img"
  # The table's $t, $sample and $image are this test's.
  expand() {
    local v=${1//\$t/$t}
    v=${v//\$sample/$sample}
    printf '%s' "${v//\$image/$image}"
  }
  while IFS='|' read -r board img line; do
    board=$(expand "$board") img=$(expand "$img") line=$(expand "$line")
    for view in "" --kernel; do
      # shellcheck disable=SC2086 # no option, or one
      run --separate-stderr "$tools/run-board" $view "$board" "$img" 'echo ran'
      assert_failure 1
      [ "$output" = "" ] || fail "$view $board $img: it ran: $output"
      [ "${stderr##*$'\n'}" = "run-board: $line" ] || fail "$view $board $img: stderr: expected: run-board: $line
          actual:   $stderr"
    done
  done <<'CASES'
$t/none.dts|$image|no such board: $t/none.dts
$sample|$t/none.img|no such image: $t/none.img
$sample|$t/empty.img|$t/empty.img: 0 bytes; an eFuse image holds 1 to 65536
$sample|$t/big.img|$t/big.img: 65537 bytes; an eFuse image holds 1 to 65536
$t/nested.dts|$image|$t/nested.dts: no efuse node under the root
$t/include.dts|$image|$t/include.dts: dtc does not run the C preprocessor: run cpp -nostdinc -undef -x assembler-with-cpp on it first, or pass the .dtb
$t/broken.dts|$image|$t/broken.dts: dtc cannot compile it (its messages above)
CASES
  run "$tools/run-board" "$sample" "$t/max.img" 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 00 00 00 00 00 00"
  # Called directly, the kernel view speaks as itself.
  run --separate-stderr "$tools/boot-board" "$t/nested.dts" "$image" true
  assert_failure 1
  [ "$stderr" = "boot-board: $t/nested.dts: no efuse node under the root" ] || fail "stderr: $stderr"
}

@test "dtc's warnings are shown" {
  printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; f@0 { reg = <0x10>; }; }; };\n' \
    >"$t/short.dts"
  run --separate-stderr "$tools/run-board" "$t/short.dts" "$image" 'efuse-get --list'
  assert_success
  assert_output $'f\t0x10\t0\tf@0\treg of 4 bytes: the missing cells read as 0'
  [[ $stderr == *"Warning (reg_format)"* ]] || fail "stderr: $stderr"
  # The example boards compile without any.
  for b in "$EFUSE_GET_SOURCE"/examples/*.dts "$EFUSE_GET_SOURCE"/examples/boards/*.dts; do
    run --separate-stderr "$tools/lay-out-board" "$b" "$image" "$t/dev-$(basename "$b")"
    assert_success
    [ -z "$stderr" ] || fail "$b: $stderr"
  done
}

@test "any path: commas, blanks and glob characters, from any directory, with CDPATH" {
  odd="$t/a,b c*[x]"
  mkdir -p "$odd/tmp" "$odd/cwd"
  cp "$sample" "$odd/board, one.dts"
  cp "$image" "$odd/image *.img"
  export CDPATH="$t:."
  mkdir "$t/tools"  # where CDPATH would send a bare "cd tools/.."
  for how in "$odd/cwd|$EFUSE_GET_SOURCE/tools/run-board" "$EFUSE_GET_SOURCE|tools/run-board"; do
    cd "${how%%|*}"
    TMPDIR=$odd/tmp run "${how#*|}" "$odd/board, one.dts" "$odd/image *.img" 'efuse-get mac | od -An -tx1'
    assert_success
    assert_output " 02 1c 4d 93 e6 71"
    [ -z "$(ls -A "$odd/tmp")" ] || fail "left behind: $(ls -A "$odd/tmp")"
  done
}

@test "run-on-device puts the build on PATH, as run-board does" {
  "$tools/lay-out-board" "$sample" "$image" "$t/dev"
  PATH=${PATH#"$bin:"} run "$tools/run-on-device" "$t/dev" sh -c 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 02 1c 4d 93 e6 71"
}

# signal_mid_run SIG STATUS: run-board's command is running when SIG
# arrives; then the status, no command left, no temporary directory.
signal_mid_run() {
  local sig=$1 want=$2 tmp=$t/tmp-$1 mark=$t/running-$1
  mkdir "$tmp"
  TMPDIR=$tmp env --default-signal=INT "$tools/run-board" "$sample" "$image" \
    "touch $mark; exec sleep 301.$want" 3>&- &
  local pid=$!
  for _ in $(seq 100); do [ -e "$mark" ] && break; sleep 0.1; done
  [ -e "$mark" ] || fail "the command never started"
  kill -s "$sig" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq "$want" ] || fail "after SIG$sig: status $status, not $want"
  ! pgrep -f "sleep 301.$want" >/dev/null || fail "after SIG$sig the command still runs"
  [ -z "$(ls -A "$tmp")" ] || fail "after SIG$sig, left behind: $(ls -A "$tmp")"
}

@test "Ctrl-C, SIGTERM and SIGHUP end the PC view at once, with nothing left" {
  signal_mid_run INT 130
  signal_mid_run TERM 143
  signal_mid_run HUP 129
}

@test "the kernel comes through the machine's own apt sources, and signatures are checked" {
  ! git -C "$EFUSE_GET_SOURCE" grep -qE 'https?://[^ "]*debian' -- tools tests cmake CMakeLists.txt ||
    fail "an archive host is written into the project"
  unshare --user --map-root-user true 2>/dev/null || skip "no user namespace to stage apt sources in"
  # A repository whose Release nobody signed, as the only source.
  repo=$t/repo && mkdir -p "$repo/dists/stable/main/binary-arm64" "$t/sources.list.d"
  : >"$repo/dists/stable/main/binary-arm64/Packages"
  (cd "$repo/dists/stable" && printf 'Suite: stable\nCodename: stable\nArchitectures: arm64\nComponents: main\n' >Release)
  echo "deb file:$repo stable main" >"$t/sources.list.d/unsigned.list"
  run --separate-stderr unshare --user --map-root-user --mount sh -c '
    mount --bind "$1" /etc/apt/sources.list.d
    if [ -e /etc/apt/sources.list ]; then mount --bind /dev/null /etc/apt/sources.list; fi
    EFUSE_GET_CACHE=$2 exec "$3" --check' - "$t/sources.list.d" "$t/cache" "$tools/boot-board"
  assert_failure 1
  [[ $stderr == *"is not signed"* ]] || fail "stderr: $stderr"
  [[ ${stderr##*$'\n'} == "boot-board: cannot read the arm64 package lists through the machine's apt sources" ]] ||
    fail "stderr: $stderr"
  [ ! -d "$t/cache/arm64/kernels" ] || fail "something was unpacked"
  [ -z "$(find "$t/cache" -name '.staging.*')" ] || fail "a staging directory was left"
}
