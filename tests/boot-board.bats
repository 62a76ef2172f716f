#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The kernel view, booted: boot-board says what it uses, takes any path
# into qemu's options, and a signal mid-boot ends qemu at once, with the
# right status and nothing left behind; killed outright, it takes qemu
# with it. Without a kernel at hand it is skipped, unless CI=true.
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

# A qemu started for the temporary directory $1, if any runs.
qemu_of() { pgrep -f "qemu-system-aarch64 .*$1" || true; }

# signal_mid_boot SIG STATUS: qemu runs when SIG arrives; then the status,
# no qemu, no temporary directory.
signal_mid_boot() {
  local sig=$1 want=$2 tmp=$t/tmp-$1
  mkdir "$tmp"
  TMPDIR=$tmp env --default-signal=INT "$tools/boot-board" "$sample" "$image" 'sleep 120' 3>&- &
  local pid=$!
  for _ in $(seq 200); do [ -n "$(qemu_of "$tmp")" ] && break; sleep 0.1; done
  [ -n "$(qemu_of "$tmp")" ] || fail "qemu never started"
  sleep 1  # well into the boot
  kill -s "$sig" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq "$want" ] || fail "after SIG$sig: status $status, not $want"
  [ -z "$(qemu_of "$tmp")" ] || fail "after SIG$sig qemu still runs"
  [ -z "$(ls -A "$tmp")" ] || fail "after SIG$sig, left behind: $(ls -A "$tmp")"
}

@test "Ctrl-C, SIGTERM and SIGHUP mid-boot end qemu at once, with nothing left" {
  signal_mid_boot INT 130
  signal_mid_boot TERM 143
  signal_mid_boot HUP 129
}

@test "killed outright, it takes qemu with it" {
  tmp=$t/tmp-kill && mkdir "$tmp"
  TMPDIR=$tmp "$tools/boot-board" "$sample" "$image" 'sleep 120' 3>&- &
  pid=$!
  for _ in $(seq 200); do [ -n "$(qemu_of "$tmp")" ] && break; sleep 0.1; done
  [ -n "$(qemu_of "$tmp")" ] || fail "qemu never started"
  kill -KILL "$pid"
  wait "$pid" || true
  for _ in $(seq 50); do [ -z "$(qemu_of "$tmp")" ] && break; sleep 0.1; done
  [ -z "$(qemu_of "$tmp")" ] || fail "qemu outlived its script"
}
