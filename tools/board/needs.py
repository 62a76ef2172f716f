# SPDX-License-Identifier: MIT
"""What the kernel view needs of a kernel, and the modules the board
loads. A kernel's needs are checked from its configuration when it has
one, and from its modules otherwise (needs). plan() checks a kernel and
reads the modules to load, each after the modules it needs."""

from __future__ import annotations

import os
import re
import struct
import typing

from . import cells, ownkernel, proc

# What a long step says it does.
Say = typing.Callable[[str], None]



Config = dict[str, str]


def parse_config(text: str) -> Config:
    """Returns the options that a kernel configuration sets, without their
    CONFIG_ prefix: {"DEVTMPFS": "y", "VIRTIO_MMIO": "m", ...}."""
    return dict(re.findall(r"^CONFIG_(\w+)=(.*)$", text, re.MULTILINE))


class _Need(typing.NamedTuple):
    """Something the board needs of its kernel, and the options that give
    it. Every option must be set. MODULES holds, for each option, the
    module that serves it when it is m; an option without one must be y.
    A need with ONLY_WITH counts only when that option is set."""

    lacks: str
    options: tuple[str, ...]
    modules: tuple[str, ...] = ()
    only_with: str = ""


# What the board needs, as measured: a kernel of tinyconfig with these
# options boots the board, and without any one of them it does not.
# Without an initramfs, ELF or #! programs (board-init is a script), the
# board never reaches its init. board-init mounts /proc, sysfs, devtmpfs,
# tmpfs and devpts. board-relay watches the command with a signalfd. The
# kernel's log must show what the nvmem core refuses. Without SHMEM, tmpfs
# is the kernel's ramfs, which serves too.
_NEEDS = (
    _Need("no initramfs", ("BLK_DEV_INITRD",)),
    _Need("no ELF programs", ("BINFMT_ELF",)),
    _Need("no #! scripts, which board-init is", ("BINFMT_SCRIPT",)),
    _Need("no kernel log", ("PRINTK",)),
    _Need("no /proc", ("PROC_FS",)),
    _Need("no sysfs", ("SYSFS",)),
    _Need("no devtmpfs", ("DEVTMPFS",)),
    _Need("no tmpfs", ("TMPFS",), only_with="SHMEM"),
    _Need("no ptys", ("UNIX98_PTYS",)),
    _Need("no signalfd", ("SIGNALFD",)),
    _Need("no console ports", ("VIRTIO_MMIO", "VIRTIO_CONSOLE"), ("virtio_mmio", "virtio_console")),
    _Need("no nvmem file", ("NVMEM", "NVMEM_SYSFS")),
)


class _Provider(typing.NamedTuple):
    """An nvmem driver that can serve the image."""

    driver: str  # its name in tree.COMPATIBLE
    options: tuple[str, ...]  # its option, then the option's name before 5.16
    module: str
    words_from: tuple[int, int] | None = None  # the first series where it reads whole words


# The drivers that serve the image, in the order they are chosen. Each
# reads the image a byte at a time, so that any range of the nvmem file
# reads exactly. qfprom reads whole words from 6.15 on, and on 6.6, 6.12
# and 6.14 since their stable updates of mid-2025 (Linux commit "nvmem:
# qfprom: switch to 4-byte aligned reads"). So it serves only series
# before 6.6; Debian's 6.1 has it, and not mtk-efuse.
_PROVIDERS = (
    _Provider("mtk-efuse", ("NVMEM_MTK_EFUSE", "MTK_EFUSE"), "nvmem_mtk_efuse"),
    _Provider("qfprom", ("NVMEM_QCOM_QFPROM", "QCOM_QFPROM"), "nvmem_qfprom", (6, 6)),
)


def _options(options: typing.Iterable[str], module: bool) -> str:
    said = [f"CONFIG_{o}" if module else f"CONFIG_{o}=y" for o in options]
    return " and ".join(said) + (" (y or m)" if module else "")


