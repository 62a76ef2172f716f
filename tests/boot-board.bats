#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Tests of the kernel view, booted. boot-board:
#   - says what it uses;
#   - passes any path safely into qemu's options;
#   - gives a command the caller's standard input, or the terminal itself;
#   - ends the board at once on a signal at any moment, with the right
#     status and nothing left behind: no process of the run's session,
#     nothing in TMPDIR, and no half-made kernel in the cache.
# Every wait is for the guest's own output. Without a kernel at hand the
# file is skipped, unless CI=true.
#   EFUSE_GET             the arm64 program
#   EFUSE_GET_HOST_TOOLS  dtb-to-sysfs and sysfs-copy, taken as they are

setup_file() {
  out=$("$EFUSE_GET_SOURCE/tools/boot-board" --check 2>&1) || {
    [ "${CI:-}" != true ] || { echo "$out" >&3; return 1; }
    export BOOT_PROBLEM="no kernel: $out"
  }
}

setup() {
  load common
  bats_require_minimum_version 1.5.0
  [ -z "${BOOT_PROBLEM:-}" ] || skip "$BOOT_PROBLEM"
  t=$BATS_TEST_TMPDIR
  sample=$EFUSE_GET_SOURCE/examples/sample.dts
  image=$EFUSE_GET_SOURCE/examples/sample.img
  mkdir "$t/tmp"
  export TMPDIR=$t/tmp
}

teardown() {
  if mountpoint -q "$t/full" 2>/dev/null; then umount "$t/full"; fi
}

@test "a tree qemu cannot write is one line that names the path and the reason, before the boot" {
  run --separate-stderr "$tools/boot-board" --dump-dtb "$t/none/tree.dtb" "$sample" "$image" 'echo ran'
  assert_failure 1
  assert_output ""
  [ "$stderr" = "boot-board: $t/none/tree.dtb: No such file or directory" ] || fail "stderr: $stderr"
  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || fail "only root can mount a small file system"
    skip "only root can mount a small file system"
  fi
  # Room for the board and the image, but not for qemu's own tree. A cache
  # of the same kernels, but without the tree that an earlier run kept, so
  # that qemu makes it in TMPDIR.
  kernels=$("$tools/boot-board" --check | sed -n 's/^cache: \(.*\), [^,]*$/\1/p')
  mkdir -p "$t/full" "$t/cache"
  ln -s "$kernels" "$t/cache/arm64"
  mount -t tmpfs -o size=512k tmpfs "$t/full"
  EFUSE_GET_CACHE=$t/cache TMPDIR=$t/full run --separate-stderr "$tools/boot-board" "$sample" "$image" 'echo ran'
  assert_failure 1
  assert_output ""
  [[ $stderr =~ ^"boot-board: $t/full/efuse-boot."[^/]+"/virt.dtb: No space left on device"$ ]] ||
    fail "stderr: $stderr"
}

@test "a full disk under standard output is one line that names it" {
  run --separate-stderr bash -c '"$@" >/dev/full' - "$tools/boot-board" "$sample" "$image" 'efuse-get usid'
  assert_failure 1
  [ "$stderr" = "boot-board: standard output: No space left on device" ] || fail "stderr: $stderr"
  nothing_left
}

@test "qemu gets the image as it was checked, even when a FIFO took its place" {
  # A stand-in qemu that puts a FIFO in the image's place when it makes
  # its virt tree, after the checks, and then runs the real one.
  mkdir -p "$t/bin"
  printf '#!/bin/sh\ncase " $* " in *dumpdtb=*) [ ! -e "$SWAP" ] || mv "$SWAP" "$IMAGE" ;; esac\nexec %s "$@"\n' \
    "$(command -v qemu-system-aarch64)" >"$t/bin/qemu-system-aarch64"
  chmod +x "$t/bin/qemu-system-aarch64"
  cp "$image" "$t/board.img"
  mkfifo "$t/fifo"
  PATH=$t/bin:$PATH SWAP=$t/fifo IMAGE=$t/board.img run --separate-stderr timeout 120 "$tools/boot-board" "$sample" \
    "$t/board.img" 'md5sum </sys/devices/platform/efuse/efuse0/nvmem'
  assert_success
  assert_output "$(md5sum <"$image" | sed 's/ .*//')  -"
  [ -p "$t/board.img" ] || fail "the stand-in did not put the FIFO in the image's place"
  nothing_left
}

