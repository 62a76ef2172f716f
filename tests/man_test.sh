#!/bin/sh
# The man page is clean roff and names every message the program writes.
set -u
page=$1
fails=0
warnings=$(LC_ALL=C groff -t -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns:"
  echo "$warnings"
  fails=$((fails + 1))
fi
text=$(LC_ALL=C groff -t -man -Tascii -P-cbu -rLL=200n "$page" 2>/dev/null)
for msg in \
  "Empty keyname in argument" \
  "Error when iterate /sys/firmware/devicetree/base/efuse: error code:N error message: text" \
  "Unable to read file path" \
  "Unable to write to standard output: text" \
  "Out of memory" \
  "/sys/devices/platform/efuse/efuse0/nvmem" \
  "efuse-get usid | hexdump -C" \
  "00000000  02 1c 4d 93 e6 71                                 |..M..q|"; do
  case $text in
    *"$msg"*) echo "ok: $msg" ;;
    *) echo "FAIL: missing: $msg"; fails=$((fails + 1)) ;;
  esac
done
echo "$fails failed"
[ "$fails" -eq 0 ]
