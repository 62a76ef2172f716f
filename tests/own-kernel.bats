#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Tests of the kernels that EFUSE_GET_KERNEL gives by path, booted:
#   - each kernel package of the apt sources, fetched here through an apt
#     configuration of the test's own, as a .deb, as an installed root made
#     from it and as a build tree made from it, gives the same answers in
#     both views as the same kernel chosen by its series;
#   - a kernel built here from Debian's linux-source (tests/build-own-kernel)
#     does the same in its three forms, against Debian's kernel of its
#     series. It is built once for each config, and kept in the cache
#     beside the kernels, under test-kernels/;
#   - with its nvmem drivers taken out, each form says so in one line, and
#     nothing boots.
# Without a kernel at hand, or without linux-source, the file is skipped,
# unless CI=true.
#   EFUSE_GET             the arm64 program
#   EFUSE_GET_HOST_TOOLS  dtb-to-sysfs, for the PC view

setup_file() {
  export K=$BATS_FILE_TMPDIR/kernels
  mkdir -p "$K"
  problem=$(fetch_and_build 2>&1) || {
    [ "${CI:-}" != true ] || { echo "$problem" >&3; return 1; }
    export OWN_PROBLEM=$problem
  }
}

# fetch_and_build: fetches the kernel package of each series into $K/S/,
# makes an installed root and a build tree of it, and finds or builds the
# kernel of tests/build-own-kernel. Writes the series to $K/series, and the
# built kernel's directory to $K/built.
fetch_and_build() {
  tools=$EFUSE_GET_SOURCE/tools
  out=$("$tools/boot-board" --check) || return 1
  cache=$(sed -n 's/^cache: \(.*\), [^,]*$/\1/p' <<<"$out")
  "$tools/boot-board" --kernels >"$K/series" || return 1
  apt=$BATS_FILE_TMPDIR/apt
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/state/status"
  printf '%s\n' 'APT::Architecture "arm64";' 'APT::Architectures { "arm64"; };' 'APT::Sandbox::User "root";' \
    "Dir::State \"$apt/state\";" "Dir::State::status \"$apt/state/status\";" "Dir::Cache \"$apt/cache\";" \
    >"$apt/apt.conf"
  APT_CONFIG=$apt/apt.conf apt-get update -q >"$apt/log" 2>&1 || { cat "$apt/log"; return 1; }
  while read -r series package <&4; do
    mkdir -p "$K/$series"
    (cd "$K/$series" && APT_CONFIG=$apt/apt.conf apt-get download -q "$package" >"$apt/log" 2>&1) ||
      { cat "$apt/log"; return 1; }
    mv "$K/$series"/*.deb "$K/$series/package.deb" || return 1
    dpkg-deb -x "$K/$series/package.deb" "$K/$series/root" || return 1
    tree_of "$K/$series/root" "$K/$series/tree" || return 1
  done 4<"$K/series"
  rm -rf "$apt"
  # The built kernel, kept by what makes it. Only this test builds a
  # kernel, so it installs what that takes itself.
  "$tools/deps" linux-source flex bison bc cpio kmod rsync debhelper xz-utils || return 1
  source=$(find /usr/src -maxdepth 1 -name 'linux-source-*.tar.xz' | sort -V | tail -n 1)
  [ -n "$source" ] || { echo "no /usr/src/linux-source-*.tar.xz: install linux-source"; return 1; }
  key=$({ cat "$EFUSE_GET_SOURCE/tests/own-kernel.config" "$EFUSE_GET_SOURCE/tests/build-own-kernel"
    basename "$source"; stat -c %s "$source"; aarch64-linux-gnu-gcc --version | head -n 1; } | sha256sum | cut -c1-16)
  mkdir -p "$cache/test-kernels"
  built=$cache/test-kernels/$key
  (
    flock 9
    rm -rf "$cache"/test-kernels/*.new.*
    [ -d "$built" ] || "$EFUSE_GET_SOURCE/tests/build-own-kernel" "$built"
  ) 9>"$cache/test-kernels/.lock" || return 1
  echo "$built" >"$K/built"
}

# tree_of ROOT TREE: makes TREE, a build tree as make Image modules leaves
# it, from the installed root ROOT: its image, config and release, and its
# console and nvmem modules where a build leaves them, uncompressed. The
# modules of Debian 13's packages are in usr/lib/modules.
tree_of() {
  local mods r m rel
  mods=$(find "$1/lib/modules" "$1/usr/lib/modules" -mindepth 1 -maxdepth 1 2>/dev/null)
  [ -n "$mods" ] && [ "$(wc -l <<<"$mods")" -eq 1 ] || { echo "tree_of: $1: not one module tree: $mods"; return 1; }
  r=$(basename "$mods")
  mkdir -p "$2/arch/arm64/boot" "$2/include/config" &&
    cp "$1/boot/vmlinuz-$r" "$2/arch/arm64/boot/Image" &&
    cp "$1/boot/config-$r" "$2/.config" &&
    echo "$r" >"$2/include/config/kernel.release" &&
    cp "$mods/modules.builtin" "$2/" &&
    : >"$2/modules.order" || return 1
  find "$mods/kernel" -name 'virtio*.ko*' -o -name 'nvmem_*.ko*' | while read -r m; do
    rel=${m#"$mods/kernel/"}
    rel=${rel%.ko*}
    mkdir -p "$2/$(dirname "$rel")"
    case $m in
      *.xz) xz -dc "$m" ;;
      *.zst) zstd -qdc "$m" ;;
      *.gz) gzip -dc "$m" ;;
      *) cat "$m" ;;
    esac >"$2/$rel.ko" || exit 1
    echo "$rel.o" >>"$2/modules.order"
  done
}

setup() {
  load common
  bats_require_minimum_version 1.5.0
  [ -z "${OWN_PROBLEM:-}" ] || skip "$OWN_PROBLEM"
  t=$BATS_TEST_TMPDIR
  mkdir "$t/tmp"
  export TMPDIR=$t/tmp
  image=$EFUSE_GET_SOURCE/examples/sample.img
  # A field whose bits 6.12 refuses and 6.1 takes, beside two it takes.
  printf '%s\n' '/dts-v1/;' '/ { efuse { #address-cells = <1>; #size-cells = <1>;' \
    '  usid@0 { reg = <0x0 0x20>; }; mac@20 { reg = <0x20 0x6>; };' \
    '  bad@50 { reg = <0x50 0x1>; bits = <6 4>; }; }; };' >"$t/bits.dts"
  # The kernels given by path get a cache of their own.
  export OWN_CACHE=$BATS_FILE_TMPDIR/cache
}

# answers KERNEL: prints what both views answer with EFUSE_GET_KERNEL set to
# KERNEL: the kernel view's status and streams for every query of the
# sample board and of bits.dts, and the PC view's status, lines and nvmem
# file for bits.dts. A kernel given by path uses its own cache.
answers() {
  local cache board queries
  cache=${EFUSE_GET_CACHE:-}
  [[ $1 != */* ]] || cache=$OWN_CACHE
  # shellcheck disable=SC2016
  queries='efuse-get --list; for k in $(efuse-get --list | cut -f1); do
