# SPDX-License-Identifier: MIT
# Every bats file loads this file. It loads bats-assert, whose failures show
# the expected and the actual value, and bats-support, which gives `fail`.
bats_load_library bats-support
bats_load_library bats-assert

# The checkout's tools/ directory.
tools=$EFUSE_GET_SOURCE/tools

# nothing_left: checks that a run left nothing in TMPDIR.
nothing_left() {
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left behind in TMPDIR: $(ls -A "$TMPDIR")"
}

# on_terminal [OPTION...] STEPS COMMAND...: runs COMMAND as the foreground
# job on a terminal of its own, with tests/on-terminal. The OPTIONs go to
# tests/on-terminal: --size ROWS COLS, --background. The transcript goes to
# $BATS_TEST_TMPDIR/screen.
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

# reader_goes_away TOOL: runs a command on the sample board with TOOL (one
# view), its standard output read by `head -n 1`. It checks that only the
# command's writer ends, as on a PC: seq gets SIGPIPE, the rest of the
# command runs, and its status is the run's.
reader_goes_away() {
  run --separate-stderr bash -c '"$@" </dev/null | head -n 1; exit "${PIPESTATUS[0]}"' - "$1" \
    "$sample" "$image" 'seq 1 100000000; echo "seq-status $?" >&2; sleep 1; echo after >&2; exit 5'
  assert_failure 5
  assert_output "1"
  [ "$stderr" = $'seq-status 141\nafter' ] || fail "stderr: $stderr"
  nothing_left
}
