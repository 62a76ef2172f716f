# SPDX-License-Identifier: MIT
"""The command lines of the board tools, each a main() for proc.main:
run-board (the PC view), boot-board (the kernel view), lay-out-board and
run-on-device (the PC view's two halves).

Each command line is read by a parse_* function of its own, which acts on
nothing: it returns what the words ask for (an Asked), or raises a usage
error, one line and status 2. The bodies further down do the work."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
import typing

from . import builds, cells, checks, device, files, namespace, proc, terminal, tree, workdirs

# The kernel view's modules (kernel, qemu, initramfs, and what they
# import) are imported where they are used, so that a PC-view run, which
# never boots, does not load them.

TOP = builds.TOP
_RUN_USAGE = "run-board [--kernel [--verbose] [--with FILE]... [--dump-dtb FILE]] BOARD IMAGE COMMAND..."
_KERNEL_USAGE = "run-board --kernel [--verbose] [--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND..."
_BOOT_USAGE = "boot-board [--verbose] [--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND... | --check | --kernels"
_LAY_OUT_USAGE = "lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE"
_DEVICE_USAGE = "run-on-device DEVICE COMMAND [ARG...]"

_CHECKS = """Both views check BOARD and IMAGE first, alike, before they run anything;
doc/board-tools.md says what they check."""

_RUN_HELP = f"""usage: {_RUN_USAGE}

Lays out BOARD (.dts or .dtb) with IMAGE as its eFuse memory at the kernel's
paths in a private mount namespace, and runs COMMAND there with sh -c, with
the built efuse-get first on PATH. The status is COMMAND's.

COMMAND has the terminal as any command in it would: Ctrl-C is its own to
take. SIGTERM, SIGHUP or SIGKILL to run-board ends it and all it started.

  --kernel         boot BOARD on an arm64 kernel under qemu instead
                   (tools/boot-board --help tells its options)

{_CHECKS}
"""

_BOOT_HELP = f"""usage: {_BOOT_USAGE}

Boots BOARD (.dts or .dtb) with IMAGE as its eFuse memory on an arm64
kernel under qemu-system-aarch64, Debian's or your own, and runs COMMAND
there with sh -c, with efuse-get and busybox on PATH. The status is
COMMAND's.

When standard input is a terminal, COMMAND gets a terminal on the board
with the same size and TERM. Every key goes to the board: Ctrl-C
interrupts the board's foreground job, and 'sh -i' is a shell on the board
(exit N ends it with status N). Otherwise COMMAND reads standard input up
to its end. Its standard output and error come back as they are written,
each on its own stream unless they are the terminal.

  --verbose        boot without quiet, and show the kernel's console and
                   qemu's messages on standard error as they come
  --with FILE      put FILE on the guest's PATH too
  --dump-dtb FILE  write the tree the kernel is given
  --check          fetch what is missing, then say which kernel, driver, rules
                   and cache
  --kernels        the newest kernel of each series the apt sources offer

EFUSE_GET_KERNEL chooses the kernel: a series such as 6.12 or a package of
the apt sources, or a path (anything with a /) to your own kernel's .deb,
installed root, build tree or image. EFUSE_GET_CACHE says where kernels
are kept; EFUSE_GET names the arm64 efuse-get.

{_CHECKS}
"""

_LAY_OUT_HELP = f"""usage: {_LAY_OUT_USAGE}

Makes DEVICE, for run-on-device, from a board's tree and eFuse image:
DEVICE/board.dtb (the blob), DEVICE/base (the tree as the kernel shows it),
DEVICE/nvmem (the image). DEVICE must be new, empty, or a lay-out of
lay-out-board's, which it replaces.
"""

_DEVICE_HELP = f"""usage: {_DEVICE_USAGE}

