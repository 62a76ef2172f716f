# SPDX-License-Identifier: MIT
# Sourced by the scripts in tools/: where the checkout, its builds and the
# host tools are, how a script dies, and the checks of a board that both
# views (run-board on the PC, boot-board on the kernel) make before they
# run anything. Sets $top, the top of the checkout, and $prog, the name
# messages start with: the script's own, or the one the user typed when a
# script hands over to another ($EFUSE_BOARD_PROG).
# shellcheck shell=sh

# An exported CDPATH makes cd print where it went, into $(...).
unset CDPATH
top=$(cd -- "$(dirname -- "$0")/.." && pwd)
prog=${EFUSE_BOARD_PROG:-$(basename -- "$0")}

# The builds a script looks in, first match first: build/ (what tools/demo
# and the README's Building section make), then the dev and release
# presets' trees.
native_builds="build build-dev build-release"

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

# The first native build that has efuse-get and both host tools, or nothing.
find_build() {
  for b in $native_builds; do
    if [ -x "$top/$b/efuse-get" ] && [ -x "$top/$b/host/dtb-to-sysfs" ] &&
      [ -x "$top/$b/host/sysfs-copy" ]; then
      echo "$top/$b"
      return
    fi
  done
}

# The native build, made in build/ first when there is none (saying so).
build_or_die() {
  b=$(find_build)
  if [ -n "$b" ]; then
    echo "$b"
    return
  fi
  say "building efuse-get and the host tools in $top/build (once, about a minute)"
  log=$(mktemp "${TMPDIR:-/tmp}/efuse-build.XXXXXX")
  if ! { "$top/tools/deps" && cmake -S "$top" -B "$top/build" &&
    cmake --build "$top/build" --target efuse-get dtb-to-sysfs sysfs-copy -j "$(nproc)"; } \
    >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    die "building efuse-get and the host tools in $top/build failed"
  fi
  rm -f "$log"
  echo "$top/build"
}

# The directory holding dtb-to-sysfs and sysfs-copy: $EFUSE_GET_HOST_TOOLS,
# else a build in this checkout, else the directory on PATH that has both.
host_tools() {
  if [ -n "${EFUSE_GET_HOST_TOOLS:-}" ]; then
    echo "$EFUSE_GET_HOST_TOOLS"
    return
  fi
  b=$(find_build)
  if [ -n "$b" ]; then
    echo "$b/host"
    return
  fi
  p=$(command -v dtb-to-sysfs || true)
  if [ -n "$p" ] && [ -x "$(dirname "$p")/sysfs-copy" ]; then dirname "$p"; fi
}

# Dies unless the host tools are there, naming how to get them.
need_host_tools() {
  tools=$(host_tools)
  if [ -z "$tools" ] || [ ! -x "$tools/dtb-to-sysfs" ] || [ ! -x "$tools/sysfs-copy" ]; then
    die "no dtb-to-sysfs and sysfs-copy: run tools/run-board once (it builds them), build them (cmake -S . -B build && cmake --build build), or set EFUSE_GET_HOST_TOOLS"
  fi
  echo "$tools"
}

# The largest eFuse image either view takes: the kernel view's region.
max_image=65536

# compile_board_or_die BOARD DTB: BOARD compiled to DTB, with dtc's
# warnings on stderr; a .dtb is taken as it is. A field may carry its own
# `name`, which dtc's name check would refuse.
compile_board_or_die() {
  [ -f "$1" ] || die "no such board: $1"
  case $1 in
    *.dtb) cp -- "$1" "$2" || die "cannot copy $1" ;;
    *)
      if grep -q '^[[:space:]]*#[[:space:]]*include' -- "$1"; then
        die "$1: dtc does not run the C preprocessor: run cpp -nostdinc -undef -x assembler-with-cpp on it first, or pass the .dtb"
      fi
      dtc -E no-name_properties -I dts -O dtb -o "$2" -- "$1" ||
        die "$1: dtc cannot compile it (its messages above)"
      ;;
  esac
}

# check_board_or_die BOARD IMAGE DTB: what both views check before they run
# anything, with the same messages: the board and the image exist, the
# image's size is one the kernel view can serve, the board compiles (into
# DTB), and its efuse node is the root's child, as the fixed path says.
check_board_or_die() {
  [ -f "$1" ] || die "no such board: $1"
  [ -f "$2" ] || die "no such image: $2"
  size=$(stat -c %s -- "$2")
  if [ "$size" -lt 1 ] || [ "$size" -gt "$max_image" ]; then
    die "$2: $size bytes; an eFuse image holds 1 to $max_image"
  fi
  compile_board_or_die "$1" "$3"
  fdtget -p "$3" / >/dev/null 2>&1 || die "$1: not a valid device tree blob"
  # Exactly "efuse": libfdt's lookup would let "efuse@..." pass too.
  dtc -q -E no-name_properties -E no-duplicate_property_names -I dtb -O dts "$3" 2>/dev/null |
    grep -qx "$(printf '\tefuse {')" || die "$1: no efuse node under the root"
}
