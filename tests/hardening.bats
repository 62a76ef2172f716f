#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The program is built hardened. Each test checks something that the
# build's own flags (cmake/flags.cmake) add and that Debian's toolchain
# does not do by itself, so that the test fails when a flag is lost. A test
# of something the toolchain does anyway says so in its name. Our own code
# is checked in its object files, not in the program, because the C
# library in the program may be built with other flags.
#   PROGRAM  the program   OBJECTS  its core objects, ':'-separated
#   ARCH     the target    STATIC   1 when static   OBJDUMP, READELF

setup() {
  load common
  IFS=: read -ra objects <<<"$OBJECTS"
}

@test "its own code calls the stack protector (-fstack-protector-strong)" {
  run sh -c 'for o; do "$0" -sW "$o"; done' "$READELF" "${objects[@]}"
  assert_success
  assert_output --partial __stack_chk_fail
}

@test "relocations are read-only once made (GNU_RELRO: the linker's default)" {
  run "$READELF" -lW "$PROGRAM"
  assert_output --partial GNU_RELRO
}

# A program with a dynamic section (a dynamic program or a static-pie) must
# say BIND_NOW there. A static program has no dynamic section. There, -z now
# is what puts the whole GOT under RELRO, so that no writable .got.plt is
# left.
@test "immediate binding, no writable GOT (-z now)" {
  run "$READELF" -dW "$PROGRAM"
  if [[ $output == *"Dynamic section"* ]]; then
    assert_output --regexp 'FLAGS.*BIND_NOW|FLAGS_1.*NOW'
  else
    [ "$STATIC" = 1 ] || fail "a dynamic program without a dynamic section"
    run "$READELF" -SW "$PROGRAM"
    assert_success
    refute_output --partial .got.plt
  fi
}

@test "arm64: its own code signs return addresses (-mbranch-protection=standard)" {
  [ "$ARCH" = aarch64 ] || skip "not arm64"
  run "$OBJDUMP" -d "${objects[@]}"
  assert_output --partial paciasp
  assert_output --partial autiasp
}

@test "x86-64: its own indirect branches land on endbr64 (-fcf-protection)" {
  [ "$ARCH" = x86_64 ] || skip "not x86-64"
  run "$OBJDUMP" -d "${objects[@]}"
  assert_output --partial endbr64
}

# fail() keeps a 4 KiB line buffer on the stack, and a frame of that size
# is probed one page at a time. (On arm64 the guard is 64 KiB. None of our
# frames is that large, so there is nothing to check there.)
@test "x86-64: a page-sized frame probes the stack (-fstack-clash-protection)" {
  [ "$ARCH" = x86_64 ] || skip "not x86-64"
  run "$OBJDUMP" -d "${objects[@]}"
  assert_output --regexp 'orq +\$0x0,(0x[0-9a-f]+)?\(%rsp\)'
}