def needs(config: Config | None, builtin: typing.AbstractSet[str], files: typing.Container[str],
          series: tuple[int, int] | None, hint: str = "") -> tuple[str, list[str], list[str]]:
    """Checks a kernel for what the kernel view needs of it. CONFIG is the
    kernel's configuration, or None when it has none. Then only what
    modules can serve is checked: BUILTIN holds the modules built in
    (modules.builtin), and FILES the modules the kernel has as files.
    SERIES is the kernel's series, which decides the nvmem providers.

    Returns the nvmem driver that serves the image, the modules to load
    (without what they need in turn), and one line for each need that is
    missing, which names the options to set. HINT ends the line of a module
    the configuration names but the kernel lacks."""

    def state(options: tuple[str, ...], module: str | None) -> str | None:
        if config is not None:
            values = {config.get(o) for o in options}
            return "y" if "y" in values else "m" if "m" in values else None
        if module is None:
            return "y"  # nothing tells, so the boot will
        return "y" if module in builtin else "m" if module in files else None

    wanted, problems = [], []
    for need in _NEEDS:
        if need.only_with and state((need.only_with,), None) is None:
            continue
        missing, lost = [], []
        for option, module in zip(need.options, need.modules or (None,) * len(need.options)):
            got = state((option,), module)
            if got == "m" and module is not None:
                if module in files:
                    wanted.append(module)
                else:
                    lost.append(f"no module {module}, though CONFIG_{option}=m{hint}")
            elif got != "y":
                missing.append(option)
        problems += lost
        if missing:
            problems.append(f"{need.lacks}: build it with {_options(missing, bool(need.modules))}")

    usable = [p for p in _PROVIDERS if p.words_from is None or (series is not None and series < p.words_from)]
    lost = []
    for p in usable:
        got = state(p.options, p.module)
        if got == "y" or (got == "m" and p.module in files):
            if got == "m":
                wanted.append(p.module)
            return p.driver, wanted, problems
        if got == "m":
            lost.append(f"no module {p.module}, though CONFIG_{p.options[0]}=m{hint}")
    why = "no nvmem provider: build it with " + " or ".join(f"CONFIG_{p.options[0]}" for p in usable) + " (y or m)"
    for p in _PROVIDERS:
        if p not in usable and p.words_from and state(p.options, p.module):
            why += f"; {p.driver} reads whole words from {p.words_from[0]}.{p.words_from[1]} on"
    problems += lost or [why]
    return "", wanted, problems


def _module_name(name: str) -> str:
    # The kernel treats - and _ in a module's name as the same.
    return name.replace("-", "_")


_MODULE_FILE = re.compile(r"(.+)\.ko(?:\.xz|\.gz|\.zst)?")


def builtin_modules(text: str) -> frozenset[str]:
    """Returns the names of the modules that modules.builtin lists, one
    path a line, such as kernel/drivers/virtio/virtio_mmio.ko."""
    return frozenset(_module_name(os.path.basename(line).removesuffix(".ko")) for line in text.split())


def module_files(paths: typing.Iterable[str]) -> dict[str, str]:
    """Returns {module name: path} for the module files among PATHS, which
    may be compressed (.ko.xz, .ko.gz, .ko.zst). The first path of a name
    wins."""
    found: dict[str, str] = {}
    for path in paths:
        m = _MODULE_FILE.fullmatch(os.path.basename(path))
        if m:
            found.setdefault(_module_name(m.group(1)), path)
    return found


def tree_module_paths(tree: str, order: str) -> list[str]:
    """Returns the modules of a build tree, from its modules.order text
    ORDER. Each line names a module's object relative to TREE: the .ko
    itself up to 6.1, its .o from 6.2 on."""
    return [os.path.join(tree, re.sub(r"\.o$", ".ko", line)) for line in order.split()]


def _modules_of(own: ownkernel.Own) -> tuple[frozenset[str], dict[str, str]]:
    """Returns the modules built into OWN and its module files: for a root,
    every module below lib/modules/R; for a tree, those its modules.order
    lists that the build made."""
    if own.modules is None:
        return frozenset(), {}
    builtin = builtin_modules(ownkernel.text(os.path.join(own.modules, "modules.builtin")) or "")
    if own.form == "tree":
        paths = [p for p in tree_module_paths(own.modules, ownkernel.text(os.path.join(own.modules, "modules.order")) or "")
                 if os.path.isfile(p)]
    else:
        paths = sorted(os.path.join(d, n) for d, _, names in os.walk(own.modules) for n in names)
    return builtin, module_files(paths)


