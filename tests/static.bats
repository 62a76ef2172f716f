#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# A static build is one self-contained file. It needs no loader and no
# shared libraries. When stripped, it has no symbols, no build ID and no
# SystemTap notes. It stays within the size it may take on a board.
#   PROGRAM  the program   STRIPPED  1 when stripped   MAX_BYTES  its limit

setup() { load common; }

@test "no program interpreter and no shared libraries" {
  run readelf -lW "$PROGRAM"
  assert_success
  refute_output --partial INTERP
  # A static-pie has a dynamic section for its own relocations, but it
  # needs no library.
  run readelf -dW "$PROGRAM"
  refute_output --partial NEEDED
}

@test "stripped: no symbols, no .comment, within its size" {
  [ "$STRIPPED" = 1 ] || skip "not stripped"
  run readelf -SW "$PROGRAM"
  refute_output --partial .symtab
  refute_output --partial .comment
  refute_output --partial .note.stapsdt
  refute_output --partial .note.gnu.build-id
  size=$(stat -c %s "$PROGRAM")
  [ "$size" -le "$MAX_BYTES" ] || fail "$size bytes, more than $MAX_BYTES"
}
