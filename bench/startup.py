#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Measures how long the board tools take to start a command that does
# nothing, beside what the same work costs with nothing around it. Prints
# "key=value" lines; every time is hyperfine's median, in seconds.
#
#   bench/startup.py [--runs N] pc TOP       the PC view
#   bench/startup.py [--runs N] kernel TOP   the kernel view, on the kernel
#                                            EFUSE_GET_KERNEL names
#
# The PC view's `true` is set beside a bare start of Debian's Python (its
# floor), and beside each step it runs, timed alone: dtc, the layout (which
# is also the blob's check), and a private mount namespace that runs
# `sh -c true`.
#
# The kernel view's `true` is set beside the same kernel booted by the same
# qemu, with the same machine and options, from an initramfs whose init
# powers the board off at once (its floor). That init is bench/poweroff.c,
# built static for arm64.
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # importing board moves it to the tools' cache

BOARD = "examples/sample.dts"
IMAGE = "examples/sample.img"
PYTHON = "/usr/bin/python3"


def medians(commands, runs, prepare=None):
    """Returns hyperfine's median time of each command, in seconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = ["hyperfine", "-N", "--style", "none", "--warmup", "2", "--runs", str(runs),
                "--export-json", out.name]
        if prepare:
            argv += ["--prepare", prepare]
        subprocess.run([*argv, *commands], check=True, stdout=subprocess.DEVNULL)
        return [r["median"] for r in json.load(out)["results"]]


def pc(top, runs):
    tools = os.environ.get("EFUSE_GET_HOST_TOOLS") or os.path.join(top, "build-release/host")
    board, image = os.path.join(top, BOARD), os.path.join(top, IMAGE)
    with tempfile.TemporaryDirectory() as work:
        dtb = os.path.join(work, "board.dtb")
        dtc = f"dtc -q -E no-name_properties -I dts -O dtb -o {dtb} {board}"
        subprocess.run(dtc.split(), check=True)
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        floor, tool, *parts = medians([
            f"{PYTHON} -I -c pass",
            f"{top}/tools/run-board {board} {image} true",
            dtc,
            f"{tools}/dtb-to-sysfs {dtb} {work}/base",
            shlex.join([*namespace, "sh", "-c", "true"]),
        ], runs, prepare=f"rm -rf {work}/base")
    names = ("dtc", "layout", "namespace")
    print(f"pc_runs={runs}\npc_floor_s={floor:.5f}\npc_true_s={tool:.5f}")
    for name, t in zip(names, parts):
        print(f"pc_{name}_s={t:.5f}")
    print(f"pc_parts_s={floor + sum(parts):.5f}")


def kernel_dir(top):
    """Returns the cache directory of the kernel the kernel view boots, from
    what boot-board --check says."""
    said = subprocess.run([f"{top}/tools/boot-board", "--check"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    return re.search(r"^unpacked: (.*)$", said, re.M).group(1)


def poweroff_initramfs(top, work):
    """Builds the floor's initramfs: only /init, which powers off."""
    init = os.path.join(work, "init")
    subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-O2", "-o", init, os.path.join(top, "bench/poweroff.c")],
                   check=True)
    from board import initramfs  # the project's own writer of newc archives
    with open(init, "rb") as f:
        archive = initramfs.archive({"init": initramfs.program(f.read()), "dev": initramfs.DIRECTORY})
    path = os.path.join(work, "poweroff.cpio")
    with open(path, "wb") as f:
        f.write(archive)
    return path


def kernel(top, runs):
    kdir = kernel_dir(top)
    with tempfile.TemporaryDirectory() as work:
        from board import qemu  # the machine and options the kernel view boots with
        floor_argv = ["qemu-system-aarch64", "-M", qemu.MACHINE, *qemu.OPTIONS,
                      "-kernel", os.path.join(kdir, "vmlinuz"), "-initrd", poweroff_initramfs(top, work),
                      "-append", "console=ttyAMA0 panic=-1 quiet rdinit=/init", "-serial", "null"]
        board, image = os.path.join(top, BOARD), os.path.join(top, IMAGE)
        floor, tool = medians([shlex.join(floor_argv),
                               shlex.join([f"{top}/tools/run-board", "--kernel", board, image, "true"])], runs)
    print(f"kernel_runs={runs}\nkernel_floor_s={floor:.4f}\nkernel_true_s={tool:.4f}")


def main():
    args = sys.argv[1:]
    runs = 20
    if args[:1] == ["--runs"]:
        runs, args = int(args[1]), args[2:]
    if len(args) != 2 or args[0] not in ("pc", "kernel"):
        raise SystemExit("usage: startup.py [--runs N] pc|kernel TOP")
    top = os.path.abspath(args[1])
    sys.path.insert(0, os.path.join(top, "tools"))
    (pc if args[0] == "pc" else kernel)(top, runs)


main()