@test "a board whose tree the kernel cannot take is refused before the boot; one just below boots" {
  # qemu gives the kernel twice the tree and 20,000 bytes. The two fields'
  # data is in the tree twice over: beside the image and in the efuse node.
  while read -r size verdict; do
    head -c "$size" /dev/zero >"$t/data"
    printf '/dts-v1/;\n/ { efuse { #address-cells = <1>; #size-cells = <1>;
      f@0 { reg = <0 4>; data = /incbin/("data"); }; g@4 { reg = <4 4>; data = /incbin/("data"); }; }; };\n' \
      >"$t/large.dts"
    run --separate-stderr timeout 120 "$tools/boot-board" "$t/large.dts" "$image" 'efuse-get f | od -An -tx1'
    if [ "$verdict" = boots ]; then
      assert_success
      assert_output " 6b 34 31 37"
    else
      assert_failure 1
      assert_output ""
      [[ $stderr =~ ^"boot-board: $t/large.dts: too large for the kernel view: the tree that qemu gives the kernel, with the efuse node's fields twice, would be "[0-9]+" bytes, more than the 2 MiB the arm64 kernel takes"$ ]] ||
        fail "$size: stderr: $stderr"
    fi
  done <<'SIZES'
250000 boots
258000 refused
SIZES
  nothing_left
}

# ends_on_a_line_of_its_own: checks that the terminal's last bytes end a
# line, so that the caller's next prompt starts on a line of its own.
ends_on_a_line_of_its_own() {
  [ "$(tail -c 2 "$t/screen" | od -An -tx1)" = " 0d 0a" ] ||
    fail "the terminal ends mid-line: $(tail -c 80 "$t/screen" | od -c)"
}

# at_terminal STATUS CHECK STEPS JOB...: one case of a table. It runs JOB
# on a terminal of 24 x 80 with STEPS, and checks that JOB ends with
# STATUS, leaves nothing running, and leaves the terminal's settings as
# they were. Then it runs CHECK, a function that reads the screen.
at_terminal() {
  local status=$1 check=$2 steps=$3
  shift 3
  on_terminal --size 24 80 "$steps" "$@"
  assert_success
  assert_line --index 0 "status $status"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  "$check"
  nothing_left
}

# at_the_margin: checks that every line on the screen starts at its left
# margin: a carriage return comes before every newline.
at_the_margin() {
  ! grep -q -v $'\r$' "$t/screen" || fail "a line starts past the margin: $(od -c "$t/screen")"
}

# shown_once: checks that the line typed during the boot shows once, and
# is read once.
shown_once() {
  [ "$(grep -o "typed during the boot" "$t/screen" | wc -l)" -eq 2 ] ||
    fail "the line should show once and be read once: $(cat "$t/screen")"
}

# kept_off_the_caller: checks that the board's shell in the background
# drew no prompt, and that nothing reached what the caller typed.
kept_off_the_caller() {
  ! grep -q "syntax error" "$t/screen" || fail "the caller's shell got the board's bytes: $(cat "$t/screen")"
  # busybox's prompt is "/ # " in Debian 12, "~ # " in Debian 13.
  [[ $(cat "$t/screen") != *" # "*"typed to the caller"* ]] ||
    fail "the board's shell drew its prompt in the background: $(cat "$t/screen")"
}

