#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Tests of the tools a user tries a board with: run-board (the PC view)
# and boot-board (the kernel view). Both tools:
#   - take their own options;
#   - check a board the same way, with the same one-line messages, before
#     they run anything;
#   - read the board as a tree;
#   - take any path, and work from any directory;
#   - on a terminal, give Ctrl-C to the command, as any shell does;
#   - end every process they started on SIGTERM and SIGHUP.
# Nothing here boots a kernel. The checks come before the boot, and the
# kernel fetch runs against stand-ins for apt.
#   PROGRAM  EFUSE_GET_HOST_TOOLS

teardown() {
  if mountpoint -q "$t/full" 2>/dev/null; then umount "$t/full"; fi
}

setup() {
  load common
  bats_require_minimum_version 1.5.0
  t=$BATS_TEST_TMPDIR
  sample=$EFUSE_GET_SOURCE/examples/sample.dts
  image=$EFUSE_GET_SOURCE/examples/sample.img
  # Put the build under test where the scripts look for a build.
  export EFUSE_GET_HOST_TOOLS
  bin=$t/bin && mkdir "$bin" && ln -s "$PROGRAM" "$bin/efuse-get"
  export PATH=$bin:$PATH
  mkdir "$t/tmp"
  export TMPDIR=$t/tmp
}

