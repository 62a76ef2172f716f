#!/bin/sh
# SPDX-License-Identifier: MIT
# One benchmark case, run inside tools/run-on-device. Settings come in the
# environment (see bench/run); results go to $BENCH_OUT/result as key=value.
set -eu
out=$BENCH_OUT tool=$BENCH_TOOL floor=$BENCH_FLOOR key=$BENCH_KEY
# Everything measured gets the same environment, LC_ALL=C alone (cat gets
# C.UTF-8 too, the script PATH): a C library's start-up reads the whole
# environment, so the caller's would show in every figure.
clean() { env -i LC_ALL=C "$@"; }
valgrind=$(command -v valgrind) strace=$(command -v strace) hyperfine=$(command -v hyperfine)
shell_query="/bin/sh $BENCH_SHELL"
node=/sys/firmware/devicetree/base/efuse
result=$out/result
: >"$result"
put() { echo "$1=$2" >>"$result"; }

# The children in the order the tool examines them: the listing's.
listed_children() {
  # shellcheck disable=SC2045 # the listing's own order is the point
  for e in $(ls -f "$node"); do
    [ "$e" = . ] || [ "$e" = .. ] || [ ! -d "$node/$e" ] || echo "$e"
  done
}

# The key goes on one child: the one the tool examines last (the listing's
# last) while the tool is timed, the last in name order, which the shell
# script's glob walks last, while the script is; so each walks every child.
# The other keeps its own name.
if [ "${BENCH_KEY_ON_LAST:-0}" = 1 ]; then
  last_listed=$(listed_children | tail -n 1)
  for d in "$node"/*/; do last_named=${d%/}; done
  last_named=${last_named##*/}
fi
key_on() {  # listing | names
  [ "${BENCH_KEY_ON_LAST:-0}" = 1 ] || return 0
  case $1 in
    listing) on=$last_listed off=$last_named ;;
    names) on=$last_named off=$last_listed ;;
  esac
  printf '%s\0' "${off%@*}" >"$node/$off/name"
  printf '%s\0' "$key" >"$node/$on/name"
}

key_on listing
put children "$(listed_children | wc -l)"

# The two must agree before either is timed.
tool_sum=$("$tool" "$key" | cksum)
put bytes "${tool_sum#* }"
key_on names
# shellcheck disable=SC2086 # the shell and the script, two words
shell_sum=$(env -i LC_ALL=C PATH=/usr/bin:/bin $shell_query "$key" | cksum)
if [ "$tool_sum" = "$shell_sum" ]; then put same_output yes; else put same_output no; fi
key_on listing

instructions_in() {  # LOCALE PROGRAM ARG...
  l=$1
  shift
  env -i LC_ALL="$l" "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 \
    >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
instructions() { instructions_in C "$@"; }
put instr_tool "$(instructions "$tool" "$key")"
put instr_floor "$(instructions "$floor")"

perf_instructions() {
  v=$(clean perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }')
  case $v in '' | *[!0-9]*) echo n/a ;; *) echo "$v" ;; esac
}
if command -v perf >/dev/null 2>&1; then
  put perf_tool "$(perf_instructions "$tool" "$key")"
  put perf_floor "$(perf_instructions "$floor")"
else
  put perf_tool n/a
  put perf_floor n/a
fi

clean "$strace" -f -c -o "$out/strace.tool" "$tool" "$key" >/dev/null
clean "$strace" -f -c -o "$out/strace.floor" "$floor"
total_calls() { awk '$NF == "total" { print $4 }' "$1"; }
put sys_tool "$(total_calls "$out/strace.tool")"
put sys_floor "$(total_calls "$out/strace.floor")"
# Per-call counts, for the growth check.
awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$out/strace.tool" \
  >"$out/calls.tool"

clean /usr/bin/time -f %M -o "$out/rss.tool" "$tool" "$key" >/dev/null
clean /usr/bin/time -f %M -o "$out/rss.floor" "$floor"
put rss_tool "$(tail -n 1 "$out/rss.tool")"
put rss_floor "$(tail -n 1 "$out/rss.floor")"

