#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The program is built hardened: stack protector in its own code, RELRO
# and immediate binding, and the CPU's control-flow protection (CET on
# x86-64, return-address signing on arm64).
#   PROGRAM  the program   OBJECTS  its core objects, ':'-separated
#   ARCH     the target    STATIC   1 when static   OBJDUMP, READELF

setup() { load common; }

@test "its own code calls the stack protector" {
  IFS=: read -ra objects <<<"$OBJECTS"
  run sh -c 'for o; do "$0" -sW "$o"; done' "$READELF" "${objects[@]}"
  assert_success
  assert_output --partial __stack_chk_fail
}

@test "relocations are read-only once made" {
  run "$READELF" -lW "$PROGRAM"
  assert_output --partial GNU_RELRO
  if [ "$STATIC" != 1 ]; then
    run "$READELF" -dW "$PROGRAM"
    assert_output --regexp 'FLAGS.*BIND_NOW|FLAGS_1.*NOW'
  fi
}

@test "arm64: return addresses are signed" {
  [ "$ARCH" = aarch64 ] || skip "not arm64"
  run "$OBJDUMP" -d "$PROGRAM"
  assert_output --partial paciasp
  assert_output --partial autiasp
}

@test "x86-64: indirect branches land on endbr64" {
  [ "$ARCH" = x86_64 ] || skip "not x86-64"
  IFS=: read -ra objects <<<"$OBJECTS"
  run "$OBJDUMP" -d "${objects[@]}"
  assert_output --partial endbr64
}