printf "%s " "$k"; efuse-get "$k" | od -An -tx1 | tr -d "\n"; echo " $?"; done'
  for board in "$EFUSE_GET_SOURCE/examples/sample.dts" "$t/bits.dts"; do
    echo "== kernel view, $(basename "$board")"
    EFUSE_GET_CACHE=$cache EFUSE_GET_KERNEL=$1 "$tools/boot-board" "$board" "$image" "$queries" >"$t/out" 2>"$t/err"
    echo "status $?"
    cat "$t/out" "$t/err"
  done
  echo "== PC view, bits.dts"
  rm -rf "${t:?}/dev"
  EFUSE_GET_CACHE=$cache EFUSE_GET_KERNEL=$1 "$tools/lay-out-board" "$t/bits.dts" "$image" "$t/dev" 2>&1
  echo "status $? nvmem $([ -e "$t/dev/nvmem" ] && echo yes || echo no)"
}

# same_answers KERNEL PATH...: checks that each PATH answers as KERNEL does.
# Then it runs cat on the answers, for assert_line.
same_answers() {
  local want=$1 path
  shift
  answers "$want" >"$t/want"
  for path in "$@"; do
    # The first use of a path makes its entry in the cache, and says so.
    EFUSE_GET_CACHE=$OWN_CACHE EFUSE_GET_KERNEL=$path run --separate-stderr "$tools/boot-board" --check
    assert_success
    answers "$path" >"$t/got"
    diff -u "$t/want" "$t/got" || fail "$path answers otherwise than $want"
  done
  run cat "$t/want"
}

