#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The man page is clean roff and names every message the program writes.
#   PAGE  the configured page

setup() { load common; }

page_text() { LC_ALL=C groff -t -man -Tascii -P-cbu -rLL=200n "$PAGE" 2>/dev/null; }

@test "groff has nothing to warn about" {
  run env LC_ALL=C groff -t -man -ww -z "$PAGE"
  assert_success
  assert_output ""
}

@test "the page has every message and --list note in the source, word for word" {
  text=$(page_text)
  # The fixed pieces of each message and note are the string literals in
  # every fail(), notes.add() and run_or_die() call in src/. This test fails
  # when a message is reworded on one side only, or when a new message is
  # left out of the page.
  pieces=$(perl -0ne '
    while (/\b(?:fail|notes\.add|run_or_die)\((.*?)\);/sg) {
      my $args = $1;
      while ($args =~ /"((?:[^"\\]|\\.)*)"/g) {
        (my $p = $1) =~ s/^\s+|\s+$//g;
        print "$p\n" if length $p > 2;
      }
    }' "$EFUSE_GET_SOURCE"/src/*.cpp)
  [ "$(wc -l <<<"$pieces")" -gt 15 ] || fail "too few pieces found: the pattern no longer fits the source: $pieces"
  while IFS= read -r piece; do
    # This is the last resort for a throw that is not a std::exception.
    # efuse-get throws none, so the page does not list it.
    [ "$piece" != "unexpected error" ] || continue
    [[ $text == *"$piece"* ]] || fail "the page lacks: $piece"
  done <<<"$pieces"
}

@test "the page names every option, file and example" {
  text=$(page_text)
  for want in \
    "/sys/firmware/devicetree/base/efuse" \
    "/sys/devices/platform/efuse/efuse0/nvmem" \
    "efuse-get --version" \
    "efuse-get -h|--help" \
    "efuse-get --list" \
    "-h, --help" \
    "SIGPIPE" \
    "efuse-get usid | hexdump -C" \
    "00000000  02 1c 4d 93 e6 71                                 |..M..q|"; do
    [[ $text == *"$want"* ]] || fail "the page lacks: $want"
  done
}