@test "every odd command line is one line and status 2, and --help never acts" {
  # Stand-ins that report when they are called, because --help must run
  # nothing.
  mkdir "$t/fake"
  for c in apt-get dpkg-query sudo cmake; do
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$c" >"$t/fake/$c"
    chmod +x "$t/fake/$c"
  done
  export CALLS=$t/calls
  : >"$CALLS"
  while IFS='|' read -r tool args line; do
    # shellcheck disable=SC2086 # the words of the table
    PATH=$t/fake:$PATH run --separate-stderr "$tools/$tool" $args
    assert_failure 2
    assert_output ""
    [ "$stderr" = "$line" ] || fail "$tool $args: stderr: expected: $line
          actual:   $stderr"
  done <<CASES
run-board|--kernal $sample $image true|run-board: unknown option --kernal (see --help)
run-board|--dump-dtb x $sample $image true|run-board: --dump-dtb needs --kernel (see --help)
run-board|$sample $image|run-board: usage: run-board [--kernel [--verbose] [--with FILE]... [--dump-dtb FILE]] BOARD IMAGE COMMAND...
boot-board|--dumpdtb x $sample $image true|boot-board: unknown option --dumpdtb (see --help)
lay-out-board|$sample|lay-out-board: usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE
run-on-device|$t|run-on-device: usage: run-on-device DEVICE COMMAND [ARG...]
run-board|$sample $image --kernel true|run-board: --kernel must come before BOARD and IMAGE (see --help)
run-board|$sample --kernel $image true|run-board: --kernel must come before BOARD and IMAGE (see --help)
run-board|$sample $image -l|run-board: COMMAND starts with -l, which sh -c would take as an option of its own
run-board|--kernel $sample $image|run-board: usage: run-board --kernel [--verbose] [--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND...
run-board|--verbose $sample $image true|run-board: --verbose needs --kernel (see --help)
run-board|--kernel=yes $sample $image true|run-board: --kernel takes no value (see --help)
run-board|--kernel --check|run-board: unknown option --check (see --help)
boot-board|--check extra words|boot-board: --check takes nothing else (see --help)
boot-board|--kernels --check|boot-board: --check takes nothing else (see --help)
boot-board|--with|boot-board: --with needs a FILE (see --help)
boot-board|--ker $sample $image true|boot-board: unknown option --ker (see --help)
lay-out-board|$sample $image $t/dev extra|lay-out-board: usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE
run-on-device||run-on-device: usage: run-on-device DEVICE COMMAND [ARG...]
run-on-device|$t --help|run-on-device: --help must come before DEVICE (see --help)
check|--bogus|check: unknown option --bogus (see --help)
deps|--bogus|deps: unknown option --bogus (see --help)
CASES
  # COMMAND's words reach sh -c as they are, options among them.
  run "$tools/run-board" "$sample" "$image" printf "'[%s]'" -l --kernel --
  assert_success
  assert_output "[-l][--kernel][--]"
  # --help wins over everything else on a line that parses.
  for line in "run-board --help $sample $image touch $t/acted" "run-board --kernel --help" \
    "boot-board --help --check" "lay-out-board -h $sample $image $t/dev" "run-on-device --help $t touch $t/acted" \
    "check --help" "deps --help"; do
    # shellcheck disable=SC2086 # the words of the line
    PATH=$t/fake:$PATH run --separate-stderr "$tools/"$line
    assert_success
    assert_line --index 0 --regexp "^usage: (tools/)?${line%% *} "
    [ -z "$stderr" ] || fail "$line: stderr: $stderr"
  done
  [ ! -e "$t/acted" ] && [ ! -e "$t/dev" ] || fail "--help acted"
  [ ! -s "$CALLS" ] || fail "--help ran: $(cat "$CALLS")"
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
  # Files that no check may read to their end, nor dtc: a sparse 3 GB
  # blob, /dev/zero and a FIFO that nobody writes to, and 1 GB of zeros.
  truncate -s 3G "$t/sparse.dtb"
  truncate -s 1G "$t/huge.bin"
  mkfifo "$t/fifo"
  while read -r name file; do
    printf '/dts-v1/;\n/ { a = /incbin/("%s"); efuse { }; };\n' "$file" >"$t/incbin-$name.dts"
  done <<<$'zero /dev/zero\nfifo fifo\nhuge huge.bin'
  mkdir "$t/sub"
  printf '/dts-v1/;\n/include/ "sub/inc.dtsi"\n/ { efuse { }; };\n' >"$t/include-fifo.dts"
  printf '/ { b = /incbin/("../fifo"); };\n' >"$t/sub/inc.dtsi"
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
      run --separate-stderr timeout -s KILL 60 "$tools/run-board" $view "$board" "$img" 'echo ran'
      [ "$status" -eq 1 ] || fail "$view $board $img: status $status: $output $stderr"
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
$t/bad.dtb|$image|$t/bad.dtb: not a device tree blob
$t|$image|$t: is a directory
$sample|$t|$t: is a directory
/dev/null|$image|/dev/null: not a regular file
$t/sparse.dtb|$image|$t/sparse.dtb: more than 2 MiB, the largest device tree the arm64 kernel takes
$t/incbin-zero.dts|$image|$t/incbin-zero.dts: /incbin/ names /dev/zero, which is not a regular file
$t/incbin-fifo.dts|$image|$t/incbin-fifo.dts: /incbin/ names fifo, which is not a regular file
$t/include-fifo.dts|$image|$t/sub/inc.dtsi: /incbin/ names ../fifo, which is not a regular file
$t/incbin-huge.dts|$image|$t/incbin-huge.dts: dtc ran out of memory, at its limit of 256 MiB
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

@test "each file is used as it was checked: an image replaced after its check, dtc's blob, every write" {
  # A stand-in check that replaces the image with 1 MiB of other bytes,
  # then checks the blob as the real one does. (The PC view's check is
  # the layout itself.)
  mkdir "$t/host" "$t/fake"
  printf '#!/bin/sh\n[ ! -e "$SWAP" ] || mv "$SWAP" "$IMAGE"\nexec %s/dtb-to-sysfs "$@"\n' \
    "$EFUSE_GET_HOST_TOOLS" >"$t/host/dtb-to-sysfs"
  chmod +x "$t/host/dtb-to-sysfs"
  ln -s "$EFUSE_GET_HOST_TOOLS/sysfs-copy" "$t/host/"
  cp "$image" "$t/board.img"
  head -c 1048576 /dev/urandom >"$t/swap"
  EFUSE_GET_HOST_TOOLS=$t/host SWAP=$t/swap IMAGE=$t/board.img run --separate-stderr "$tools/run-board" "$sample" \
    "$t/board.img" 'md5sum </sys/devices/platform/efuse/efuse0/nvmem'
  assert_success
  assert_output "$(md5sum <"$image")"
  [ "$(wc -c <"$t/board.img")" -eq 1048576 ] || fail "the stand-in did not replace the image"
  # A dtc that ends well but writes no blob, as dtc does on a full disk.
  printf '#!/bin/sh\ncat >/dev/null\n' >"$t/fake/dtc"
  chmod +x "$t/fake/dtc"
  for view in "" --kernel; do
    # shellcheck disable=SC2086 # no option, or one
    PATH=$t/fake:$PATH run --separate-stderr "$tools/run-board" $view "$sample" "$image" 'echo ran'
    assert_failure 1
    [ "$stderr" = "run-board: $sample: dtc ended well, but wrote 0 bytes that are not a whole blob" ] ||
      fail "$view: stderr: $stderr"
  done
  # A full file system: one line names the file and the system's reason.
  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || fail "only root can mount a small file system"
    skip "only root can mount a small file system"
  fi
  mkdir "$t/full"
  mount -t tmpfs -o size=64k tmpfs "$t/full"
  head -c 65536 /dev/zero >"$t/full/filler" || true
  run --separate-stderr "$tools/lay-out-board" "$sample" "$image" "$t/full/dev"
  assert_failure 1
  [ "$stderr" = "lay-out-board: $t/full/dev/board.dtb: No space left on device" ] || fail "stderr: $stderr"
  for view in "" --kernel; do
    # shellcheck disable=SC2086 # no option, or one
    TMPDIR=$t/full run --separate-stderr "$tools/run-board" $view "$sample" "$image" 'echo ran'
    assert_failure 1
    assert_output ""
    [[ $stderr =~ ^"run-board: $t/full/efuse-"(board|boot)"."[^/]+/(device/)?"board.dtb: No space left on device"$ ]] ||
      fail "$view: stderr: $stderr"
  done
}

# damage DIR BLOB...: writes damaged copies of each BLOB into DIR, each
# named for its damage:
#   - the blob cut at several points;
#   - each header field set to 0 and to 0xffffffff;
#   - the first property's length wrapped to 0xfffffff4 and 0xfffffffd;
#   - one byte flipped where no flip leaves a valid blob: the magic, the
#     root's and the first property's tags, and the END tag.
# Only the first BLOB gets the damaged header fields, because they do not
# depend on the board.
damage() {
  /usr/bin/python3 - "$@" <<'PY'
import os, struct, sys
out, blobs = sys.argv[1], sys.argv[2:]
FIELDS = ("magic", "totalsize", "off_dt_struct", "off_dt_strings", "off_mem_rsvmap", "version",
          "last_comp_version", "boot_cpuid_phys", "size_dt_strings", "size_dt_struct")
for n, path in enumerate(blobs):
    blob = open(path, "rb").read()
    name = os.path.basename(path)[:-4]
    total, struct_at = struct.unpack_from(">II", blob, 4)
    struct_size = struct.unpack_from(">I", blob, 36)[0]
    prop = struct_at + 8  # after the root's BEGIN_NODE and its empty name
    assert struct.unpack_from(">I", blob, prop)[0] == 3, "the root's first tag is not a property"

    def put(what, data):
        with open(os.path.join(out, f"{name}-{what}.dtb"), "wb") as f:
            f.write(data)

    def changed(at, value):
        d = bytearray(blob)
        struct.pack_into(">I", d, at, value)
        return bytes(d)

    for cut in (0, 39, 40, 56, prop + 4, total // 2, total - 1):
        put(f"cut-{cut}", blob[:cut])
    for i, field in enumerate(FIELDS if n == 0 else ()):
        for value in (0, 0xffffffff):
            put(f"{field}-{value:x}", changed(4 * i, value))
    for value in (0xfffffff4, 0xfffffffd):
        put(f"length-{value:x}", changed(prop + 4, value))
    for what, at in (("magic", 0), ("root-tag", struct_at + 3), ("property-tag", prop + 3),
                     ("end-tag", struct_at + struct_size - 1)):
        d = bytearray(blob)
        d[at] ^= 0x80
        put(f"flip-{what}", bytes(d))
PY
}

@test "a damaged board file: both views refuse it in one line that names it, as the check says, and run nothing" {
  mkdir "$t/damaged"
  for b in "$sample" "$EFUSE_GET_SOURCE"/examples/boards/*.dts; do
    dtc -q -E no-name_properties -I dts -O dtb -o "$t/$(basename "$b" .dts).dtb" "$b"
  done
  damage "$t/damaged" "$t/sample.dtb" "$t/board-a.dtb" "$t/board-b.dtb"
  intact=$("$tools/run-board" "$t/sample.dtb" "$image" 'efuse-get --list')
  # Name the files as a user would: relative to the current directory.
  cd "$t"
  refused=0
  for f in damaged/*.dtb; do
    if said=$("$EFUSE_GET_HOST_TOOLS/dtb-to-sysfs" --check "$f" 2>&1); then
      # The damage left a valid blob (any boot_cpuid_phys, for example),
      # so the PC view reads it as it reads the intact one. The kernel
      # suite tries booting it.
      [[ $f == damaged/sample-* ]] || fail "$f: a damage meant to be refused passed the check"
      run --separate-stderr timeout -s KILL 60 "$tools/run-board" "$f" "$image" 'efuse-get --list'
      assert_success
      [ "$output" = "$intact" ] || fail "$f: read otherwise: $output"
      continue
    fi
    refused=$((refused + 1))
    for view in "" --kernel; do
      # shellcheck disable=SC2086 # no option, or one
      run --separate-stderr timeout -s KILL 60 "$tools/run-board" $view "$f" "$image" 'echo ran'
      [ "$status" -eq 1 ] || fail "$view $f: status $status: $stderr"
      assert_output ""
      [ "$stderr" = "run-board: ${said#dtb-to-sysfs: }" ] || fail "$view $f: stderr: expected: run-board: ${said#dtb-to-sysfs: }
          actual:   $stderr"
      [[ $stderr == "run-board: $f: "* ]] || fail "$view $f: the line does not name the file: $stderr"
    done
  done
  [ "$refused" -ge 50 ] || fail "only $refused damaged files were refused"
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
  printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; f@0 { reg = <0x10 2 3>; }; }; };\n' \
    >"$t/long.dts"
  run --separate-stderr "$tools/run-board" "$t/long.dts" "$image" 'efuse-get --list'
  assert_success
  assert_output $'f\t0x10\t2\tf@0\treg holds more than two cells: only the first two are read'
  [[ $stderr == *"Warning (reg_format)"* ]] || fail "stderr: $stderr"
  while IFS= read -r line; do
    [[ $line == "$t/long.dts:"* ]] || fail "a warning names something else: $line"
  done <<<"$stderr"
  # The example boards compile without warnings.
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
  # Close standard input just for run-board, inside bash -c, because bats's
  # own capture may take descriptor 0.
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
  # Without CAP_SYS_ADMIN, root cannot make a mount namespace.
  [ "$(id -u)" -eq 0 ] || skip "only root can be refused a mount namespace here"
  run --separate-stderr setpriv --bounding-set=-sys_admin "$tools/run-on-device" "$t/dev" true
  assert_failure 125
  [ "$stderr" = "run-on-device: cannot make a private mount namespace: Operation not permitted" ] ||
    fail "stderr: $stderr"
}

@test "Ctrl-C on the terminal ends a command of many steps; so do SIGINT, SIGTERM and SIGHUP to run-board alone" {
  # The process that prints "started" is the one that goes on running,
  # with SIGINT at its default, so that the signal ends it wherever it is.
  # A shell's echo would come before a fork, which one Ctrl-C may miss.
  # Python's own handler only looks between steps, so a SIGINT that lands
  # before the sleep would wait until the sleep ends.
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

@test "SIGKILL during a run leaves nothing running; the next run removes its directory, never a live run's" {
  on_terminal 'expect started
signal KILL' "$tools/run-board" "$sample" "$image" "sleep 300 &
    setsid sh -c 'echo \$\$ >$t/pid; exec sleep 301' &
    until [ -s $t/pid ]; do sleep 0.01; done; echo started; sleep 302"
  assert_success
  assert_line --index 0 "status 137"
  assert_line --index 1 "left 0"
  ! kill -0 "$(cat "$t/pid")" 2>/dev/null || fail "the command's own session outlived the run"
  killed=$(ls -A "$TMPDIR")
  [ -n "$killed" ] || fail "the killed run left no directory: nothing to remove"
  # The next run removes it. A run that starts while that one is still
  # going leaves its directory alone.
  mkfifo "$t/go"
  "$tools/run-board" "$sample" "$image" "echo >$t/live; read -r _ <$t/go; efuse-get mac | od -An -tx1" \
    >"$t/out" 2>&1 &
  live=$!
  until [ -s "$t/live" ]; do
    kill -0 "$live" 2>/dev/null || fail "the live run ended: $(cat "$t/out")"
    sleep 0.01
  done
  [ ! -e "$TMPDIR/$killed" ] || fail "the killed run's directory stayed"
  run "$tools/run-board" "$sample" "$image" true
  assert_success
  [ "$(ls -A "$TMPDIR" | wc -l)" -eq 1 ] || fail "TMPDIR: $(ls -A "$TMPDIR")"
  echo >"$t/go"
  wait "$live" || fail "the live run failed: $(cat "$t/out")"
  [ "$(cat "$t/out")" = " 02 1c 4d 93 e6 71" ] || fail "the live run: $(cat "$t/out")"
  nothing_left
}

@test "a command that dies of a signal gives 128 + N; one that stops itself is a stopped job, fg resumes it" {
  "$tools/lay-out-board" "$sample" "$image" "$t/dev"
  for sig in KILL SEGV TERM; do
    n=$(kill -l "$sig")
    run --separate-stderr "$tools/run-board" "$sample" "$image" "kill -$sig \$\$"
    assert_failure $((128 + n))
    [ -z "$stderr" ] || fail "run-board, $sig: stderr: $stderr"
    run --separate-stderr "$tools/run-on-device" "$t/dev" sh -c "kill -$sig \$\$"
    assert_failure $((128 + n))
    [ -z "$stderr" ] || fail "run-on-device, $sig: stderr: $stderr"
  done
  on_terminal 'expect started
stopped STOP
fg
expect resumed' "$tools/run-board" "$sample" "$image" 'echo started; kill -STOP $$; echo resumed'
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  # Ctrl-Z stops the whole foreground group at once, the tool and the
  # command together. After fg, the run goes on and does not stop again.
  on_terminal 'expect started
send \x1a
stopped TSTP
fg
send x\r
expect got x' "$tools/run-board" "$sample" "$image" 'echo started; read -r a; echo "got $a"'
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  nothing_left
}

@test "a pager that quits before the end keeps its settings" {
  # less puts back the settings it found, so the terminal is as before.
  # The run must not put back what it found, which may be less's own. seq
  # ends only when less has quit.
  export TERM=xterm LESS= LESSHISTFILE=-
  on_terminal --size 24 80 'press q less quit' sh -c '"$@" | { less; echo "less quit" >/dev/tty; }' - \
    "$tools/run-board" "$sample" "$image" 'seq 1 100000000'
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 2 "terminal same"
}

@test "a reader that goes away ends only its writer: the command goes on, and its status is the run's" {
  reader_goes_away "$tools/run-board"
}

@test "a stop while the board's blob is checked ends either view at once, and the check with it" {
  # A stand-in check that reports that it runs and waits to be ended, like
  # the check of a blob that takes long. The blob itself would hang libfdt
  # if libfdt read it.
  mkdir "$t/host"
  printf '#!/bin/sh\necho "stand-in: dtb-to-sysfs $1" >/dev/tty\nexec sleep 300\n' >"$t/host/dtb-to-sysfs"
  chmod +x "$t/host/dtb-to-sysfs"
  ln -s "$EFUSE_GET_HOST_TOOLS/sysfs-copy" "$t/host/"
  cp "$EFUSE_GET_SOURCE/tests/fuzz/layout-corpus/length-fffffff4" "$t/hostile.dtb"
  for view in "" --kernel; do
    # shellcheck disable=SC2086 # no option, or one
    # The kernel view runs dtb-to-sysfs --check; the PC view's check is the
    # layout itself.
    EFUSE_GET_HOST_TOOLS=$t/host on_terminal 'expect stand-in: dtb-to-sysfs
signal TERM' "$tools/run-board" $view "$t/hostile.dtb" "$image" 'echo ran'
    assert_success
    assert_line --index 0 "status 143"
    assert_line --index 1 "left 0"
    ! grep -q ran "$t/screen" || fail "$view: it ran: $(cat "$t/screen")"
    nothing_left
  done
}

@test "the kernel comes through the machine's own apt sources, and signatures are checked" {
  ! git -C "$EFUSE_GET_SOURCE" grep -qE 'https?://[^ "]*debian' -- tools tests cmake CMakeLists.txt ||
    fail "an archive host is written into the project"
  unshare --user --map-root-user true 2>/dev/null || skip "no user namespace to stage apt sources in"
  # The only source is a repository whose Release file nobody signed.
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

# fake_apt: puts stand-ins for apt-get and apt-cache first on PATH. They
# offer 6.1, 6.12 and a realtime 6.1, with 6.1 as the default, and they
# download empty packages. It also makes a cache at $t/cache that holds the
# complete 6.1 kernel. $t/calls records each call of apt-get.
fake_apt() {
  mkdir -p "$t/fake" "$t/cache/arm64/kernels/linux-image-6.1.0-9-arm64"
  cat >"$t/fake/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
if [ "$1" = download ]; then touch kernel.deb busybox.deb; fi
EOF
  cat >"$t/fake/apt-cache" <<'EOF'
#!/bin/sh
offered='linux-image-6.1.0-8-arm64 linux-image-6.1.0-9-arm64 linux-image-6.1.0-9-rt-arm64
linux-image-6.12.5+deb12-arm64 linux-image-arm64'
case $1 in
  depends) echo "linux-image-arm64"; echo "  Depends: linux-image-6.1.0-9-arm64" ;;
  pkgnames) printf '%s\n' $offered ;;
  show) for p in $offered; do [ "$p" != "$3" ] || printf 'Package: %s\nVersion: 1\n' "$p"; done ;;
esac
EOF
  chmod +x "$t/fake/apt-get" "$t/fake/apt-cache"
  (cd "$t/cache/arm64/kernels/linux-image-6.1.0-9-arm64" && echo 3 >layout && echo qfprom >driver &&
    echo 6.1.0-9 >release && echo 6.1.99-1 >version)
  export PATH=$t/fake:$PATH EFUSE_GET_CACHE=$t/cache CALLS=$t/calls
}

@test "the PC view refuses what the chosen kernel refuses of the board's cells" {
  fake_apt
  printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; mac@20 { reg = <0x20 6>; };
    bad@50 { reg = <0x50 1>; bits = <6 4>; }; }; };\n' >"$t/bits.dts"
  printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>; mac@20 { reg = <0x20 6>; };
    short@30 { reg = <0x30>; }; }; };\n' >"$t/short.dts"
  bits_line="run-board: bad@50: the kernel refuses this cell: invalid bits; the board has no nvmem file"
  reg_line="run-board: short@30: the kernel refuses this cell: invalid reg; the board has no nvmem file"
  # The kernel is the one EFUSE_GET_KERNEL names, otherwise the default
  # that the cache noted, otherwise the machine's own default. The stand-in
  # apt-cache says that default is 6.1.
  while IFS='|' read -r kernel offered board line; do
    rm -f "$t/cache/arm64/offered"
    [ -z "$offered" ] || echo "default $offered" >"$t/cache/arm64/offered"
    EFUSE_GET_KERNEL=$kernel run --separate-stderr "$tools/run-board" "$(eval echo "$board")" "$image" \
      "efuse-get mac >$t/mac; s=\$?; od -An -tx1 $t/mac; exit \$s"
    if [ -z "$line" ]; then
      assert_success
      assert_output " 02 1c 4d 93 e6 71"
      [ -z "$stderr" ] || fail "$kernel|$offered|$board: stderr: $stderr"
    else
      assert_failure 1
      assert_output ""
      # This line comes after dtc's warnings about the one-cell reg.
      [ "$(tail -n 2 <<<"$stderr")" = "$(eval echo "\"$line\"")
Unable to read file /sys/devices/platform/efuse/efuse0/nvmem" ] || fail "$kernel|$offered|$board: stderr: $stderr"
    fi
  done <<'CASES'
6.1||$t/bits.dts|
linux-image-6.1.0-9-arm64||$t/bits.dts|
6.12||$t/bits.dts|$bits_line
linux-image-6.12.5+deb12-arm64||$t/bits.dts|$bits_line
|linux-image-6.12.5+deb12-arm64|$t/bits.dts|$bits_line
||$t/bits.dts|
6.1||$t/short.dts|$reg_line
6.12||$t/short.dts|$reg_line
CASES
  # lay-out-board says the same, and makes no nvmem file.
  EFUSE_GET_KERNEL=6.12 run --separate-stderr "$tools/lay-out-board" "$t/bits.dts" "$image" "$t/dev"
  assert_success
  [ "$stderr" = "lay-out-board: ${bits_line#run-board: }" ] || fail "stderr: $stderr"
  [ ! -e "$t/dev/nvmem" ] || fail "a board the kernel refuses got an nvmem file"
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
  # Another run holds the lock until it is released.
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

@test "an unknown EFUSE_GET_KERNEL package is one line of the tool's own" {
  fake_apt
  EFUSE_GET_KERNEL=linux-image-6.99.0-1-arm64 run --separate-stderr "$tools/boot-board" --check
  assert_failure 1
  [ "$stderr" = "boot-board: reading the arm64 package lists
boot-board: the apt sources offer no kernel linux-image-6.99.0-1-arm64 (boot-board --kernels lists them)" ] ||
    fail "stderr: $stderr"
  ! grep -q download "$t/calls" || fail "it tried to fetch it: $(cat "$t/calls")"
}

@test "SIGKILL during the kernel's unpack leaves nothing running; the next run removes the staging directory" {
  fake_apt
  # A stand-in for dpkg-deb -x. Its child keeps writing into the staging
  # directory until it is ended, as dpkg-deb's tar does.
  cat >"$t/fake/dpkg-deb" <<'EOF'
#!/bin/sh
mkdir -p "$3"
(while :; do echo x >>"$3/written"; sleep 0.01; done) &
echo $! >"$WRITER"
echo "stand-in: dpkg-deb $1" >/dev/tty
wait
EOF
  chmod +x "$t/fake/dpkg-deb"
  export WRITER=$t/writer
  EFUSE_GET_KERNEL=6.12 on_terminal 'expect stand-in: dpkg-deb -x
signal KILL' "$tools/boot-board" --check
  assert_success
  assert_line --index 0 "status 137"
  assert_line --index 1 "left 0"
  ! kill -0 "$(cat "$WRITER")" 2>/dev/null || fail "dpkg-deb's child outlived the run"
  [ -n "$(find "$t/cache/arm64" -maxdepth 1 -name '.staging.*')" ] || fail "nothing was left to remove"
  run "$tools/boot-board" --kernels
  assert_success
  [ -z "$(find "$t/cache/arm64" -maxdepth 1 -name '.staging.*')" ] || fail "the staging directory stayed"
  [ ! -d "$t/cache/arm64/kernels/linux-image-6.12.5+deb12-arm64" ] || fail "a half-made kernel was kept"
  nothing_left
}

@test "Ctrl-C during the first build ends it and leaves no log" {
  # A checkout with no build in it. Its cmake waits to be ended.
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

@test "the board tools and the scripts pass pyflakes3, shellcheck and mypy --strict" {
  cd "$EFUSE_GET_SOURCE"
  for linter in pyflakes3 shellcheck mypy; do
    command -v "$linter" >/dev/null || {
      [ "${CI:-}" != true ] || fail "no $linter (tools/deps installs it)"
      skip "no $linter (tools/deps installs it)"
    }
  done
  run pyflakes3 tools/board/*.py tools/run-board tools/boot-board tools/lay-out-board tools/run-on-device \
    tools/on-debian tests/on-terminal tests/interactive_bash.py tests/board_tools_test.py bench/startup.py bench/board.py
  assert_success
  run shellcheck -x tools/check tools/deps tools/demo tools/fuzz tools/check-listing-order \
    tools/check-unprivileged tools/board-init .ci/run bench/run bench/measure.sh bench/shell-query.sh \
    tests/build-own-kernel
  assert_success
  # The board tools' type hints, strictly (tools/mypy.ini). A cache would
  # be left in the checkout.
  cd tools
  run mypy --config-file mypy.ini --cache-dir=/dev/null -p board
  assert_success
}
