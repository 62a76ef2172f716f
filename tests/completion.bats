#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The completion offers the keys that `efuse-get --list` names, and nothing
# else, as a person sees it. Each test lays out a board. Inside
# tools/run-on-device, with the built efuse-get on PATH, it types keys into
# a real interactive bash on a pseudo-terminal (tests/interactive_bash.py).
# Then it reads back the line and the choices that readline listed. Most
# cases run twice:
#   - with Debian's bash-completion loaded as a user's ~/.bashrc loads it,
#     so that the completion is found where the package installs it;
#   - with the completion sourced alone.
#   PROGRAM  EFUSE_GET_HOST_TOOLS

setup() {
  load common
  dev=$BATS_TEST_TMPDIR/dev
  bin=$BATS_TEST_TMPDIR/bin
  mkdir "$bin" && ln -s "$PROGRAM" "$bin/efuse-get"
  # Where bash-completion looks for a command's completion first.
  mkdir -p "$BATS_TEST_TMPDIR/share/completions"
  ln -s "$EFUSE_GET_SOURCE/completion/efuse-get" "$BATS_TEST_TMPDIR/share/completions/efuse-get"
  [ -f /usr/share/bash-completion/bash_completion ] ||
    if [ "${CI:-}" = true ]; then
      fail "no bash-completion: tools/deps installs it"
    else
      skip "no bash-completion: tools/deps installs it"
    fi
  lay_out examples/sample.dts
}

lay_out() {  # DTS: a board with the sample image
  rm -rf "$dev"
  "$tools/lay-out-board" "$EFUSE_GET_SOURCE/$1" "$EFUSE_GET_SOURCE/examples/sample.img" "$dev"
}

# field DIR NAME: makes a child of the board's efuse node named NAME, with
# no reg.
field() {
  mkdir "$dev/base/efuse/$1"
  printf '%s\0' "$2" >"$dev/base/efuse/$1/name"
}

# in_bash MODE KEYS: types KEYS into bash on the board. MODE is
# bash-completion or plain. Prints "line: LINE", and "shown: CHOICE" for
# each choice listed. $search is bash's PATH and $lang its LANG.
in_bash() {
  local src=(--source /usr/share/bash-completion/bash_completion)
  [ "$1" = bash-completion ] || src=(--source "$EFUSE_GET_SOURCE/completion/efuse-get")
  (cd "$BATS_TEST_TMPDIR" && "$tools/run-on-device" "$dev" env -i HOME="$BATS_TEST_TMPDIR" \
    LANG="${lang-C.UTF-8}" HISTFILE=/dev/null BASH_COMPLETION_USER_DIR="$BATS_TEST_TMPDIR/share" \
    PATH="${search-$bin:/usr/bin:/bin}" \
    /usr/bin/python3 "$EFUSE_GET_SOURCE/tests/interactive_bash.py" "${src[@]}" "$2" 2>&1)
}

# each_mode KEYS EXPECTED: checks that both modes give EXPECTED.
each_mode() {
  for mode in bash-completion plain; do
    run in_bash "$mode" "$1"
    [ "$output" = "$2" ] || fail "$mode: $(printf %q "$1"): expected:
$2
actual:
$output"
  done
}

@test "it is registered for efuse-get" {
  run bash -c '. "$1" && complete -p efuse-get' - "$EFUSE_GET_SOURCE/completion/efuse-get"
  assert_output "complete -F _efuse_get efuse-get"
}

@test "the board's keys, by prefix, and nothing after the key" {
  each_mode $'efuse-get \t\t' $'line: efuse-get \nshown: mac\nshown: usid'
  each_mode $'efuse-get u\t' 'line: efuse-get usid '
  each_mode $'efuse-get x\t\t' 'line: efuse-get x'
  each_mode $'efuse-get mac \t\t' 'line: efuse-get mac '
  each_mode $'efuse-get mac u\t' 'line: efuse-get mac u'
}

@test "after a dash, the options and the names that start with it" {
  each_mode $'efuse-get -\t\t' $'line: efuse-get -\nshown: --help\nshown: --list\nshown: --version\nshown: -h'
  each_mode $'efuse-get --l\t' 'line: efuse-get --list '
  field dash@70 -dash
  field list@80 --list  # no query reaches it; the option is offered once
  each_mode $'efuse-get -\t\t' \
    $'line: efuse-get -\nshown: --help\nshown: --list\nshown: --version\nshown: -dash\nshown: -h'
  each_mode $'efuse-get -d\t' 'line: efuse-get -dash '
}

