# SPDX-License-Identifier: MIT
# Loaded by every bats file: bats-assert, whose failures show expected and
# actual, and bats-support's `fail`.
bats_load_library bats-support
bats_load_library bats-assert

# The checkout's tools.
tools=$EFUSE_GET_SOURCE/tools

# nothing_left: TMPDIR holds nothing of a run.
nothing_left() {
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left behind in TMPDIR: $(ls -A "$TMPDIR")"
}

# on_terminal [OPTION...] STEPS COMMAND...: COMMAND as the foreground job
# on a terminal of its own (tests/on-terminal, which takes the OPTIONs:
# --size ROWS COLS, --background), its transcript in $BATS_TEST_TMPDIR/screen.
on_terminal() {
  local options=()
  while [ "${1:0:2}" = -- ]; do
    options+=("$1")
    shift
    if [ "${options[-1]}" = --size ]; then
      options+=("$1" "$2")
      shift 2
    fi
  done
  local steps=$1
  shift
  run "$EFUSE_GET_SOURCE/tests/on-terminal" --transcript "$BATS_TEST_TMPDIR/screen" "${options[@]}" "$@" <<<"$steps"
}