Runs COMMAND with DEVICE (from lay-out-board) at the kernel's own paths in
a private mount namespace: DEVICE/base as /sys/firmware/devicetree/base,
DEVICE/nvmem as /sys/devices/platform/efuse/efuse0/nvmem, with the build's
efuse-get first on PATH. The status is COMMAND's; 125 means the namespace
or the device could not be made.
"""


class Asked(typing.NamedTuple):
    """What a command line asks for. ACTION is "help", "run" (the PC view),
    "boot" (the kernel view), "check", "kernels", "lay-out" or "device"."""
    action: str
    board: str = ""
    image: str = ""
    command: str = ""  # COMMAND's words joined by spaces, as ssh does
    argv: typing.Sequence[str] = ()  # run-on-device's COMMAND [ARG...], as given
    device: str = ""
    extra: typing.Sequence[str] = ()  # --with
    dump: str | None = None  # --dump-dtb
    verbose: bool = False  # --verbose


class _Parser(argparse.ArgumentParser):
    """An argparse parser that reports an error in one line of the tool's
    own, with status 2."""

    _PLAIN = ((re.compile(r"^unrecognized arguments: (.*)"), r"unknown option \1"),
              (re.compile(r"^argument ([^:]*): expected one argument$"), r"\1 needs a FILE"),
              (re.compile(r"^argument ([^:/]*)(?:/[^:]*)?: ignored explicit argument (.*)"), r"\1 takes no value"))

    def __init__(self, prog: str) -> None:
        super().__init__(prog=prog, add_help=False, allow_abbrev=False)
        self.add_argument("-h", "--help", action="store_true")
        self.add_argument("words", nargs=argparse.REMAINDER)

    def error(self, message: str) -> typing.NoReturn:
        for pattern, plain in self._PLAIN:
            message = pattern.sub(plain, message)
        raise proc.usage_error(f"{message} (see --help)")

    def options(self) -> set[str]:
        return {s for a in self._actions for s in a.option_strings}


def _operands(parser: _Parser, words: list[str], count: int, usage: str, before: str,
              more: bool = True) -> tuple[list[str], list[str]]:
    """Splits WORDS into the first COUNT operands and the rest. WORDS are
    the words after the tool's options (argparse's remainder). The rest
    must hold at least one word when MORE is true, and none otherwise.

    A leading "--" ends the options. Without it, an operand that starts
    with "-" is an option, and it is misplaced when it is one of the tool's
    own. The same holds for the first word of the rest. BEFORE names what
    the options must come before, for that error message."""
    ended = words[:1] == ["--"]
    if ended:
        words = words[1:]
    options = parser.options()
    for i, w in enumerate(words[:count + 1]):
        name = w.split("=", 1)[0]
        if name in options and (i == count or not ended):
            raise proc.usage_error(f"{name} must come before {before} (see --help)")
        if w.startswith("-") and i < count and not ended:
            raise proc.usage_error(f"unknown option {w} (see --help)")
    if len(words) < count + more or (not more and len(words) > count):
        raise proc.usage_error(f"usage: {usage}")
    return words[:count], words[count:]


def _shell_command(words: list[str]) -> str:
    """Returns COMMAND for sh -c: its words joined by spaces, as ssh joins
    them. A first word that starts with "-" would be taken as one of sh's
    own options."""
    if words[0].startswith("-"):
        raise proc.usage_error(f"COMMAND starts with {words[0]}, which sh -c would take as an option of its own")
    return " ".join(words)


def parse_run_board(args: list[str]) -> Asked:
    p = _Parser("run-board")
    p.add_argument("--kernel", action="store_true")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--with", action="append", default=[], dest="extra")
    p.add_argument("--dump-dtb", dest="dump")
    a = p.parse_args(args)
    if a.help:
        return Asked("help")
    if not a.kernel:
        for option, given in (("--verbose", a.verbose), ("--with", a.extra), ("--dump-dtb", a.dump)):
            if given:
                raise proc.usage_error(f"{option} needs --kernel (see --help)")
    (board, image), rest = _operands(p, a.words, 2, _KERNEL_USAGE if a.kernel else _RUN_USAGE,
                                     "BOARD and IMAGE")
    return Asked("boot" if a.kernel else "run", board, image, _shell_command(rest), extra=tuple(a.extra), dump=a.dump,
                 verbose=a.verbose)


def parse_boot_board(args: list[str]) -> Asked:
    p = _Parser("boot-board")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--with", action="append", default=[], dest="extra")
    p.add_argument("--dump-dtb", dest="dump")
    p.add_argument("--check", action="store_true")
    p.add_argument("--kernels", action="store_true")
    a = p.parse_args(args)
    if a.help:
        return Asked("help")
    for option, given in (("--check", a.check), ("--kernels", a.kernels)):
        if given:
            if a.words or a.extra or a.dump or a.verbose or (a.check and a.kernels):
                raise proc.usage_error(f"{option} takes nothing else (see --help)")
            return Asked(option[2:])
    (board, image), rest = _operands(p, a.words, 2, _BOOT_USAGE, "BOARD and IMAGE")
    return Asked("boot", board, image, _shell_command(rest), extra=tuple(a.extra), dump=a.dump, verbose=a.verbose)


def parse_lay_out_board(args: list[str]) -> Asked:
    p = _Parser("lay-out-board")
    a = p.parse_args(args)
    if a.help:
        return Asked("help")
    (board, image, dev), _ = _operands(p, a.words, 3, _LAY_OUT_USAGE, "BOARD", more=False)
    return Asked("lay-out", board, image, device=dev)


def parse_run_on_device(args: list[str]) -> Asked:
    p = _Parser("run-on-device")
    a = p.parse_args(args)
    if a.help:
        return Asked("help")
    (dev,), argv = _operands(p, a.words, 1, _DEVICE_USAGE, "DEVICE")
    return Asked("device", device=dev, argv=tuple(argv))


def _kernel_cells(prog: str, fdt: tree.Fdt, series: cells.Series | None | typing.Callable[[], cells.Series | None],
                  image: bytes) -> cells.Board:
    """Says what the kernel of SERIES (a series, or a function that finds
    one) makes of the board's fields, as both views do before the command
    runs, and returns it. A series without rules of its own takes
    another's, and says so once."""

    def rules(found: cells.Series | None) -> cells.Series | None:
        taken, note = cells.rules_of(found)
        if note:
            proc.say(prog, note)
        return taken

    if callable(series):
        find = series
        board = cells.board_cells(fdt, lambda: rules(find()), len(image))
    else:
        board = cells.board_cells(fdt, rules(series), len(image))
    for line in board.lines():
        proc.say(prog, line)
    return board