# The completion holds a copy of the program's option words. They must be
# the options that --help names. Each must be a word that the program takes
# as an option, so --list shows a field of that name with the note "named
# like an option".
@test "the options offered are the program's own" {
  offered=$(PATH=/nonexistent "$BASH" -c '. "$1"
    COMP_LINE="efuse-get -" COMP_POINT=11
    _efuse_get efuse-get - efuse-get && printf "%s\n" "${COMPREPLY[@]}"' - \
    "$EFUSE_GET_SOURCE/completion/efuse-get" | sort)
  [ -n "$offered" ] || fail "the completion offers no options"
  helped=$("$PROGRAM" --help | sed -n '/^Options:$/,$ s/^  \(-[^ ,]*\(, -[^ ,]*\)*\) .*/\1/p' |
    sed 's/, /\n/g' | sort)
  [ "$offered" = "$helped" ] || fail "offered: $offered; --help names: $helped"
  local i=0 word
  for word in $offered -x --; do  # and two words that are keys
    field "f$i@$((0x70 + i))" "$word"
    i=$((i + 1))
  done
  run "$tools/run-on-device" "$dev" "$PROGRAM" --list
  assert_success
  noted=$(awk -F '\t' '$5 ~ /named like an option/ { print $1 }' <<<"$output" | sort)
  [ "$noted" = "$offered" ] || fail "offered: $offered; noted as options: $noted"
}

@test "a name that several fields share, once; an explicit name as it is" {
  lay_out tests/boards/duplicates.dts
  each_mode $'efuse-get \t\t' $'line: efuse-get \nshown: dup\nshown: serial'
}

# Each case gives the keys, then the line they leave, on the board of
# what_a_person_types. The completion reads the word as bash reads it, and
# quotes what it puts in to fit how the word was typed. "=" and ":", where
# bash splits a word, stay part of the word.
typing_cases() {
  cat <<'CASES'
efuse-get x\ y\t\t|efuse-get x\ y|x\ y1|x\ y2
efuse-get x\ y1\t|efuse-get x\ y1 
efuse-get "x\t|efuse-get "x y
efuse-get "x y2\t|efuse-get "x y2" 
efuse-get 'x\t|efuse-get 'x y
efuse-get 'x y\t\t|efuse-get 'x y|x y1|x y2
efuse-get 'x y1\t|efuse-get 'x y1' 
efuse-get x"\ y"1\t|efuse-get x"\ y"1
efuse-get x" y"1\t|efuse-get x" y"1 
efuse-get k\t|efuse-get k=v 
efuse-get k=\t|efuse-get k=v 
efuse-get m:\t|efuse-get m:n 
efuse-get "m:\t|efuse-get "m:n" 
efuse-get 'm:\t|efuse-get 'm:n' 
efuse-get caf\t|efuse-get café 
efuse-get "caf\t|efuse-get "café" 
efuse-get o\t|efuse-get o\'q 
efuse-get "o\t|efuse-get "o'q" 
efuse-get 'o\t|efuse-get 'o'\''q' 
efuse-get d\t|efuse-get d\"\$\`\\ 
efuse-get "d\t|efuse-get "d\"\$\`\\" 
efuse-get w\t|efuse-get wow\! 
efuse-get "w\t|efuse-get "wow"'!'" 
efuse-get 'w\t|efuse-get 'wow!' 
CASES
}

@test "what a person types completes, quoted to fit" {
  field f1 'x y1'
  field f2 'x y2'
  field f3 'k=v'
  field f4 'm:n'
  field f5 'café'
  field f6 "o'q"
  field f7 'd"$`\'
  field f8 'wow!'
  while IFS='|' read -r keys line shown; do
    keys=${keys//\\t/$'\t'} expected="line: $line"
    [ -z "$shown" ] || expected+=$'\nshown: '${shown//|/$'\nshown: '}
    each_mode "$keys" "$expected"
  done < <(typing_cases)
  lang=C each_mode $'efuse-get caf\t' 'line: efuse-get café '
}

@test "nothing typed is run" {
  each_mode $'efuse-get "$(touch made)\t' 'line: efuse-get "$(touch made)'
  each_mode $'efuse-get `touch made`\t' 'line: efuse-get `touch made`'
  [ ! -e "$BATS_TEST_TMPDIR/made" ] || fail "a completion ran what was typed"
}

@test "with bash-completion, a redirection completes a file" {
  touch "$BATS_TEST_TMPDIR/file-x"
  run in_bash bash-completion $'efuse-get mac >fi\t'
  assert_output 'line: efuse-get mac >file-x '
}

@test "the first string of each name, hidden nodes too; control bytes left out, other bytes as they are" {
  node=$dev/base/efuse
  mkdir "$node/serial@40" "$node/.hidden@50" "$node/tab@60" "$node/blank@70" "$node/bytes@80"
  printf 'serial\0trailing\0' >"$node/serial@40/name"
  printf 'hidden' >"$node/.hidden@50/name"
  printf 'a\tb\0' >"$node/tab@60/name"
  printf 'a b\0' >"$node/blank@70/name"
  printf 'z\377\001\0' >"$node/bytes@80/name"  # \001: left out
  mkdir "$node/latin@90" && printf 'z\377\0' >"$node/latin@90/name"
  printf 'property\0' >"$node/property"
  each_mode $'efuse-get \t\t' \
    $'line: efuse-get \nshown: a\\ b\nshown: hidden\nshown: mac\nshown: serial\nshown: usid\nshown: z\377'
}

@test "no name, silently, when the list fails or there is no efuse-get" {
  mkdir "$dev/base/efuse/no-name@60"
  each_mode $'efuse-get \t\t' 'line: efuse-get '
  each_mode $'efuse-get -\t\t' $'line: efuse-get -\nshown: --help\nshown: --list\nshown: --version\nshown: -h'
  rmdir "$dev/base/efuse/no-name@60"
  search=/usr/bin:/bin each_mode $'efuse-get \t\t' 'line: efuse-get '
  rm -rf "$dev/base/efuse"
  each_mode $'efuse-get \t\t' 'line: efuse-get '
}
