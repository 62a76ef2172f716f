# SPDX-License-Identifier: MIT
# Sourced by the sh scripts in tools/: where the checkout is, and how a
# script says what it does and dies. Sets $top, the top of the checkout,
# and $prog, the script's name, which its messages start with. (The board
# tools are Python: tools/board/.)
# shellcheck shell=sh

# An exported CDPATH makes cd print where it went, into $(...).
unset CDPATH
top=$(cd -- "$(dirname -- "$0")/.." && pwd)
prog=$(basename -- "$0")

die() {
  echo "$prog: $*" >&2
  exit 1
}

# A wrong command line: one line, status 2.
usage_error() {
  echo "$prog: $*" >&2
  exit 2
}

# Says what a long first step is doing, on stderr.
say() { echo "$prog: $*" >&2; }
