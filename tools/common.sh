# SPDX-License-Identifier: MIT
# Sourced by the scripts in tools/: where the checkout, its builds and the
# host tools are. Sets $top, the top of the checkout.
# shellcheck shell=sh
top=$(cd "$(dirname "$0")/.." && pwd)

# The builds a script looks in, first match first: build/ (what tools/demo
# and the README's Building section make), then the dev and release
# presets' trees.
native_builds="build build-dev build-release"

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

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
