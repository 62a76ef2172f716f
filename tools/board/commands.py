# SPDX-License-Identifier: MIT
"""The command lines of the board tools, each a main() for proc.main:
run-board (the PC view), boot-board (the kernel view), lay-out-board and
run-on-device (the PC view's two halves)."""

import os
import shutil
import sys

from . import builds, checks, device, initramfs, kernel, namespace, proc, qemu, tree

TOP = builds.TOP
_RUN_USAGE = "[--kernel [--with FILE]... [--dump-dtb FILE]] BOARD IMAGE COMMAND..."
_BOOT_USAGE = "[--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND... | --check | --kernels"

_CHECKS = f"""Both ways check the same things first: the board and the image exist, the
image holds 1 to {checks.MAX_IMAGE} bytes, the board compiles, and its efuse node is
the root's child."""

_RUN_HELP = f"""usage: run-board {_RUN_USAGE}

Lays out BOARD (.dts or .dtb) with IMAGE as its eFuse memory at the kernel's
paths in a private mount namespace, and runs COMMAND there with sh -c, with
the built efuse-get first on PATH. The status is COMMAND's.

COMMAND has the terminal as any command in it would: Ctrl-C is its own to
take. SIGTERM or SIGHUP to run-board ends it and all it started.

  --kernel         boot BOARD on Debian's arm64 kernel under qemu instead
                   (tools/boot-board --help tells its options)

{_CHECKS}
"""

_BOOT_HELP = f"""usage: boot-board {_BOOT_USAGE}

Boots BOARD (.dts or .dtb) with IMAGE as its eFuse memory on Debian's arm64
kernel under qemu-system-aarch64, and runs COMMAND there with sh -c, with
efuse-get and busybox on PATH. The status is COMMAND's.

When standard input is a terminal, COMMAND has that terminal, raw on this
side: every key is the board's, Ctrl-C interrupts the board's foreground
job, and 'sh -i' is a shell on the board (exit N ends it with status N).
Otherwise COMMAND reads standard input up to its end. Its output comes back
as it is written, standard output and error apart unless they are the
terminal.

  --with FILE      put FILE on the guest's PATH too
  --dump-dtb FILE  write the tree the kernel is given
  --check          fetch what is missing, then say which kernel, driver and cache
  --kernels        the newest kernel of each series the apt sources offer

EFUSE_GET_KERNEL chooses the kernel (a package, or a series such as 6.12);
EFUSE_GET_CACHE where it is kept; EFUSE_GET the arm64 efuse-get.

{_CHECKS}
"""

_LAY_OUT_USAGE = "usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE"
_LAY_OUT_HELP = f"""{_LAY_OUT_USAGE}

Makes DEVICE, for run-on-device, from a board's tree and eFuse image:
DEVICE/board.dtb (the blob), DEVICE/base (the tree as the kernel shows it),
DEVICE/nvmem (the image). DEVICE must be new, empty, or a lay-out of
lay-out-board's, which it replaces.
"""

_DEVICE_USAGE = "usage: run-on-device DEVICE COMMAND [ARG...]"
_DEVICE_HELP = f"""{_DEVICE_USAGE}

Runs COMMAND with DEVICE (from lay-out-board) at the kernel's own paths in
a private mount namespace: DEVICE/base as /sys/firmware/devicetree/base,
DEVICE/nvmem as /sys/devices/platform/efuse/efuse0/nvmem, with the build's
efuse-get first on PATH. The status is COMMAND's; 125 means the namespace
or the device could not be made.
"""


def _say(prog):
    return lambda text: proc.say(prog, text)


def _help(text):
    sys.stdout.write(text)
    return 0


def _need_board_commands():
    proc.need("qemu-system-aarch64", "dtc", "apt-get", "apt-cache", "dpkg-deb")
    tree.need()


def _operands(prog, args, usage):
    """BOARD, IMAGE and COMMAND (its words joined by spaces, as ssh does)
    from what follows a tool's own options: "--" ends those, and any other
    word that starts with "-" is none of them."""
    if args[:1] == ["--"]:
        args = args[1:]
    elif args and args[0].startswith("-"):
        raise proc.usage_error(f"unknown option {args[0]} (see --help)")
    if len(args) < 3:
        raise proc.usage_error(f"usage: {prog} {usage}")
    return args[0], args[1], " ".join(args[2:])


def run_board(prog, args):
    if args[:1] in (["-h"], ["--help"]):
        return _help(_RUN_HELP)
    if args[:1] == ["--kernel"]:
        return boot_board(prog, args[1:])
    if args[:1] in (["--with"], ["--dump-dtb"]):
        raise proc.usage_error(f"{args[0]} needs --kernel before it")
    board, image, command = _operands(prog, args, _RUN_USAGE)
    tree.need()
    with proc.workdir("efuse-board") as work:
        blob = checks.check_board(board, image, work)
        build = builds.native(TOP, _say(prog))
        builds.put_first_on_path(build)
        if not os.environ.get("EFUSE_GET_HOST_TOOLS"):
            os.environ["EFUSE_GET_HOST_TOOLS"] = os.path.join(build, "host")
        dev = os.path.join(work, "device")
        with open(device.make(dev), "wb") as f:
            f.write(blob)
        device.fill(dev, image, builds.need_host_tool(TOP, "dtb-to-sysfs"))
        with proc.terminal_kept():
            return namespace.run(dev, ["sh", "-c", command], builds.need_host_tool(TOP, "sysfs-copy"))


