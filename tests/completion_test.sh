#!/bin/bash
# The completion offers the board's field names, and nothing else.
# Runs inside tools/run-on-device with the sample board.
set -u
# shellcheck source=completion/efuse-get
. "$1"
node=/sys/firmware/devicetree/base/efuse
fails=0

complete_words() {  # COMP_WORDS..., prints one candidate a line, sorted
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _efuse_get
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

check() {  # title, expected, actual
    if [[ $2 == "$3" ]]; then
        echo "ok: $1"
    else
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
        fails=$((fails + 1))
    fi
}

check "registered for efuse-get" "complete -F _efuse_get efuse-get" "$(complete -p efuse-get)"
check "all keys" $'mac\nusid' "$(complete_words efuse-get '')"
check "prefix" "usid" "$(complete_words efuse-get u)"
check "no match" "" "$(complete_words efuse-get x)"
check "nothing after the key" "" "$(complete_words efuse-get mac '')"

mkdir "$node/serial@40" "$node/.hidden@50" "$node/no-name@60"
printf 'serial\0trailing\0' >"$node/serial@40/name"
printf 'hidden' >"$node/.hidden@50/name"
printf 'property\0' >"$node/property"
check "first string only, hidden nodes too, no errors" $'hidden\nmac\nserial\nusid' \
    "$(complete_words efuse-get '' 2>&1)"

rm -rf "$node"
check "no efuse node: nothing, silently" "" "$(complete_words efuse-get '' 2>&1)"

echo "$fails failed"
[[ $fails -eq 0 ]]