# late_reader COMMAND...: runs COMMAND with its standard output and error
# on pipes. It reads standard error until the command writes "done MD5 MD5"
# there, and only then reads standard output. It prints how many bytes
# came on each pipe and whether they match the digests the command gave,
# and exits with the command's status.
late_reader() {
  /usr/bin/python3 -I -c '
import hashlib, os, re, select, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
deadline = time.monotonic() + 240
done = rb"done ([0-9a-f]{32}) ([0-9a-f]{32})\n"
def read(f, until=None):
    got = b""
    while until is None or not re.search(until, got):
        if not select.select([f], [], [], max(0, deadline - time.monotonic()))[0]:
            sys.exit("late_reader: the command never said it was done")
        chunk = os.read(f.fileno(), 1 << 16)
        if not chunk:
            break
        got += chunk
    return got
err = read(p.stderr, done)
out = read(p.stdout)
err += read(p.stderr)
said = re.search(done, err)
for name, data, digest in (("stdout", out, said[1]), ("stderr", err[:said.start()], said[2])):
    same = hashlib.md5(data).hexdigest().encode() == digest
    print(name, len(data), "same" if same else "different")
sys.exit(p.wait())
' "$@"
}

@test "--check names the kernel, its nvmem driver and rules, where it is unpacked and the cache" {
  run "$tools/boot-board" --check
  assert_success
  assert_line --index 0 --regexp '^kernel: (linux-image-[^ ]+) [^ ]+ \(uname -r [^ ]+\)$'
  package=$(sed -n 's/^kernel: \([^ ]*\) .*/\1/p' <<<"$output")
  assert_line --index 1 --regexp '^nvmem driver: (mtk-efuse|qfprom)$'
  assert_line --index 2 --regexp '^nvmem rules: those of 6\.(1|12)$'
  [[ ${lines[3]} == "unpacked: /"*"/kernels/$package" ]] || fail "line 3: ${lines[3]}"
  assert_line --index 4 --regexp '^cache: .+, [0-9.]+[KMG]$'
  [ "${#lines[@]}" -eq 5 ] || fail "more lines: $output"
}

@test "commas and blanks in every path it hands qemu" {
  odd="$t/a,b c"
  mkdir -p "$odd/tmp"
  cp "$image" "$odd/image,1.img"
  printf '#!/bin/sh\necho extra\n' >"$odd/my tool" && chmod +x "$odd/my tool"
  TMPDIR=$odd/tmp run --separate-stderr "$tools/boot-board" --with "$odd/my tool" \
    --dump-dtb "$odd/tree,1.dtb" "$sample" "$odd/image,1.img" \
    "'my tool'; efuse-get mac | od -An -tx1; ls -l /sys/devices/platform/efuse/efuse0/nvmem"
  assert_success
  assert_line --index 0 "extra"
  assert_line --index 1 " 02 1c 4d 93 e6 71"
  # The nvmem file is as large as the image, whichever driver serves it.
  assert_line --index 2 --regexp ' 256 '
  assert [ -s "$odd/tree,1.dtb" ]
  [ -z "$(ls -A "$odd/tmp")" ] || fail "left behind: $(ls -A "$odd/tmp")"
}

@test "the command reads standard input to its end; a closed one is /dev/null; both streams come back apart" {
  run --separate-stderr "$tools/boot-board" "$sample" "$image" \
    'read -r a; echo "[$a]"; cat; echo to-err >&2; exit 4' <<<$'x\ny\nz'
  assert_failure 4
  assert_output $'[x]\ny\nz'
  [ "$stderr" = "to-err" ] || fail "stderr: $stderr"
  run bash -c '"$@" <&-' - "$tools/boot-board" "$sample" "$image" 'cat; echo end'
  assert_success
  assert_output "end"
  nothing_left
}