def _say(prog: str) -> typing.Callable[[str], None]:
    return lambda text: proc.say(prog, text)


def _help(text: str) -> int:
    sys.stdout.write(text)
    return 0


def _need_board_commands() -> None:
    proc.need("qemu-system-aarch64", "dtc", "apt-get", "apt-cache", "dpkg-deb")
    tree.need()


def run_board(prog: str, args: list[str]) -> int:
    asked = parse_run_board(args)
    if asked.action == "help":
        return _help(_RUN_HELP)
    if asked.action == "boot":
        return _boot(prog, asked)
    tree.need()
    with workdirs.workdir("efuse-board") as work:
        dev = os.path.join(work, "device")
        board = checks.check_board(asked.board, asked.image, device.make(dev),
                                   lambda: builds.dtb_to_sysfs(TOP, _say(prog)), base=os.path.join(dev, "base"))
        build = builds.native(TOP, _say(prog))
        builds.put_first_on_path(build)
        if not os.environ.get("EFUSE_GET_HOST_TOOLS"):
            os.environ["EFUSE_GET_HOST_TOOLS"] = os.path.join(build, "host")
        device.fill(dev, board.image, _kernel_cells(prog, board.fdt, _pc_series(), board.image).nvmem)
        with terminal.terminal_kept():
            return namespace.run(dev, ["sh", "-c", asked.command], builds.need_host_tool(TOP, "sysfs-copy"))


def _pc_series() -> cells.Series | None | typing.Callable[[], cells.Series | None]:
    """Returns what the PC view takes the kernel's rules from: the series of
    the kernel that the kernel view boots. For a kernel given by path, that
    is its series, found at once, so that a wrong path fails at once.
    Otherwise it is a function that finds the series, which may ask apt:
    cells.board_cells calls it only for a board that the series' rules
    treat differently, and only then is the kernel's module loaded."""
    def series() -> cells.Series | None:
        from . import kernel

        return kernel.chosen_series()

    # A kernel given by path is anything with a "/" (ownkernel.is_path).
    return series() if "/" in (os.environ.get("EFUSE_GET_KERNEL") or "") else series


def boot_board(prog: str, args: list[str]) -> int:
    asked = parse_boot_board(args)
    if asked.action == "help":
        return _help(_BOOT_HELP)
    if asked.action == "check":
        return _check(prog)
    if asked.action == "kernels":
        from . import kernel

        _need_board_commands()
        for line in kernel.offered_series(kernel.cache_dir(), _say(prog)):
            print(line)
        return 0
    return _boot(prog, asked)


