#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The completion offers the board's field names, and nothing else: each
# test lays out the sample board and completes inside tools/run-on-device.
#   EFUSE_GET_HOST_TOOLS

setup() {
  load common
  dev=$BATS_TEST_TMPDIR/dev
  "$tools/lay-out-board" "$EFUSE_GET_SOURCE/examples/sample.dts" \
    "$EFUSE_GET_SOURCE/examples/sample.img" "$dev"
}

# complete WORDS...: the candidates for the last word, one a line, sorted,
# with anything the completion writes to stderr.
complete_words() {
  "$tools/run-on-device" "$dev" bash -c '
    . "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _efuse_get
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' \
    "$EFUSE_GET_SOURCE/completion/efuse-get" "$@" 2>&1
}

@test "it is registered for efuse-get" {
  run bash -c '. "$1" && complete -p efuse-get' - "$EFUSE_GET_SOURCE/completion/efuse-get"
  assert_output "complete -F _efuse_get efuse-get"
}

@test "the board's keys, by prefix, and nothing after the key" {
  run complete_words efuse-get ''
  assert_output $'mac\nusid'
  run complete_words efuse-get u
  assert_output "usid"
  run complete_words efuse-get x
  assert_output ""
  run complete_words efuse-get mac ''
  assert_output ""
}

@test "the two options, only for a word that starts with a dash" {
  run complete_words efuse-get -
  assert_output $'--help\n--version'
  run complete_words efuse-get --v
  assert_output "--version"
}

@test "the first string of each name, hidden nodes too, without complaint" {
  node=$dev/base/efuse
  mkdir "$node/serial@40" "$node/.hidden@50" "$node/no-name@60"
  printf 'serial\0trailing\0' >"$node/serial@40/name"
  printf 'hidden' >"$node/.hidden@50/name"
  printf 'property\0' >"$node/property"
  run complete_words efuse-get ''
  assert_output $'hidden\nmac\nserial\nusid'
}

@test "no efuse node: nothing, silently" {
  rm -rf "$dev/base/efuse"
  run complete_words efuse-get ''
  assert_output ""
}