@test "a reader that comes late gets every byte of both streams, and the status, with and without a terminal" {
  # The command ends before anyone reads its standard output.
  command='head -c 3000000 /dev/urandom >/tmp/o; head -c 3000000 /dev/urandom >/tmp/e
cat /tmp/o; cat /tmp/e >&2; echo "done $(md5sum </tmp/o | cut -c1-32) $(md5sum </tmp/e | cut -c1-32)" >&2'
  run late_reader "$tools/boot-board" "$sample" "$image" "$command" </dev/null
  assert_success
  assert_output $'stdout 3000000 same\nstderr 3000000 same'
  on_terminal '' bash -c "$(declare -f late_reader); late_reader \"\$@\"" - \
    "$tools/boot-board" "$sample" "$image" "$command"
  assert_success
  assert_line --index 0 "status 0"
  grep -q $'^stdout 3000000 same\r$' "$t/screen" || fail "stdout: $(cat "$t/screen")"
  grep -q $'^stderr 3000000 same\r$' "$t/screen" || fail "stderr: $(cat "$t/screen")"
  nothing_left
}

@test "/dev/stdin, /dev/stdout, /dev/stderr and /dev/fd are the command's own streams, with and without a terminal" {
  streams='echo out >/dev/stdout; echo err >/dev/stderr; echo fd1 >/dev/fd/1; echo fd2 >/dev/fd/2
read -r line </dev/stdin; echo "read: $line"'
  run --separate-stderr "$tools/boot-board" "$sample" "$image" "$streams; cat /dev/fd/0" <<<$'line 1\nline 2'
  assert_success
  assert_output $'out\nfd1\nread: line 1\nline 2'
  [ "$stderr" = $'err\nfd2' ] || fail "stderr: $stderr"
  on_terminal 'expect fd2
send typed\r
expect read: typed' "$tools/boot-board" "$sample" "$image" "$streams"
  assert_success
  assert_line --index 0 "status 0"
  for want in out err fd1; do
    grep -q "^$want"$'\r$' "$t/screen" || fail "no $want: $(cat "$t/screen")"
  done
}

@test "on a terminal, the board's terminal has the caller's size and TERM from the start, and every resize" {
  resized='trap "echo resized: \$(stty size); exit 7" WINCH; echo ready; while :; do sleep 1; done'
  TERM=xterm-test on_terminal --size 30 100 'expect ready
size 40 132
expect resized: 40 132' "$tools/boot-board" "$sample" "$image" "stty size; echo \"TERM=\$TERM\"; $resized"
  assert_success
  assert_line --index 0 "status 7"
  grep -q $'^30 100\r$' "$t/screen" || fail "the size from the start: $(cat "$t/screen")"
  grep -q $'^TERM=xterm-test\r$' "$t/screen" || fail "TERM: $(cat "$t/screen")"
  # A resize in the background reaches only the job in front, so the run
  # passes the size on once it is in front.
  on_terminal --background --size 30 100 'expect ready
size 40 132
fg
expect resized: 40 132' "$tools/boot-board" "$sample" "$image" "$resized"
  assert_success
  assert_line --index 0 "status 7"
}

@test "on a terminal, keys typed during the boot reach the command" {
  on_terminal 'send typed during the boot\r
expect read: typed during the boot' "$tools/boot-board" "$sample" "$image" 'read -r line; echo "read: $line"'
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 2 "terminal same"
}

@test "on a terminal, Ctrl-C or Ctrl-\\ during the boot ends the run, on a line of its own; Ctrl-Z stops it" {
  # A stand-in qemu that makes trees as the real one does, but never boots
  # a board.
  mkdir -p "$t/bin"
  printf '#!/bin/sh\ncase " $* " in *" -kernel "*) echo "stand-in: qemu boots" >/dev/tty; exec sleep 300 ;; esac\nexec %s "$@"\n' \
    "$(command -v qemu-system-aarch64)" >"$t/bin/qemu-system-aarch64"
  chmod +x "$t/bin/qemu-system-aarch64"
  for key in '\x03|130' '\x1c|131'; do
    PATH=$t/bin:$PATH on_terminal "expect stand-in: qemu boots
send ${key%|*}" "$tools/boot-board" "$sample" "$image" 'echo started'
    assert_success
    assert_line --index 0 "status ${key#*|}"
    assert_line --index 1 "left 0"
    assert_line --index 2 "terminal same"
    ends_on_a_line_of_its_own
    nothing_left
  done
  # The run puts the terminal back before it stops, and takes it again
  # after fg.
  PATH=$t/bin:$PATH on_terminal 'expect stand-in: qemu boots
noecho
send \x1a
stopped TSTP
fg
noecho
send \x03' "$tools/boot-board" "$sample" "$image" 'echo started'
  assert_success
  assert_line --index 0 "status 130"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  nothing_left
}

