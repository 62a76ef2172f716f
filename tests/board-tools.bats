#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The tools a user tries a board with: run-board (the PC view) and
# boot-board (the kernel view) take their own options, check a board the
# same way with the same one-line messages before they run anything, read
# it as a tree, take any path, work from anywhere, and, on a terminal, give
# Ctrl-C to the command as any shell does; SIGTERM and SIGHUP end all they
# started. Nothing here boots a kernel: the checks come first, and the
# kernel fetch runs against stand-ins for apt.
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
  mkdir "$t/tmp"
  export TMPDIR=$t/tmp
}

# nothing_left: TMPDIR holds nothing of a run.
nothing_left() {
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left behind in TMPDIR: $(ls -A "$TMPDIR")"
}

@test "--help on stdout with status 0; a wrong option one line and status 2" {
  for tool in run-board boot-board lay-out-board run-on-device; do
    run --separate-stderr "$tools/$tool" --help
    assert_success
    assert_line --index 0 --partial "usage: $tool "
    [ -z "$stderr" ] || fail "$tool --help wrote to stderr: $stderr"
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
  run --separate-stderr "$tools/lay-out-board" "$sample"
  assert_failure 2
  [ "$stderr" = "lay-out-board: usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE" ] || fail "stderr: $stderr"
  run --separate-stderr "$tools/run-on-device" "$t"
  assert_failure 125
  [ "$stderr" = "run-on-device: usage: run-on-device DEVICE COMMAND [ARG...]" ] || fail "stderr: $stderr"
}

@test "both views check a board alike before they run anything" {
  printf '/dts-v1/;\n/ { soc { efuse { }; }; };\n' >"$t/nested.dts"
  printf '/dts-v1/;\n/ { efuse-x { }; };\n' >"$t/suffixed.dts"
  printf '/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <0>; efuse@10 { reg = <0x10>; }; };\n' >"$t/addressed.dts"
  printf '#include "soc.dtsi"\n/ { efuse { }; };\n' >"$t/include.dts"
  printf '/dts-v1/;\n/ { efuse { ' >"$t/broken.dts"
  printf 'not a blob' >"$t/bad.dtb"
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
$t/suffixed.dts|$image|$t/suffixed.dts: no efuse node under the root
$t/addressed.dts|$image|$t/addressed.dts: no efuse node under the root
$t/include.dts|$image|$t/include.dts: dtc does not run the C preprocessor: run cpp -nostdinc -undef -x assembler-with-cpp on it first, or pass the .dtb
$t/broken.dts|$image|$t/broken.dts: dtc cannot compile it (its messages above)
$t/bad.dtb|$image|$t/bad.dtb: not a valid device tree blob
CASES
  run "$tools/run-board" "$sample" "$t/max.img" 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 00 00 00 00 00 00"
  # Called directly, the kernel view speaks as itself.
  run --separate-stderr "$tools/boot-board" "$t/nested.dts" "$image" true
  assert_failure 1
  [ "$stderr" = "boot-board: $t/nested.dts: no efuse node under the root" ] || fail "stderr: $stderr"
  nothing_left
}

@test "a board read as a tree: labels and __symbols__ from dtc -@ change nothing" {
  sed 's/^\tefuse {/\tfuses: efuse {/; s/^\t\tmac@20 {/\t\tmacaddr: mac@20 {/' "$sample" >"$t/labelled.dts"
  grep -q 'fuses: efuse {' "$t/labelled.dts" || fail "no label put on efuse"
  dtc -q -@ -E no-name_properties -I dts -O dtb -o "$t/labelled.dtb" "$t/labelled.dts"
  fdtget "$t/labelled.dtb" /__symbols__ fuses >/dev/null || fail "no __symbols__ in the blob"
  run "$tools/run-board" "$t/labelled.dtb" "$image" 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 02 1c 4d 93 e6 71"
}

@test "dtc's warnings are shown, each naming the board" {
  printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; f@0 { reg = <0x10>; }; }; };\n' \
    >"$t/short.dts"
  run --separate-stderr "$tools/run-board" "$t/short.dts" "$image" 'efuse-get --list'
  assert_success
  assert_output $'f\t0x10\t0\tf@0\treg of 4 bytes: the missing cells read as 0'
  [[ $stderr == *"Warning (reg_format)"* ]] || fail "stderr: $stderr"
  while IFS= read -r line; do
    [[ $line == "$t/short.dts:"* ]] || fail "a warning names something else: $line"
  done <<<"$stderr"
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

