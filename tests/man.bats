#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The man page is clean roff and names every message the program writes.
#   PAGE  the configured page

setup() { load common; }

@test "groff has nothing to warn about" {
  run env LC_ALL=C groff -t -man -ww -z "$PAGE"
  assert_success
  assert_output ""
}

@test "the page names every message, file and option" {
  text=$(LC_ALL=C groff -t -man -Tascii -P-cbu -rLL=200n "$PAGE" 2>/dev/null)
  for msg in \
    "Empty keyname in argument" \
    "Error when iterate /sys/firmware/devicetree/base/efuse: error code:N error message: text" \
    "Unable to read file path" \
    "Unable to write to standard output: text" \
    "Out of memory" \
    "/sys/devices/platform/efuse/efuse0/nvmem" \
    "efuse-get --version" \
    "efuse-get -h|--help" \
    "efuse-get --list" \
    "-h, --help" \
    "shadowed by node" \
    "SIGPIPE" \
    "efuse-get usid | hexdump -C" \
    "00000000  02 1c 4d 93 e6 71                                 |..M..q|"; do
    [[ $text == *"$msg"* ]] || fail "the page lacks: $msg"
  done
}