@test "on a terminal, Ctrl-C and Ctrl-\\ end the board's job, every signal at its default there" {
  # tail prints the marker and keeps running, with SIGINT and SIGQUIT at
  # their defaults.
  for key in '\x03|130' '\x1c|131'; do
    on_terminal "expect started
send ${key%|*}" "$tools/boot-board" "$sample" "$image" 'echo sta""rted >/tmp/m; exec tail -f /tmp/m'
    assert_success
    assert_line --index 0 "status ${key#*|}"
    assert_line --index 2 "terminal same"
    ends_on_a_line_of_its_own
  done
  # A job of the board's interactive shell quits too, and the shell keeps
  # running.
  on_terminal 'expect # 
send echo sta""rted >/tmp/m; tail -f /tmp/m\r
expect started
send \x1c
expect # 
send echo "quit: $?"\r
expect quit: 131
send exit 3\r' "$tools/boot-board" "$sample" "$image" 'sh -i'
  assert_success
  assert_line --index 0 "status 3"
}

@test "a run in the background of a shell runs on, shown on the terminal; one that reads it stops until fg" {
  on_terminal --background '' "$tools/boot-board" "$sample" "$image" 'efuse-get mac | od -An -tx1'
  assert_success
  assert_line --index 0 "status 0"
  assert_line --index 2 "terminal same"
  grep -q " 02 1c 4d 93 e6 71" "$t/screen" || fail "its output: $(cat "$t/screen")"
  # The board's shell wants the terminal, so the run stops as a job, as
  # sh -i & on the PC does. In front, it is the shell on the board.
  on_terminal --background 'stopped TTIN
fg
expect # 
send echo "in fr""ont"\r
expect in front
send exit 4\r' "$tools/boot-board" "$sample" "$image" 'sh -i'
  assert_success
  assert_line --index 0 "status 4"
  assert_line --index 2 "terminal same"
  nothing_left
}