@test "the command reads the caller's standard input; a closed one is /dev/null" {
  run "$tools/run-board" "$sample" "$image" 'read a; echo "[$a]"' <<<"x"
  assert_success
  assert_output "[x]"
  # Closed for run-board itself: bats's own capture may take descriptor 0.
  run bash -c '"$@" <&-' - "$tools/run-board" "$sample" "$image" 'cat; echo end'
  assert_success
  assert_output "end"
}

@test "run-on-device puts the build on PATH, as run-board does, and says when it cannot stage" {
  "$tools/lay-out-board" "$sample" "$image" "$t/dev"
  PATH=${PATH#"$bin:"} run "$tools/run-on-device" "$t/dev" sh -c 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 02 1c 4d 93 e6 71"
  run -127 --separate-stderr "$tools/run-on-device" "$t/dev" no-such-command
  assert_failure 127
  [ "$stderr" = "run-on-device: cannot run no-such-command: No such file or directory" ] || fail "stderr: $stderr"
  # Without CAP_SYS_ADMIN, root may make no mount namespace.
  [ "$(id -u)" -eq 0 ] || skip "only root can be refused a mount namespace here"
  run --separate-stderr setpriv --bounding-set=-sys_admin "$tools/run-on-device" "$t/dev" true
  assert_failure 125
  [ "$stderr" = "run-on-device: cannot make a private mount namespace: Operation not permitted" ] ||
    fail "stderr: $stderr"
}

# on_terminal STEPS COMMAND...: COMMAND as the foreground job on a terminal
# of its own (tests/on-terminal), its transcript in $t/screen.
on_terminal() {
  local steps=$1
  shift
  run "$EFUSE_GET_SOURCE/tests/on-terminal" --transcript "$t/screen" "$@" <<<"$steps"
}

@test "Ctrl-C on the terminal ends a command of many steps; so do SIGINT, SIGTERM and SIGHUP to run-board alone" {
  # What prints "started" is what runs on, with SIGINT at its default, so
  # that the signal ends it wherever it is: a shell's echo comes before the
  # fork that one Ctrl-C may miss, and Python's own handler only looks
  # between steps, so one that lands before the sleep waits for its end.
  command='/usr/bin/python3 -c "import signal, time; signal.signal(signal.SIGINT, signal.SIG_DFL); print(\"started\", flush=True); time.sleep(300)"; echo done'
  for how in "send \x03|130" "signal INT|130" "signal TERM|143" "signal HUP|129"; do
    on_terminal "expect started
${how%|*}" "$tools/run-board" "$sample" "$image" "$command"
    assert_success
    assert_line --index 0 "status ${how#*|}"
    assert_line --index 1 "left 0"
    assert_line --index 2 "terminal same"
    ! grep -q done "$t/screen" || fail "$how: the command went on: $(cat "$t/screen")"
    nothing_left
  done
}

@test "in bash -i on the board, Ctrl-C interrupts the foreground job and the shell goes on" {
  export HOME=$t PS1='$ '
  on_terminal 'expect $ 
send /usr/bin/python3 -c "import signal, time; signal.signal(signal.SIGINT, signal.SIG_DFL); print(\x27sta\x27 \x27rted\x27, flush=True); time.sleep(300)"\r
expect started
send \x03
expect $ 
send echo "interrupted: $?"\r
expect interrupted: 130
send exit 7\r' "$tools/run-board" "$sample" "$image" 'bash --norc -i'
  assert_success
  assert_line --index 0 "status 7"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  nothing_left
}

@test "nothing the command leaves running outlives the run, in its session or out of it" {
  on_terminal '' "$tools/run-board" "$sample" "$image" "sleep 300 &
    setsid sh -c 'echo \$\$ >$t/pid; exec sleep 301' &
    until [ -s $t/pid ]; do sleep 0.01; done"
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 1 "left 0"
  ! kill -0 "$(cat "$t/pid")" 2>/dev/null || fail "the command's own session outlived the run"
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
  [ ! -d "$t/cache/arm64/apt/state/lists" ] || fail "package lists were left"
  [ -z "$(find "$t/cache" -name '.staging.*')" ] || fail "a staging directory was left"
}

# fake_apt: apt-get and apt-cache stand-ins first on PATH that offer 6.1,
# 6.12 and a realtime 6.1, the default 6.1; and a cache at $t/cache that
# holds the 6.1 kernel, complete. $t/calls records each call.
fake_apt() {
  mkdir -p "$t/fake" "$t/cache/arm64/kernels/linux-image-6.1.0-9-arm64"
  cat >"$t/fake/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
EOF
  cat >"$t/fake/apt-cache" <<'EOF'
#!/bin/sh
case $1 in
  depends) echo "linux-image-arm64"; echo "  Depends: linux-image-6.1.0-9-arm64" ;;
  pkgnames) printf 'linux-image-6.1.0-8-arm64\nlinux-image-6.1.0-9-arm64\nlinux-image-6.1.0-9-rt-arm64\nlinux-image-6.12.5+deb12-arm64\nlinux-image-arm64\n' ;;