def _boot(prog: str, asked: Asked) -> int:
    """The kernel view's run, for boot-board and run-board --kernel."""
    from . import initramfs, kernel, qemu

    extra = {os.path.basename(f): checks.read_extra(f) for f in asked.extra}
    _need_board_commands()
    with workdirs.workdir("efuse-boot") as work:
        board = checks.check_board(asked.board, asked.image, os.path.join(work, "board.dtb"),
                                   lambda: builds.dtb_to_sysfs(TOP, _say(prog)))
        efuse_get = builds.arm64_efuse_get(TOP, _say(prog))
        relay = builds.arm64_relay(TOP, efuse_get, _say(prog))
        kdir = kernel.prepare(_say(prog), kernel.own_kernel())
        with open(os.path.join(kdir, "driver")) as f:
            driver = f.read().strip()
        with open(os.path.join(kdir, "release")) as f:
            series = cells.series_of(f.read().strip())
        said = _kernel_cells(prog, board.fdt, series, board.image)
        # qemu gets the image as it was checked, never the user's file.
        image = os.path.join(work, "image")
        files.write_file(image, board.image)
        boot = tree.boot_tree(qemu.virt_tree(work), board.fdt, driver, len(board.image))
        if qemu.given_size(len(boot)) > checks.MAX_BLOB:
            # Such a kernel finds no tree, and never says so on its console.
            raise proc.Fatal(f"{asked.board}: too large for the kernel view: the tree that qemu gives the kernel, "
                             f"with the efuse node's fields twice, would be {qemu.given_size(len(boot))} bytes, "
                             "more than the 2 MiB the arm64 kernel takes")
        dtb = os.path.join(work, "boot.dtb")
        files.write_file(dtb, boot)
        size_and_fds = None
        if os.isatty(0):
            size = os.get_terminal_size(0)
            size_and_fds = f"{size.lines} {size.columns}\n{' '.join(map(str, terminal.terminal_fds()))}\n"
        initrd = os.path.join(work, "initrd")
        files.write_file(initrd, initramfs.board(kdir, efuse_get, relay, extra, asked.command, size_and_fds,
                                                 os.environ.get("TERM"), tree.PROVIDER_DEVICE,
                                                 said.expected(f"/{tree.PROVIDER}"),
                                                 os.path.join(TOP, "tools/board-init")))
        return qemu.run(kdir, work, initrd, dtb, image, size_and_fds is not None,
                        os.path.abspath(asked.dump) if asked.dump else None, asked.verbose)


def _check(prog: str) -> int:
    from . import kernel

    _need_board_commands()
    own = kernel.own_kernel()
    kdir = kernel.prepare(_say(prog), own)

    def read(name: str) -> str:
        with open(os.path.join(kdir, name)) as f:
            return f.read().strip()

    cache = kernel.cache_dir()
    size = proc.output(["du", "-sh", cache]) or "?"
    release = read("release")
    taken, note = cells.rules_of(cells.series_of(release))
    if note:
        proc.say(prog, note)
    name = f"{own.given}, {own.what()}" if own else f"{os.path.basename(kdir)} {read('version')}"
    print(f"kernel: {name} (uname -r {release})")
    print(f"nvmem driver: {read('driver')}")
    print(f"nvmem rules: those of {'.'.join(map(str, taken)) if taken else 'the newest series'}")
    print(f"unpacked: {kdir}")
    print(f"cache: {cache}, {size.split()[0]}")
    return 0


def lay_out_board(prog: str, args: list[str]) -> int:
    asked = parse_lay_out_board(args)
    if asked.action == "help":
        return _help(_LAY_OUT_HELP)
    dtb_to_sysfs = builds.need_host_tool(TOP, "dtb-to-sysfs")
    source = checks.read_board(asked.board)
    image = checks.read_image(asked.image)
    tree.need()
    dtb = device.make(asked.device)
    _, fdt = checks.checked_tree(asked.board, source, dtb, dtb_to_sysfs, base=os.path.join(asked.device, "base"))
    device.fill(asked.device, image, _kernel_cells(prog, fdt, _pc_series(), image).nvmem)
    return 0


def run_on_device(prog: str, args: list[str]) -> int:
    asked = parse_run_on_device(args)
    if asked.action == "help":
        return _help(_DEVICE_HELP)
    if not os.path.isdir(asked.device):
        raise proc.Fatal(f"not a directory: {asked.device}", 125)
    # As in run-board, the build's efuse-get comes first on the PATH. It is
    # built when there is none, unless EFUSE_GET_HOST_TOOLS names the host
    # tools.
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
    return namespace.run(asked.device, asked.argv, copy)


def main(prog: str, command: typing.Callable[[str, list[str]], int]) -> None:
    proc.main(prog, lambda: command(prog, sys.argv[1:]))