def boot_board(prog, args):
    extra, dump = [], None
    while args:
        a = args[0]
        if a in ("-h", "--help"):
            return _help(_BOOT_HELP)
        if a == "--check":
            return _check(prog)
        if a == "--kernels":
            _need_board_commands()
            for line in kernel.offered_series(kernel.cache_dir(), _say(prog)):
                print(line)
            return 0
        if a in ("--with", "--dump-dtb"):
            if len(args) < 2:
                raise proc.usage_error(f"{a} needs a FILE")
            if a == "--with":
                if not os.path.isfile(args[1]):
                    raise proc.Fatal(f"no such file: {args[1]}")
                extra.append(args[1])
            else:
                dump = args[1]
            args = args[2:]
            continue
        break
    board, image, command = _operands(prog, args, _BOOT_USAGE)
    _need_board_commands()
    with proc.workdir("efuse-boot") as work:
        blob = checks.check_board(board, image, work)
        efuse_get = builds.arm64_efuse_get(TOP, _say(prog))
        relay = builds.arm64_relay(TOP, efuse_get, _say(prog))
        kdir = kernel.prepare(_say(prog))
        with open(os.path.join(kdir, "driver")) as f:
            driver = f.read().strip()
        dtb = os.path.join(work, "boot.dtb")
        with open(dtb, "wb") as f:
            f.write(tree.boot_tree(qemu.virt_tree(work), tree.load(blob), driver, os.path.getsize(image)))
        terminal = None
        if os.isatty(0):
            size = os.get_terminal_size(0)
            terminal = f"{size.lines} {size.columns}\n{' '.join(map(str, qemu.terminal_fds()))}\n"
        initrd = os.path.join(work, "initrd.gz")
        with open(initrd, "wb") as f:
            f.write(initramfs.board(kdir, efuse_get, relay, extra, command, terminal, os.environ.get("TERM"),
                                    os.path.join(TOP, "tools/board-init")))
        return qemu.run(kdir, work, initrd, dtb, os.path.abspath(image), terminal is not None,
                        os.path.abspath(dump) if dump else None)


def _check(prog):
    _need_board_commands()
    kdir = kernel.prepare(_say(prog))

    def read(name):
        with open(os.path.join(kdir, name)) as f:
            return f.read().strip()

    cache = kernel.cache_dir()
    size = proc.output(["du", "-sh", cache]) or "?"
    print(f"kernel: {os.path.basename(kdir)} {read('version')} (uname -r {read('release')})")
    print(f"nvmem driver: {read('driver')}")
    print(f"cache: {cache}, {size.split()[0]}")
    return 0


def lay_out_board(prog, args):
    if args[:1] in (["-h"], ["--help"]):
        return _help(_LAY_OUT_HELP)
    if len(args) != 3:
        raise proc.usage_error(_LAY_OUT_USAGE)
    board, image, dev = args
    dtb_to_sysfs = builds.need_host_tool(TOP, "dtb-to-sysfs")
    if not os.path.isfile(board):
        raise proc.Fatal(f"no such board: {board}")
    if not os.path.isfile(image):
        raise proc.Fatal(f"no such image: {image}")
    dtb = device.make(dev)
    blob = checks.compile_board(board, dev)
    with open(dtb, "wb") as f:
        f.write(blob)
    device.fill(dev, image, dtb_to_sysfs)
    return 0


def run_on_device(prog, args):
    if args[:1] in (["-h"], ["--help"]):
        return _help(_DEVICE_HELP)
    if len(args) < 2:
        raise proc.Fatal(_DEVICE_USAGE, 125)
    if not os.path.isdir(args[0]):
        raise proc.Fatal(f"not a directory: {args[0]}", 125)
    # As in run-board, the build's efuse-get comes first; it is made when
    # there is none, unless EFUSE_GET_HOST_TOOLS names the host tools.
    if os.environ.get("EFUSE_GET_HOST_TOOLS"):
        build = builds.find_native(TOP)
    else:
        build = builds.native(TOP, _say(prog))
    if build:
        builds.put_first_on_path(build)
    tools = builds.host_tools(TOP)
    copy = os.path.join(tools, "sysfs-copy") if tools else None
    if not copy or not shutil.which(copy):
        raise proc.Fatal("no sysfs-copy: build it (tools/run-board does) or set EFUSE_GET_HOST_TOOLS", 125)
    return namespace.run(args[0], args[1:], copy)


def main(prog, command):
    proc.main(prog, lambda: command(prog, sys.argv[1:]))