esac
EOF
  chmod +x "$t/fake/apt-get" "$t/fake/apt-cache"
  (cd "$t/cache/arm64/kernels/linux-image-6.1.0-9-arm64" && echo 2 >layout && echo qfprom >driver &&
    echo 6.1.0-9 >release && echo 6.1.99-1 >version)
  export PATH=$t/fake:$PATH EFUSE_GET_CACHE=$t/cache CALLS=$t/calls
}

@test "EFUSE_GET_KERNEL is a series as written: 6.10, 06.1 and '6.1 ' are not 6.1" {
  fake_apt
  run --separate-stderr "$tools/boot-board" --kernels
  assert_success
  assert_output $'6.1 linux-image-6.1.0-9-arm64\n6.12 linux-image-6.12.5+deb12-arm64'
  for wanted in 6.1 linux-image-6.1.0-9-arm64; do
    EFUSE_GET_KERNEL=$wanted run --separate-stderr "$tools/boot-board" --check
    assert_success
    assert_line --index 0 "kernel: linux-image-6.1.0-9-arm64 6.1.99-1 (uname -r 6.1.0-9)"
  done
  for wanted in 6.10 06.1 '6.1 ' 6.100; do
    EFUSE_GET_KERNEL=$wanted run --separate-stderr "$tools/boot-board" --check
    assert_failure 1
    [ "${stderr##*$'\n'}" = "boot-board: the apt sources offer no kernel $wanted (boot-board --kernels lists them)" ] ||
      fail "$wanted: stderr: $stderr"
  done
  [ ! -d "$t/cache/arm64/apt/state/lists" ] || fail "package lists were left"
}

@test "a run that takes the cache's lock removes what a killed run left, and says when it waits" {
  fake_apt
  mkdir -p "$t/cache/arm64/.staging.left/root" "$t/cache/arm64/apt/state/lists/partial"
  : >"$t/cache/arm64/apt/state/lists/some_Packages"
  # Another run holds the lock until released.
  mkfifo "$t/release"
  flock "$t/cache/arm64/.lock" sh -c 'read -r _ <"$0"' "$t/release" &
  holder=$!
  while flock -n "$t/cache/arm64/.lock" true; do sleep 0.01; done
  EFUSE_GET_KERNEL=6.12 "$tools/boot-board" --check 2>"$t/err" &
  waiter=$!
  until grep -q "waiting for another run's fetch" "$t/err"; do
    kill -0 "$waiter" 2>/dev/null || fail "it did not wait: $(cat "$t/err")"
    sleep 0.05
  done
  [ -d "$t/cache/arm64/.staging.left" ] || fail "it cleared the cache before it held the lock"
  echo >"$t/release"
  wait "$holder"
  status=0
  wait "$waiter" || status=$?
  [ "$status" -eq 1 ] || fail "status $status: $(cat "$t/err")"
  grep -qx "boot-board: reading the arm64 package lists" "$t/err" || fail "stderr: $(cat "$t/err")"
  [ ! -e "$t/cache/arm64/.staging.left" ] || fail "the stale staging directory stayed"
  [ ! -d "$t/cache/arm64/apt/state/lists" ] || fail "the stale package lists stayed"
}

@test "Ctrl-C during the first build ends it and leaves no log" {
  # A checkout with no build in it, whose cmake waits to be ended.
  mkdir -p "$t/checkout" "$t/fake"
  cp -R "$EFUSE_GET_SOURCE/tools" "$t/checkout/"
  printf '#!/bin/sh\necho "stand-in: cmake" >/dev/tty\nexec sleep 300\n' >"$t/fake/cmake"
  chmod +x "$t/fake/cmake"
  PATH=$t/fake:$PATH EFUSE_GET_HOST_TOOLS='' on_terminal 'expect stand-in: cmake
send \x03' "$t/checkout/tools/run-board" "$sample" "$image" true
  assert_success
  assert_line --index 0 "status 130"
  assert_line --index 1 "left 0"
  grep -q "run-board: building efuse-get and the host tools in $t/checkout/build" "$t/screen" ||
    fail "it did not say it builds: $(cat "$t/screen")"
  nothing_left
}
