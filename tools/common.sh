# SPDX-License-Identifier: MIT
# The sh scripts in tools/ source this file. It finds the checkout, and
# gives a script its way to report progress and to die. It sets $top, the
# top of the checkout, and $prog, the script's name, which starts each of
# its messages. (The board tools are Python, in tools/board/.)
# shellcheck shell=sh

# An exported CDPATH makes cd print the directory it went to, and that
# output would end up inside $(...).
unset CDPATH
top=$(cd -- "$(dirname -- "$0")/.." && pwd)
prog=$(basename -- "$0")

die() {
  echo "$prog: $*" >&2
  exit 1
}

# Reports a wrong command line in one line, and exits with status 2.
usage_error() {
  echo "$prog: $*" >&2
  exit 2
}

# Says on stderr what a long first step is doing.
say() { echo "$prog: $*" >&2; }