class Plan(typing.NamedTuple):
    """What an entry of the cache is made of, as checked."""

    image: str  # the image file
    release: str
    driver: str
    modules: list[tuple[str, bytes]]  # each module to load, decompressed, in the order they load in


def _hint(own: ownkernel.Own) -> str:
    """Returns how to make a module that a build tree or a root lacks."""
    if own.form == "tree":
        return " (make modules)"
    if own.form == "root":
        return f" (make modules_install INSTALL_MOD_PATH={own.path})"
    return ""


def plan(own: ownkernel.Own, say: Say) -> Plan:
    """Checks OWN for what the kernel view needs, and reads the modules to
    load. Says each need that is missing, and raises Fatal after the
    last."""
    builtin, files = _modules_of(own)
    config = parse_config(own.config) if own.config is not None else None
    if config is None and own.modules is None:
        raise ownkernel.fail(own.given, "neither a configuration nor modules to check it by: give its build tree or "
                    "installed root, or build it with CONFIG_IKCONFIG")
    hint = _hint(own)
    driver, wanted, problems = needs(config, builtin, files, cells.series_of(own.release), hint)
    for p in problems[:-1]:
        say(f"{own.given}: {p}")
    if problems:
        raise ownkernel.fail(own.given, problems[-1])
    read: dict[str, bytes] = {}

    def depends_of(m: str) -> list[str] | None:
        if m in builtin and m not in files:
            return None
        if m not in files:
            raise ownkernel.fail(own.given, f"no module {m}, which another module needs{hint}")
        data = ownkernel.decompressed_file(files[m])
        built_for = (_modinfo(data, "vermagic") or "").split(" ")[0]
        if built_for != own.release:
            raise ownkernel.fail(own.given, f"module {m} is built for {built_for or 'no release'}, not {own.release}{hint}")
        read[m] = data
        return _depends(data)

    order = load_order(wanted, depends_of)
    return Plan(own.image, own.release, driver, [(m, read[m]) for m in order])


def load_order(wanted: typing.Iterable[str], depends_of: typing.Callable[[str], list[str] | None]) -> list[str]:
    """Returns WANTED and every module they need, each one after the
    modules it needs, in the order insmod must load them.
    DEPENDS_OF(name) returns the modules a module needs, with names as the
    kernel writes them (with - or _). It returns None for a module built
    into the kernel, which is left out."""
    order: list[str] = []
    visiting: list[str] = []

    def visit(name: str) -> None:
        m = _module_name(name)
        if m in order:
            return
        if m in visiting:
            raise proc.Fatal(f"the kernel's modules need each other in a circle: {' '.join(visiting)} {m}")
        needs = depends_of(m)
        if needs is None:
            return
        visiting.append(m)
        for n in needs:
            visit(n)
        visiting.pop()
        order.append(m)

    for w in wanted:
        visit(w)
    return order


def _modinfo(ko: bytes, key: str) -> str | None:
    """Returns the value of KEY in a module's .modinfo section, or None."""
    try:
        shoff, = struct.unpack_from("<Q", ko, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", ko, 0x3A)

        def section(i: int) -> tuple[int, bytes]:
            name, _type, _flags, _addr, offset, size = struct.unpack_from("<IIQQQQ", ko, shoff + i * shentsize)
            return name, ko[offset:offset + size]

        names = section(shstrndx)[1]
        for i in range(shnum):
            name, data = section(i)
            if names[name:names.index(b"\0", name)] == b".modinfo":
                for entry in data.split(b"\0"):
                    if entry.startswith(key.encode() + b"="):
                        return entry[len(key) + 1:].decode(errors="replace")
    except (struct.error, ValueError):
        raise proc.Fatal("a module that is not a 64-bit ELF object") from None
    return None


def _depends(ko: bytes) -> list[str]:
    """Returns the modules that a module needs, from the depends= line of
    its .modinfo section."""
    return [d for d in (_modinfo(ko, "depends") or "").split(",") if d]