# CSV: command,mean,stddev,median,user,system,min,max (seconds). The median
# stands for the time: a busy machine stretches the mean far more.
median() { sed -n "$2p" "$1" | cut -d, -f4; }
clean "$hyperfine" -N --warmup 3 --runs "$BENCH_RUNS" --export-csv "$out/time.csv" \
  "$tool $key" "$floor" >"$out/hyperfine.log" 2>&1
put t_tool "$(median "$out/time.csv" 2)"
put t_floor "$(median "$out/time.csv" 3)"
key_on names
env -i LC_ALL=C PATH=/usr/bin:/bin "$hyperfine" -N --warmup 1 --runs "$BENCH_SHELL_RUNS" \
  --export-csv "$out/time-shell.csv" "$shell_query $key" >>"$out/hyperfine.log" 2>&1
put t_shell "$(median "$out/time-shell.csv" 2)"
key_on listing

# For a big field, the same bytes read without efuse-get (bench/read-probe.c).
if [ -n "${BENCH_PROBE:-}" ]; then
  len=$BENCH_PROBE_LEN
  clean "$hyperfine" -N --warmup 3 --runs "$BENCH_RUNS" --export-csv "$out/probe.csv" \
    "$BENCH_PROBE fresh $len" "$BENCH_PROBE pages $len" "$BENCH_PROBE stream $len" \
    >>"$out/hyperfine.log" 2>&1
  for m in 2:fresh 3:pages 4:stream; do
    put "t_probe_${m#*:}" "$(median "$out/probe.csv" "${m%%:*}")"
  done
fi

# Every build mode, and cat of the same bytes from a file on the same
# tmpfs: what a user would run instead where the kernel shows the cell as
# a file of its own. BENCH_MODES is NAME=PROGRAM ...; the floors likewise.
# All in one hyperfine run, so that they are timed under the same load;
# cat and the dynamic build once more under C.UTF-8, where cat costs more.
if [ -n "${BENCH_MODES:-}" ]; then
  field=/sys/firmware/field
  cat=$(command -v cat)
  "$tool" "$key" >"$field"
  set --
  for m in $BENCH_MODES; do set -- "$@" "${m#*=} $key"; done
  for f in $BENCH_FLOORS; do set -- "$@" "${f#*=}"; done
  clean "$hyperfine" -N --warmup 5 --runs "$BENCH_RUNS" --export-csv "$out/modes.csv" \
    "$cat $field" "$@" >>"$out/hyperfine.log" 2>&1
  put mode_t_cat "$(median "$out/modes.csv" 2)"
  put mode_instr_cat "$(instructions "$cat" "$field")"
  line=3
  for m in $BENCH_MODES; do
    name=${m%%=*} prog=${m#*=}
    if [ "$("$prog" "$key" | cksum)" != "$tool_sum" ]; then put "same_$name" no; fi
    put "mode_t_$name" "$(median "$out/modes.csv" "$line")"
    put "mode_instr_$name" "$(instructions "$prog" "$key")"
    line=$((line + 1))
  done
  for f in $BENCH_FLOORS; do
    put "mode_t_${f%%=*}" "$(median "$out/modes.csv" "$line")"
    put "mode_instr_${f%%=*}" "$(instructions "${f#*=}")"
    line=$((line + 1))
  done
  dynamic=$(echo "$BENCH_MODES" | tr ' ' '\n' | sed -n 's/^dynamic=//p')
  env -i LC_ALL=C.UTF-8 "$hyperfine" -N --warmup 5 --runs "$BENCH_RUNS" \
    --export-csv "$out/modes-utf8.csv" "$cat $field" "$dynamic $key" >>"$out/hyperfine.log" 2>&1
  put mode_t_cat_utf8 "$(median "$out/modes-utf8.csv" 2)"
  put mode_t_dynamic_utf8 "$(median "$out/modes-utf8.csv" 3)"
  put mode_instr_cat_utf8 "$(instructions_in C.UTF-8 "$cat" "$field")"
fi
