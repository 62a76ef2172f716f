#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The completion offers what `efuse-get --list` names, and nothing else:
# each test lays out a board and completes inside tools/run-on-device,
# with the built efuse-get on PATH.
#   PROGRAM  EFUSE_GET_HOST_TOOLS

setup() {
  load common
  dev=$BATS_TEST_TMPDIR/dev
  bin=$BATS_TEST_TMPDIR/bin
  mkdir "$bin"
  ln -s "$PROGRAM" "$bin/efuse-get"
  lay_out examples/sample.dts
}

lay_out() {  # DTS: a board with the sample image
  rm -rf "$dev"
  "$tools/lay-out-board" "$EFUSE_GET_SOURCE/$1" "$EFUSE_GET_SOURCE/examples/sample.img" "$dev"
}

# complete WORDS...: the candidates for the last word, one a line, sorted,
# with anything the completion writes to stderr. $search is bash's PATH.
complete_words() {
  "$tools/run-on-device" "$dev" env SEARCH="${search-$bin:$PATH}" bash -c '
    . "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    PATH=$SEARCH _efuse_get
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

@test "the options, only for a word that starts with a dash" {
  run complete_words efuse-get -
  assert_output $'--help\n--list\n--version\n-h'
  run complete_words efuse-get --l
  assert_output "--list"
}

@test "a name that several fields share, once; an explicit name as it is" {
  lay_out tests/boards/duplicates.dts
  run complete_words efuse-get ''
  assert_output $'dup\nserial'
}

@test "the first string of each name, hidden nodes too; escaped names left out, blanks quoted" {
  node=$dev/base/efuse
  mkdir "$node/serial@40" "$node/.hidden@50" "$node/tab@60" "$node/blank@70"
  printf 'serial\0trailing\0' >"$node/serial@40/name"
  printf 'hidden' >"$node/.hidden@50/name"
  printf 'a\tb\0' >"$node/tab@60/name"
  printf 'a b\0' >"$node/blank@70/name"
  printf 'property\0' >"$node/property"
  run complete_words efuse-get ''
  assert_output $'a\\ b\nhidden\nmac\nserial\nusid'
}

@test "nothing, silently, when the list fails or there is no efuse-get" {
  mkdir "$dev/base/efuse/no-name@60"
  run complete_words efuse-get ''
  assert_output ""
  rmdir "$dev/base/efuse/no-name@60"
  search=$BATS_TEST_TMPDIR/empty run complete_words efuse-get ''
  assert_output ""
  rm -rf "$dev/base/efuse"
  run complete_words efuse-get ''
  assert_output ""
}