@test "a kernel package of the apt sources, as a .deb, an installed root and a build tree, answers as its series" {
  # The loop reads the series from descriptor 4, because the kernel view
  # reads its standard input.
  while read -r series package <&4; do
    deb=$K/$series/package.deb
    EFUSE_GET_CACHE=$OWN_CACHE EFUSE_GET_KERNEL=$deb run --separate-stderr "$tools/boot-board" --check
    assert_success
    assert_line --index 0 \
      "kernel: $deb, the package $package $(dpkg-deb -f "$deb" Version) (uname -r ${package#linux-image-})"
    same_answers "$series" "$deb" "$K/$series/root" "$K/$series/tree" "$K/$series/tree/arch/arm64/boot/Image"
    assert_line "mac  02 1c 4d 93 e6 71 0"
    line="bad@50: the kernel refuses this cell: invalid bits; the board has no nvmem file"
    if [ "$series" = 6.1 ]; then
      assert_line --regexp '^bad [0-9a-f ]+ 0$'
      refute_line --partial "$line"
    else
      assert_line "boot-board: $line"
      assert_line "lay-out-board: $line"
    fi
  done 4<"$K/series"
}

@test "a kernel built here, as a build tree, an installed root and a .deb, answers as Debian's of its series" {
  built=$(cat "$K/built")
  series=$(sed -n 's/^\([0-9]*\.[0-9]*\).*/\1/p' "$built/tree/include/config/kernel.release")
  grep -q "^$series " "$K/series" || skip "the apt sources offer no $series kernel to compare this one with"
  same_answers "$series" "$built/tree" "$built/root" "$built"/linux-image-*.deb
  assert_line "mac  02 1c 4d 93 e6 71 0"
}

# without_nvmem FORM PATH COPY: makes COPY, a copy of the kernel PATH (of
# FORM: package, root or tree) without its nvmem providers, neither in its
# config nor as modules. The copy of a directory shares the files it keeps
# unchanged with PATH where both are on one file system; sed -i and find
# -delete leave PATH's as they are.
without_nvmem() {
  local dir=$3 config
  case $1 in
    package) dpkg-deb -R "$2" "$3.d" && dir=$3.d ;;
    *) cp -al "$2" "$3" 2>/dev/null || { rm -rf "$3" && cp -a "$2" "$3"; } ;;
  esac
  find "$dir" \( -name 'nvmem_qfprom.ko*' -o -name 'nvmem_mtk-efuse.ko*' \) -delete
  for config in "$dir"/.config "$dir"/boot/config-*; do
    [ ! -f "$config" ] || sed -i '/^CONFIG_NVMEM_\(MTK_EFUSE\|QCOM_QFPROM\)=/d' "$config"
  done
  [ "$1" != package ] || dpkg-deb --root-owner-group -Znone -b "$3.d" "$3" >/dev/null
}

@test "without its nvmem drivers, each form of each kernel says so in one line, and nothing boots" {
  # A stand-in qemu notes that it ran.
  mkdir "$t/bin"
  printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$t/qemu-ran" >"$t/bin/qemu-system-aarch64"
  chmod +x "$t/bin/qemu-system-aarch64"
  built=$(cat "$K/built")
  kernels=$(sed 's|^\([^ ]*\) .*|'"$K"'/\1 \1|' "$K/series"
    echo "$built $(sed -n 's/^\([0-9]*\.[0-9]*\).*/\1/p' "$built/tree/include/config/kernel.release")")
  while read -r dir series <&4; do
    providers="CONFIG_NVMEM_MTK_EFUSE or CONFIG_NVMEM_QCOM_QFPROM (y or m)"
    [ "$series" = 6.1 ] || providers="CONFIG_NVMEM_MTK_EFUSE (y or m)"
    for form in package root tree; do
      path=$dir/$form
      copy=$t/$series-$(basename "$dir")-$form
      if [ "$form" = package ]; then
        path=$(ls "$dir"/*.deb)
        copy=$copy.deb
      fi
      without_nvmem "$form" "$path" "$copy"
      EFUSE_GET_CACHE=$OWN_CACHE EFUSE_GET_KERNEL=$copy PATH=$t/bin:$PATH run --separate-stderr \
        "$tools/boot-board" "$EFUSE_GET_SOURCE/examples/sample.dts" "$image" 'echo booted'
      assert_failure 1
      assert_output ""
      line="boot-board: $copy: no nvmem provider: build it with $providers"
      [ "$form" != package ] || line="boot-board: unpacking $copy, once"$'\n'$line
      [ "$stderr" = "$line" ] || fail "$copy: stderr: $stderr"
    done
  done 4<<<"$kernels"
  [ ! -e "$t/qemu-ran" ] || fail "qemu ran: $(cat "$t/qemu-ran")"
  nothing_left
}