@test "a step of the board's init that fails ends the run with one line that names it, after the boot log" {
  run "$tools/boot-board" --check
  kernel=$(sed -n 's/^kernel: \([^ ]*\) .*/\1/p' <<<"$output")
  cache=$(sed -n 's/^cache: \(.*\), [^,]*$/\1/p' <<<"$output")
  # A copy of the kernel whose nvmem driver file holds no module.
  export EFUSE_GET_CACHE=$t/cache
  mkdir -p "$t/cache/arm64/kernels"
  cp "$cache/offered" "$t/cache/arm64/"
  cp -r "$cache/kernels/$kernel" "$t/cache/arm64/kernels/"
  driver=$(tail -n 1 "$t/cache/arm64/kernels/$kernel/modules/order")
  echo "not a module" >"$t/cache/arm64/kernels/$kernel/modules/$driver.ko"
  EFUSE_GET_KERNEL=$kernel run --separate-stderr "$tools/boot-board" "$sample" "$image" 'echo started'
  assert_failure 1
  assert_output ""
  last=$(tail -n 1 <<<"$stderr")
  [[ $last =~ ^"boot-board: board-init: cannot load module $driver: insmod: ".*"; the boot log is kept in "("$TMPDIR"/efuse-boot-log.[^/]+)$ ]] ||
    fail "last line: $last"
  # The end of the log comes first, and the whole log stays.
  kept=${BASH_REMATCH[1]}
  [ "$(wc -l <<<"$stderr")" -gt 1 ] || fail "no boot log before it: $stderr"
  [ "$(head -n -1 <<<"$stderr")" = "$(tail -n 40 "$kept")" ] || fail "shown: $stderr
kept: $(cat "$kept")"
  [ "$(ls -A "$TMPDIR")" = "${kept##*/}" ] || fail "TMPDIR: $(ls -A "$TMPDIR")"
  # With --verbose, the boot log came as it was written, and is not kept.
  rm "$kept"
  EFUSE_GET_KERNEL=$kernel run --separate-stderr "$tools/boot-board" --verbose "$sample" "$image" 'echo started'
  assert_failure 1
  assert_output ""
  [[ $stderr == *"Booting Linux on physical CPU"* ]] || fail "no boot log: $stderr"
  [[ ${stderr##*$'\n'} =~ ^"boot-board: board-init: cannot load module $driver: insmod: ".*" (its boot log above)"$ ]] ||
    fail "last line: ${stderr##*$'\n'}"
  nothing_left
}

@test "--verbose shows the whole boot as it comes, qemu's messages too; without it, a good boot says nothing" {
  run --separate-stderr "$tools/boot-board" --verbose "$sample" "$image" 'efuse-get mac | od -An -tx1; echo marker >&2'
  assert_success
  assert_output " 02 1c 4d 93 e6 71"
  # The kernel's first line, the start of the init, and then the
  # command's own output.
  [[ $stderr == *"Booting Linux on physical CPU"*"Run /init as init process"*"marker"* ]] || fail "stderr: $stderr"
  # qemu's own messages come too, from a stand-in that says a word first.
  mkdir -p "$t/bin"
  printf '#!/bin/sh\ncase " $* " in *" -kernel "*) echo "stand-in: qemu speaks" >&2 ;; esac\nexec %s "$@"\n' \
    "$(command -v qemu-system-aarch64)" >"$t/bin/qemu-system-aarch64"
  chmod +x "$t/bin/qemu-system-aarch64"
  for verbose in --verbose ""; do
    # shellcheck disable=SC2086 # no option, or one
    PATH=$t/bin:$PATH run --separate-stderr "$tools/boot-board" $verbose "$sample" "$image" 'echo marker >&2'
    assert_success
    if [ -n "$verbose" ]; then
      [[ $stderr == "stand-in: qemu speaks"$'\n'*"Booting Linux"*"marker"* ]] || fail "stderr: $stderr"
    else
      [ "$stderr" = marker ] || fail "stderr: $stderr"
    fi
  done
  nothing_left
}

@test "no driver takes the board's efuse node, whatever its compatible says" {
  # Its address lies in the image's region, where a second qfprom could
  # serve it.
  printf '%s\n' '/dts-v1/;' '/ {' '	#address-cells = <2>;' '	#size-cells = <2>;' '	efuse {' \
    '		compatible = "qcom,qfprom";' '		reg = <0x0 0x50008000 0x0 0x100>;' '		#address-cells = <1>;' \
    '		#size-cells = <1>;' '		mac@20 { reg = <0x20 0x6>; };' '	};' '};' >"$t/qfprom.dts"
  run --separate-stderr "$tools/boot-board" "$t/qfprom.dts" "$image" \
    'ls /sys/bus/nvmem/devices; efuse-get mac | od -An -tx1'
  assert_success
  assert_output --regexp $'^(qfprom|nvmem)0\n 02 1c 4d 93 e6 71$'
}

@test "on a terminal, sh -i is a shell on the board: keys, Ctrl-C for its foreground job, exit N" {
  on_terminal '
expect # 
send efuse-get mac | od -An -tx1\r
expect 02 1c 4d 93 e6 71
expect # 
send sh -c "echo sta\"\"rted; exec sleep 300"\r
expect started
interrupt # 
send echo "interrupted: $?"\r
expect interrupted: 130
send exit 3\r' "$tools/boot-board" "$sample" "$image" 'sh -i'
  assert_success
  assert_line --index 0 "status 3"
  assert_line --index 1 "left 0"
  assert_line --index 2 "terminal same"
  nothing_left
}

@test "on a terminal, what goes into a pipe stays bytes" {
  on_terminal '' sh -c '"$0" "$@" | od -An -tx1' "$tools/boot-board" "$sample" "$image" \
    'printf "\\n\\001"; efuse-get mac'
  assert_success
  assert_line --index 0 "status 0"
  grep -q " 0a 01 02 1c 4d 93 e6 71" "$t/screen" || fail "the bytes were changed: $(cat "$t/screen")"
}

@test "at a terminal, a run is a job of the caller's shell: a pipe, a pager, stops, the background, type-ahead" {
  export TERM=xterm LESS= LESSHISTFILE=- HOME=$t PS1='$ '
  board=("$tools/boot-board" "$sample" "$image")
  # Another program's lines on the terminal start at the margin.
  at_terminal 0 at_the_margin '' sh -c '"$@" | cat' - "${board[@]}" 'seq 1 3; efuse-get mac | od -An -tx1'
  grep -q $'^ 02 1c 4d 93 e6 71\r$' "$t/screen" || fail "the bytes: $(cat "$t/screen")"
  # A pager that quits before the end keeps its own settings: less puts
  # back the ones it found, and the run only what it set itself. seq ends
  # only when less has quit.
  at_terminal 0 true 'press q less quit' \
    sh -c '"$@" | { less; echo "less quit" >/dev/tty; }' - "${board[@]}" 'seq 1 100000000'
  # A stop on the board is a stop of the run, and fg goes on.
  at_terminal 0 true 'expect before
stopped STOP
fg
expect after' "${board[@]}" 'echo before; kill -STOP $$; echo after'
  # Ctrl-Z stops the board's job and the run. After bg, the job reads the
  # terminal, which the run does not hold, so both stop again until fg.
  at_terminal 0 true 'expect started
send \x1a
stopped TSTP
bg
stopped TTIN
fg
send typed\r
expect finished' "${board[@]}" 'echo started; head -n 1 >/dev/null; echo finished'
  # A shell on the board in the background stops, and keeps off what the
  # caller types.
  at_terminal 0 kept_off_the_caller 'expect $ 
send set -b; '"${board[*]}"' "sh -i" &\r
expect Stopped
send echo "typed to the ca""ller"\r
expect typed to the caller
send fg\r
expect  # 
send echo "on the bo""ard"\r
expect on the board
send exit 3\r
expect $ 
send echo "status: $?"; exit\r
expect status: 3' bash --norc -i
  # A line typed during the boot shows once: the board's echo. A stand-in
  # qemu holds the boot until the terminal's local echo is off, so the
  # line is typed during the boot.
  mkdir -p "$t/bin"
  printf '#!/bin/sh\ncase " $* " in *" -kernel "*)\n  until stty -a </dev/tty | grep -q -e " -echo "; do sleep 0.05; done ;;\nesac\nexec %s "$@"\n' \
    "$(command -v qemu-system-aarch64)" >"$t/bin/qemu-system-aarch64"
  chmod +x "$t/bin/qemu-system-aarch64"
  PATH=$t/bin:$PATH at_terminal 0 shown_once 'noecho
send typed during the boot\r
expect read: typed during the boot' "${board[@]}" 'read -r line; echo "read: $line"'
}

@test "a reader that goes away ends only its writer: the command goes on, and its status is the run's" {
  reader_goes_away "$tools/boot-board"
}

@test "Ctrl-C, SIGTERM and SIGHUP end the board at once, with nothing left" {
  command='echo started; sleep 300; echo done'
  # Standard input is not the terminal, so Ctrl-C ends the board.
  on_terminal 'expect started
send \x03' sh -c 'exec "$0" "$@" </dev/null' "$tools/boot-board" "$sample" "$image" "$command"
  assert_success
  assert_line --index 0 "status 130"
  assert_line --index 1 "left 0"
  # On the terminal, which is raw during the run, a signal that ends the
  # run leaves the terminal's settings as they were.
  for how in "TERM|143" "HUP|129"; do
    on_terminal "expect started
signal ${how%|*}" "$tools/boot-board" "$sample" "$image" "$command"
    assert_success
    assert_line --index 0 "status ${how#*|}"
    assert_line --index 1 "left 0"
    assert_line --index 2 "terminal same"
  done
  ! grep -q done "$t/screen" || fail "the command went on: $(cat "$t/screen")"
  nothing_left
}

@test "killed outright, it takes qemu with it" {
  on_terminal 'expect started
signal KILL' "$tools/boot-board" "$sample" "$image" 'echo started; sleep 300'
  assert_success
  assert_line --index 0 "status 137"
  assert_line --index 1 "left 0"
}

@test "a board built with dtc -@, its efuse node labelled" {
  sed 's/^\tefuse {/\tfuses: efuse {/' "$sample" >"$t/labelled.dts"
  dtc -q -@ -E no-name_properties -I dts -O dtb -o "$t/labelled.dtb" "$t/labelled.dts"
  fdtget "$t/labelled.dtb" /__symbols__ fuses >/dev/null || fail "no __symbols__ in the blob"
  run "$tools/boot-board" "$t/labelled.dtb" "$image" 'efuse-get mac | od -An -tx1'
  assert_success
  assert_output " 02 1c 4d 93 e6 71"
}

# hang NAME ARG: puts a stand-in for NAME first on PATH. Called with ARG as
# its first argument, the stand-in reports that on the terminal and waits
# to be ended. Called otherwise, it runs the real NAME.
hang() {
  mkdir -p "$t/bin"
  printf '#!/bin/sh\nif [ "$1" = %s ]; then echo "stand-in: %s $1" >/dev/tty; exec sleep 300; fi\nexec %s "$@"\n' \
    "$2" "$1" "$(command -v "$1")" >"$t/bin/$1"
  chmod +x "$t/bin/$1"
}

# empty_packages: makes `apt-get download` write empty packages at once.
empty_packages() {
  mkdir -p "$t/bin"
  printf '#!/bin/sh\nif [ "$1" = download ]; then touch kernel.deb busybox.deb; exit 0; fi\nexec %s "$@"\n' \
    "$(command -v apt-get)" >"$t/bin/apt-get"
  chmod +x "$t/bin/apt-get"
}

@test "a fetch stopped at any stage leaves nothing half-made, and the next run recovers" {
  export EFUSE_GET_CACHE=$t/cache
  cache=$t/cache/arm64
  while IFS="|" read -r stage setup step want; do
    rm -rf "$t/bin"
    eval "$setup"
    PATH=$t/bin:$PATH on_terminal "expect stand-in: $stage
$step" "$tools/boot-board" --check
    assert_success
    assert_line --index 0 "status $want"
    assert_line --index 1 "left 0"
    [ ! -d "$cache/apt/state/lists" ] || fail "$stage: package lists were left"
    [ -z "$(find "$cache" -maxdepth 1 -name '.staging.*')" ] || fail "$stage: a staging directory was left"
    [ -z "$(ls -A "$cache/kernels" 2>/dev/null)" ] || fail "$stage: a kernel was kept: $(ls "$cache/kernels")"
    nothing_left
  done <<'STAGES'
apt-get update|hang apt-get update|send \x03|130
apt-get update|hang apt-get update|send \x1c|131
apt-get download|hang apt-get download|signal TERM|143
dpkg-deb -x|empty_packages; hang dpkg-deb -x|signal HUP|129
STAGES
  # A staging directory as SIGKILL or a power cut would leave it, in the
  # middle of an unpack.
  mkdir -p "$cache/.staging.x/root/boot"
  run "$tools/boot-board" --check
  assert_success
  [ ! -e "$cache/.staging.x" ] || fail "the stale staging directory stayed"
  kernels=$(ls "$cache/kernels")
  [ "$(echo "$kernels" | wc -l)" -eq 1 ] || fail "kernels: $kernels"
  [ -f "$cache/kernels/$kernels/driver" ] || fail "the kernel is not complete"
  nothing_left
}
