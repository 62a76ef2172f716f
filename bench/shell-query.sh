#!/bin/sh
# SPDX-License-Identifier: MIT
# efuse-get KEY, written as a user would write it without efuse-get: walk
# the efuse node's children, read each name with tr, decode reg with od,
# cut the bytes out of the image with dd.
key=$1
for d in /sys/firmware/devicetree/base/efuse/*/; do
  [ "$(tr -d '\0' <"${d}name")" = "$key" ] || continue
  # shellcheck disable=SC2046
  set -- $(od -An -tu1 -N8 "${d}reg")
  off=$((($1 << 24) | ($2 << 16) | ($3 << 8) | $4))
  len=$((($5 << 24) | ($6 << 16) | ($7 << 8) | $8))
  dd if=/sys/devices/platform/efuse/efuse0/nvmem iflag=skip_bytes,count_bytes \
    skip="$off" count="$len" bs=65536 2>/dev/null
  break
done
