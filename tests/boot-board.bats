#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The kernel view, booted: boot-board says what it uses, takes any path
# into qemu's options, gives a command the caller's standard input, or the
# terminal itself, and a signal at any moment ends the board at once with
# the right status and nothing left behind: no process of the run's
# session, nothing in TMPDIR, no half-made kernel in the cache. Every wait
# is for the guest's own output. Without a kernel at hand it is skipped,
# unless CI=true.
#   EFUSE_GET  the arm64 program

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

nothing_left() {
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left behind in TMPDIR: $(ls -A "$TMPDIR")"
}

# on_terminal STEPS COMMAND...: COMMAND as the foreground job on a terminal
# of its own (tests/on-terminal), its transcript in $t/screen.
on_terminal() {
  local steps=$1
  shift
  run "$EFUSE_GET_SOURCE/tests/on-terminal" --transcript "$t/screen" "$@" <<<"$steps"
}

@test "--check names the kernel, its nvmem driver and the cache" {
  run "$tools/boot-board" --check
  assert_success
  assert_line --index 0 --regexp '^kernel: linux-image-[^ ]+ [^ ]+ \(uname -r [^ ]+\)$'
  assert_line --index 1 --regexp '^nvmem driver: (rmem|qfprom)$'
  assert_line --index 2 --regexp '^cache: .+, [0-9.]+[KMG]$'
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
  # The nvmem file is as large as the image, whatever the driver.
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

@test "Ctrl-C, SIGTERM and SIGHUP end the board at once, with nothing left" {
  command='echo started; sleep 300; echo done'
  # Standard input not the terminal: Ctrl-C is the board's end.
  on_terminal 'expect started
send \x03' sh -c 'exec "$0" "$@" </dev/null' "$tools/boot-board" "$sample" "$image" "$command"
  assert_success
  assert_line --index 0 "status 130"
  assert_line --index 1 "left 0"
  # On the terminal, raw meanwhile: what a signal ends, it leaves as it was.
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

# hang NAME ARG: NAME first on PATH; called with ARG first, it says so on
# the terminal and waits to be ended, else it is the real NAME.
hang() {
  mkdir -p "$t/bin"
  printf '#!/bin/sh\nif [ "$1" = %s ]; then echo "stand-in: %s $1" >/dev/tty; exec sleep 300; fi\nexec %s "$@"\n' \
    "$2" "$1" "$(command -v "$1")" >"$t/bin/$1"
  chmod +x "$t/bin/$1"
}

# empty_packages: apt-get download makes empty packages at once.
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
apt-get download|hang apt-get download|signal TERM|143
dpkg-deb -x|empty_packages; hang dpkg-deb -x|signal HUP|129
STAGES
  # As left by SIGKILL or a power cut, during an unpack.
  mkdir -p "$cache/.staging.x/root/boot"
  run "$tools/boot-board" --check
  assert_success
  [ ! -e "$cache/.staging.x" ] || fail "the stale staging directory stayed"
  kernels=$(ls "$cache/kernels")
  [ "$(echo "$kernels" | wc -l)" -eq 1 ] || fail "kernels: $kernels"
  [ -f "$cache/kernels/$kernels/driver" ] || fail "the kernel is not complete"
  nothing_left
}
