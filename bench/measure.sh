#!/bin/sh
# One benchmark case, run inside tools/run-on-device. Settings come in the
# environment (see bench/run); results go to $BENCH_OUT/result as key=value.
set -eu
out=$BENCH_OUT tool=$BENCH_TOOL floor=$BENCH_FLOOR key=$BENCH_KEY
node=/sys/firmware/devicetree/base/efuse
result=$out/result
: >"$result"
put() { echo "$1=$2" >>"$result"; }

# Lay the tree out here, so that its listing order is the order it was made in.
if [ -n "${BENCH_DTB:-}" ]; then
  "$BENCH_DTB_TO_SYSFS" "$BENCH_DTB" /sys/firmware/devicetree/base
fi

# The key goes on the child the tool examines last: the last directory the
# listing gives. The shell loop walks in name order; say whether that ends
# on the same child.
if [ "${BENCH_KEY_ON_LAST:-0}" = 1 ]; then
  last=
  # shellcheck disable=SC2045 # the listing's own order is the point
  for e in $(ls -f "$node"); do
    [ "$e" = . ] || [ "$e" = .. ] || [ ! -d "$node/$e" ] || last=$e
  done
  printf '%s\0' "$key" >"$node/$last/name"
  glob_last=$(ls -d "$node"/*/ | tail -n 1)
  [ "$glob_last" = "$node/$last/" ] && put shell_walks_all yes || put shell_walks_all no
fi
put children "$(find "$node" -mindepth 1 -maxdepth 1 -type d | wc -l)"

# The two must agree before either is timed.
tool_sum=$("$tool" "$key" | cksum)
shell_sum=$(sh "$BENCH_SHELL" "$key" | cksum)
put bytes "${tool_sum#* }"
[ "$tool_sum" = "$shell_sum" ] && put same_output yes || put same_output no

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
put instr_tool "$(instructions "$tool" "$key")"
put instr_floor "$(instructions "$floor")"

perf_instructions() {
  v=$(perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }')
  case $v in '' | *[!0-9]*) echo n/a ;; *) echo "$v" ;; esac
}
if command -v perf >/dev/null 2>&1; then
  put perf_tool "$(perf_instructions "$tool" "$key")"
  put perf_floor "$(perf_instructions "$floor")"
else
  put perf_tool n/a
  put perf_floor n/a
fi

strace -f -c -o "$out/strace.tool" "$tool" "$key" >/dev/null
strace -f -c -o "$out/strace.floor" "$floor"
total_calls() { awk '$NF == "total" { print $4 }' "$1"; }
put sys_tool "$(total_calls "$out/strace.tool")"
put sys_floor "$(total_calls "$out/strace.floor")"
# Per-call counts, for the growth check.
awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$out/strace.tool" \
  >"$out/calls.tool"

/usr/bin/time -f %M -o "$out/rss.tool" "$tool" "$key" >/dev/null
/usr/bin/time -f %M -o "$out/rss.floor" "$floor"
put rss_tool "$(tail -n 1 "$out/rss.tool")"
put rss_floor "$(tail -n 1 "$out/rss.floor")"

hyperfine -N --warmup 3 --runs "$BENCH_RUNS" --export-csv "$out/time.csv" \
  "$tool $key" "$floor" >"$out/hyperfine.log" 2>&1
hyperfine -N --warmup 1 --runs "$BENCH_SHELL_RUNS" --export-csv "$out/time-shell.csv" \
  "sh $BENCH_SHELL $key" >>"$out/hyperfine.log" 2>&1
# CSV: command,mean,stddev,median,user,system,min,max (seconds). The median
# stands for the time: a busy machine stretches the mean far more.
median() { sed -n "$2p" "$1" | cut -d, -f4; }
put t_tool "$(median "$out/time.csv" 2)"
put t_floor "$(median "$out/time.csv" 3)"
put t_shell "$(median "$out/time-shell.csv" 2)"

# For a big field, the same bytes read without efuse-get (bench/read-probe.c).
if [ -n "${BENCH_PROBE:-}" ]; then
  len=$BENCH_PROBE_LEN
  hyperfine -N --warmup 3 --runs "$BENCH_RUNS" --export-csv "$out/probe.csv" \
    "$BENCH_PROBE fresh $len" "$BENCH_PROBE pages $len" "$BENCH_PROBE stream $len" \
    >>"$out/hyperfine.log" 2>&1
  for m in 2:fresh 3:pages 4:stream; do
    put "t_probe_${m#*:}" "$(median "$out/probe.csv" "${m%%:*}")"
  done
fi
