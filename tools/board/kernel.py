# SPDX-License-Identifier: MIT
"""Finds the kernel that the kernel view boots, and keeps it in a cache.

EFUSE_GET_KERNEL names a kernel of the apt sources (a series or a
package), or gives a kernel of the user's own by path: anything with a
"/" in it. A path is a kernel package (.deb), an installed root, a build
tree, or a kernel image (see describe()).

A kernel of the apt sources is fetched once, through the machine's own
apt sources and settings, with an arm64 state and cache of its own. It is
kept in CACHE/kernels/PACKAGE. A kernel of the user's is copied into
CACHE/kernels/own-KEY, where KEY is a digest of the files it is made from,
so that a rebuilt kernel is a new entry; the user's files are never
changed. Each entry holds the kernel image, busybox, the modules the guest
loads, and the nvmem driver that serves the image.

Before an entry is made, the kernel is checked for what the kernel view
needs of it (needs()), from its configuration when it has one, and from
its modules otherwise. Whatever is missing is said, one line a need, and
nothing boots.

An entry is made in a staging directory and moved into kernels/ only when
it is complete, so kernels/ only ever holds complete entries. Making one
takes CACHE/.lock. The run that holds the lock removes what a killed run
left behind: a staging directory or package lists."""

from __future__ import annotations

import contextlib
import fcntl
import glob
import hashlib
import lzma
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import typing
import zlib

from . import cells, files, proc

# What a long step says it does.
Say = typing.Callable[[str], None]

def cache_dir() -> str:
    base = os.environ.get("EFUSE_GET_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "efuse-get")
    return os.path.join(base, "arm64")


def _apt_env(cache: str) -> dict[str, str]:
    """Returns the environment for apt with a configuration of its own: the
    arm64 architecture, and a state and cache in CACHE/apt. Everything else
    (sources, mirror, proxy, credentials, signing keys) comes from the
    machine, because apt reads the machine's configuration after this
    one."""
    apt = os.path.join(cache, "apt")
    for d in ("state/lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(apt, d), exist_ok=True)
    status = os.path.join(apt, "state/status")
    if not os.path.exists(status):
        open(status, "w").close()
    conf = os.path.join(apt, "apt.conf")
    with open(conf, "w") as f:
        f.write(f'APT::Architecture "arm64";\nAPT::Architectures {{ "arm64"; }};\n'
                f'APT::Sandbox::User "root";\nDir::State "{apt}/state";\n'
                f'Dir::State::status "{status}";\nDir::Cache "{apt}/cache";\n')
    return dict(os.environ, APT_CONFIG=conf)


@contextlib.contextmanager
def _locked(cache: str, say: Say) -> typing.Iterator[None]:
    """Holds CACHE's lock while the block runs. First clears the cache of
    what a run that was killed outright left behind."""
    os.makedirs(cache, exist_ok=True)
    with proc.locked(os.path.join(cache, ".lock"), say, "waiting for another run's fetch"):
        for stale in glob.glob(os.path.join(glob.escape(cache), ".staging.*")):
            proc.remove(stale)
        _drop_lists(cache)
        yield


def _drop_lists(cache: str) -> None:
    # The package lists are large, and a fetch reads them afresh anyway, so
    # they are not kept.
    proc.remove(os.path.join(cache, "apt/state/lists"))


def _version_key(name: str) -> list[int | str]:
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


_SERIES = re.compile(r"linux-image-(\d+\.\d+)[.-].*-arm64")


@contextlib.contextmanager
def _package_lists(cache: str, say: Say) -> typing.Iterator[dict[str, str]]:
    """Reads fresh arm64 package lists, keeps them while the block runs,
    and writes CACHE/offered from them. The caller holds the lock.

    CACHE/offered names the newest generic arm64 kernel of each series, one
    "SERIES PACKAGE" a line, and the kernel that linux-image-arm64 depends
    on, as "default PACKAGE"."""
    env = _apt_env(cache)
    try:
        say("reading the arm64 package lists")
        proc.run(["apt-get", "update", "-q"], "cannot read the arm64 package lists through the machine's apt sources",
                 env=env)
        depends = proc.output(["apt-cache", "depends", "linux-image-arm64"], env=env) or ""
        default = re.search(r"^ *Depends: (linux-image-\S+)$", depends, re.MULTILINE)
        if not default:
            raise proc.Fatal("the apt sources offer no arm64 kernel (linux-image-arm64)")
        newest = {}
        names = (proc.output(["apt-cache", "pkgnames", "linux-image-"], env=env) or "").split()
        for name in sorted(names, key=_version_key):
            m = _SERIES.fullmatch(name)
            if m and not re.search(r"-(rt|cloud)-arm64$", name):
                newest[m.group(1)] = name
        lines = [f"default {default.group(1)}"] + [f"{s} {newest[s]}" for s in sorted(newest, key=_version_key)]
        _write_atomically(os.path.join(cache, "offered"), "".join(f"{line}\n" for line in lines))
        yield env
    finally:
        _drop_lists(cache)


def _write_atomically(path: str, text: str) -> None:
    fd, tmp = tempfile.mkstemp(prefix=".new.", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(tmp, path)
    except BaseException:
        proc.remove(tmp)
        raise


def _offered(cache: str) -> dict[str, str]:
    """Returns {series: package} from CACHE/offered. One of the series is
    "default"."""
    try:
        with open(os.path.join(cache, "offered")) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
    except FileNotFoundError:
        return {}


def offered_series(cache: str, say: Say) -> list[str]:
    """Returns the lines that --kernels prints, from fresh package
    lists."""
    with _locked(cache, say), _package_lists(cache, say):
        pass
    return [f"{s} {p}" for s, p in _offered(cache).items() if s != "default"]


def _resolve(cache: str, wanted: str) -> str | None:
    """Returns the package that WANTED names, or None. WANTED is either a
    package name or a series. A series is looked up in CACHE/offered and
    compared as text, so 6.10 does not match 6.1."""
    if wanted.startswith("linux-image-"):
        return wanted
    return _offered(cache).get(wanted)


# --- Kernels given by path ---------------------------------------------

# How much of a file is read to tell what it is.
_HEAD = 4096

# The most that an image may decompress to. qemu's virt machine gets 1 GiB
# of memory, and a kernel image is a few dozen MiB.
_MAX_IMAGE = 512 << 20

# The names an installed root gives its kernel in boot/: vmlinuz-R as
# Debian's installkernel writes it, vmlinux-R as the kernel's own
# arch/arm64/boot/install.sh names a raw Image, or Image. A name that ends
# in .old is the build before.
_ROOT_IMAGE = re.compile(r"(?:vmlinu[zx]-(.+)|Image)")

# The architectures of images made for another machine, by the ELF or PE
# machine number.
_MACHINES = {3: "x86", 8: "mips", 20: "powerpc", 21: "powerpc", 22: "s390", 40: "32-bit arm", 62: "x86",
             243: "riscv", 258: "loongarch", 0x14C: "x86", 0x8664: "x86", 0x1C0: "32-bit arm",
             0x1C2: "32-bit arm", 0x1C4: "32-bit arm", 0x5064: "riscv", 0x6264: "loongarch"}


def is_path(wanted: str) -> bool:
    """Returns whether EFUSE_GET_KERNEL's value WANTED is a path: whether
    it holds a "/"."""
    return "/" in wanted


class Own(typing.NamedTuple):
    """A kernel of the user's own, as describe() finds it."""

    given: str  # EFUSE_GET_KERNEL, as the user wrote it
    form: str  # "package", "root", "tree" or "image"
    path: str  # the package, the root, the tree or the image, as an absolute path
    image: str  # the image; for a package, empty until it is unpacked
    release: str  # the kernel's uname -r
    config: str | None = None  # the kernel's configuration, as text
    modules: str | None = None  # the root's lib/modules/R, or the build tree
    package: str = ""  # a package's name and version

    def what(self) -> str:
        """Says what the kernel is, for boot-board --check."""
        if self.form == "package":
            return f"the package {self.package}"
        inside = os.path.abspath(self.given) != self.path
        return {"root": "in an installed root" if inside else "an installed root",
                "tree": "in a build tree" if inside else "a build tree", "image": "a kernel image"}[self.form]


def _fail(given: str, text: str) -> proc.Fatal:
    """Returns the failure TEXT of the kernel that GIVEN names."""
    return proc.Fatal(f"{given}: {text}")


def describe(given: str) -> Own:
    """Finds what the path GIVEN holds, cheaply: what kind of kernel it is,
    its image, its release, its configuration and where its modules are.
    It reads no more than a few small files, except for an image whose
    release only the image itself says. Raises Fatal for anything that is
    not an arm64 kernel:

    - a package file, such as Debian's archive or make bindeb-pkg makes;
    - an installed root: boot/vmlinuz-R (or vmlinux-R, or Image), with
      boot/config-R if it has one, and lib/modules/R or usr/lib/modules/R;
    - a build tree after make Image modules: arch/arm64/boot/Image,
      .config, include/config/kernel.release and the modules where the
      build left them;
    - an image: in a root's boot/ or a tree's arch/arm64/boot/, it is that
      root's or tree's; elsewhere, it is alone, and its configuration is
      the one built into it (CONFIG_IKCONFIG), if any."""
    path = os.path.abspath(given)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise proc.Fatal(f"no such kernel: {given}") from None
    except OSError as e:
        raise _fail(given, e.strerror or str(e)) from None
    if stat.S_ISDIR(mode):
        if os.path.isdir(os.path.join(path, "boot")):
            return _describe_root(given, path)
        if any(os.path.exists(os.path.join(path, p)) for p in (".config", "include/config", "arch")):
            return _describe_tree(given, path)
        raise _fail(given, "neither a build tree (arch/arm64/boot/Image) nor an installed root (boot/vmlinuz-R)")
    if not stat.S_ISREG(mode):
        raise _fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")
    if _read(path, 8) == b"!<arch>\n":
        return _describe_package(given, path)
    _check_image(given, path)
    parent, name = os.path.split(path)
    if parent.endswith("/arch/arm64/boot"):
        return _describe_tree(given, parent[:-len("/arch/arm64/boot")], path)
    if os.path.basename(parent) == "boot" and _ROOT_IMAGE.fullmatch(name) and not name.endswith(".old"):
        return _describe_root(given, os.path.dirname(parent), path)
    data = _image_bytes(given, path)
    return Own(given, "image", path, path, _banner(given, data), config=_built_in_config(data))


def _read(path: str, n: int) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def _text(path: str) -> str | None:
    """Returns the text of the file PATH, or None when there is none."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def _describe_package(given: str, path: str) -> Own:
    fields = proc.output(["dpkg-deb", "-f", path, "Package", "Version", "Architecture"])
    found = dict(re.findall(r"^(\w+): (.*)$", fields or "", re.MULTILINE))
    package, arch = found.get("Package", ""), found.get("Architecture", "")
    if not package:
        raise _fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")
    if not package.startswith("linux-image-") or package.endswith("-dbg"):
        raise _fail(given, f"{package} is not a kernel package (linux-image-R)")
    if arch != "arm64":
        raise _fail(given, f"a package for {arch or 'no architecture'}, not arm64")
    # Debian names a kernel's package linux-image-R, and its unsigned
    # image linux-image-R-unsigned; make bindeb-pkg names it linux-image-R.
    release = package.removeprefix("linux-image-").removesuffix("-unsigned")
    if cells.series_of(release) is None:
        # A name that says no version: the package's own boot/vmlinuz-R
        # does.
        listing = proc.output(["dpkg-deb", "-c", path]) or ""
        images = re.findall(r" \./boot/vmlinuz-(\S+)$", listing, re.MULTILINE)
        if len(images) != 1:
            raise _fail(given, f"{package} holds no kernel image (boot/vmlinuz-R)")
        release = images[0]
    return Own(given, "package", path, "", release, package=f"{package} {found.get('Version', '')}".strip())


def _words(names: list[str]) -> str:
    return ", ".join(names[:-1]) + f" and {names[-1]}" if len(names) > 1 else names[0]


def _describe_root(given: str, root: str, image: str | None = None) -> Own:
    boot = os.path.join(root, "boot")
    if image is None:
        names = sorted(n for n in os.listdir(boot) if _ROOT_IMAGE.fullmatch(n) and not n.endswith(".old")
                       and os.path.isfile(os.path.join(boot, n)))
        if not names:
            raise _fail(given, "an installed root without a kernel in boot/ (vmlinuz-R, vmlinux-R or Image)")
        if len(names) > 1:
            count = {2: "two", 3: "three"}.get(len(names), str(len(names)))
            raise _fail(given, f"{count} kernels in boot/: {_words(names)}; choose one, such as "
                        f"EFUSE_GET_KERNEL={os.path.join(given, 'boot', names[-1])}")
        image = os.path.join(boot, names[0])
        _check_image(os.path.join(given, "boot", names[0]), image)
    m = _ROOT_IMAGE.fullmatch(os.path.basename(image))
    release = m.group(1) if m else None
    trees = [os.path.join(root, d, "modules") for d in ("lib", "usr/lib")]
    if release is None:
        # boot/Image: the release is the one of lib/modules, when there is
        # one, or the one the image says.
        found = sorted({n for t in trees if os.path.isdir(t) for n in os.listdir(t)})
        release = found[0] if len(found) == 1 else _banner(given, _image_bytes(given, image))
    modules = next((os.path.join(t, release) for t in trees if os.path.isdir(os.path.join(t, release))), None)
    return Own(given, "root", root, image, release,
               config=_text(os.path.join(boot, f"config-{release}")), modules=modules)


def _config_arch(config: str | None) -> str | None:
    """Returns the architecture that a configuration's first lines name,
    such as "arm64" in "# Linux/arm64 6.1.197 Kernel Configuration"."""
    m = re.search(r"^# Linux/(\S+) \S+ Kernel Configuration$", config or "", re.MULTILINE)
    return m.group(1) if m else None


def _describe_tree(given: str, tree: str, image: str | None = None) -> Own:
    config = _text(os.path.join(tree, ".config"))
    if image is None:
        image = os.path.join(tree, "arch/arm64/boot/Image")
        arch = _config_arch(config)
        if arch and arch != "arm64":
            raise _fail(given, f"a build tree for {arch}, not arm64")
        if not os.path.isfile(image):
            raise _fail(given, "a build tree without arch/arm64/boot/Image: run make Image modules")
        _check_image(os.path.join(given, "arch/arm64/boot/Image"), image)
    release = (_text(os.path.join(tree, "include/config/kernel.release")) or "").strip()
    if not release:
        release = _banner(given, _image_bytes(given, image))
    return Own(given, "tree", tree, image, release, config=config, modules=tree)


def image_kind(head: bytes) -> str:
    """Returns what the first bytes HEAD of an uncompressed file say it
    is: "arm64" for an arm64 Image, the name of another architecture for
    an image of that one, "vmlinux" for an arm64 ELF, "zboot" for an EFI
    zboot image, or "" for anything else."""
    if head[0x38:0x3C] == b"ARMd":
        return "arm64"
    if head[0x38:0x3C] == b"RSC\x05":
        return "riscv"
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        machine = struct.unpack_from("<H" if head[5] == 1 else ">H", head, 18)[0]
        return "vmlinux" if machine == 183 else _MACHINES.get(machine, "another architecture")
    if head[0x202:0x206] == b"HdrS":
        return "x86"
    if len(head) >= 0x28 and struct.unpack_from("<I", head, 0x24)[0] == 0x016F2818:
        return "32-bit arm"
    if head[:2] == b"MZ" and head[4:8] == b"zimg":
        return "zboot"
    if head[:2] == b"MZ" and len(head) >= 0x40:
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if head[pe:pe + 4] == b"PE\0\0" and len(head) >= pe + 6:
            machine = struct.unpack_from("<H", head, pe + 4)[0]
            return _MACHINES.get(machine, "another architecture") if machine != 0xAA64 else ""
    return ""


def _gunzip(data: bytes, limit: int) -> bytes:
    """Returns the gzip stream at the start of DATA, decompressed, up to
    LIMIT bytes."""
    d = zlib.decompressobj(wbits=31)
    try:
        return d.decompress(data, limit)
    except zlib.error:
        return b""


def _zboot_payload(data: bytes) -> tuple[str, bytes]:
    """Returns the compression and the compressed Image of an EFI zboot
    image: its header gives the payload's offset, its size and the name of
    its compression."""
    offset, size = struct.unpack_from("<II", data, 8)
    return data[24:32].rstrip(b"\0").decode(errors="replace"), data[offset:offset + size]


def _check_image(given: str, path: str) -> None:
    """Raises Fatal unless the file PATH, which GIVEN names, is an image
    that boots on arm64. Reads only its first bytes, decompressed when it
    is gzipped."""
    head = _read(path, _HEAD)
    if head[:2] == b"\x1f\x8b":
        head = _gunzip(head, _HEAD) or head
    kind = image_kind(head)
    if kind in ("arm64", "zboot"):
        return
    if kind == "vmlinux":
        raise _fail(given, "an ELF vmlinux, which qemu does not boot: give arch/arm64/boot/Image")
    if kind:
        raise _fail(given, f"a kernel image for {kind}, not arm64")
    raise _fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")


def _image_bytes(given: str, path: str) -> bytes:
    """Returns the arm64 Image in the file PATH, decompressed: a gzipped
    Image (Image.gz), or an EFI zboot image (vmlinuz.efi) of gzip, xz or
    zstd. The caller has checked it with _check_image."""
    data = b"".join(files.pieces(path))
    if data[:2] == b"\x1f\x8b":
        data = _gunzip(data, _MAX_IMAGE + 1)
    elif image_kind(data[:_HEAD]) == "zboot":
        how, payload = _zboot_payload(data)
        if how == "gzip":
            data = _gunzip(payload, _MAX_IMAGE + 1)
        elif how in ("xz", "lzma", "zstd"):
            data = _decompressed(payload, how)
        else:
            raise _fail(given, f"an EFI zboot image of {how}, which the tools cannot decompress")
    if len(data) > _MAX_IMAGE:
        raise _fail(given, f"decompresses to more than {_MAX_IMAGE >> 20} MiB, which no kernel image does")
    if image_kind(data[:_HEAD]) != "arm64":
        raise _fail(given, "does not decompress to an arm64 kernel image")
    return data


def _banner(given: str, image: bytes) -> str:
    """Returns the release that the kernel's banner in IMAGE states."""
    m = re.search(rb"Linux version (\d+\.\d+[^ \0]*) \(", image)
    if not m:
        raise _fail(given, "no \"Linux version\" in the image, so its release is unknown")
    return m.group(1).decode(errors="replace")


def _built_in_config(image: bytes) -> str | None:
    """Returns the configuration built into IMAGE (CONFIG_IKCONFIG), or
    None."""
    at = image.find(b"IKCFG_ST")
    if at < 0:
        return None
    return _gunzip(image[at + 8:], 16 << 20).decode(errors="replace") or None


# --- What the kernel view needs of a kernel -------------------------------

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
    _Need("no initramfs", ("BLK_DEV_INITRD", "RD_GZIP")),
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


def _modules_of(own: Own) -> tuple[frozenset[str], dict[str, str]]:
    """Returns the modules built into OWN and its module files: for a root,
    every module below lib/modules/R; for a tree, those its modules.order
    lists that the build made."""
    if own.modules is None:
        return frozenset(), {}
    builtin = builtin_modules(_text(os.path.join(own.modules, "modules.builtin")) or "")
    if own.form == "tree":
        paths = [p for p in tree_module_paths(own.modules, _text(os.path.join(own.modules, "modules.order")) or "")
                 if os.path.isfile(p)]
    else:
        paths = sorted(os.path.join(d, n) for d, _, names in os.walk(own.modules) for n in names)
    return builtin, module_files(paths)


class _Plan(typing.NamedTuple):
    """What an entry of the cache is made of, as checked."""

    image: str  # the image file
    release: str
    driver: str
    modules: list[tuple[str, bytes]]  # each module to load, decompressed, in the order they load in


def _hint(own: Own) -> str:
    """Returns how to make a module that a build tree or a root lacks."""
    if own.form == "tree":
        return " (make modules)"
    if own.form == "root":
        return f" (make modules_install INSTALL_MOD_PATH={own.path})"
    return ""


def _plan(own: Own, say: Say) -> _Plan:
    """Checks OWN for what the kernel view needs, and reads the modules to
    load. Says each need that is missing, and raises Fatal after the
    last."""
    builtin, files = _modules_of(own)
    config = parse_config(own.config) if own.config is not None else None
    if config is None and own.modules is None:
        raise _fail(own.given, "neither a configuration nor modules to check it by: give its build tree or "
                    "installed root, or build it with CONFIG_IKCONFIG")
    hint = _hint(own)
    driver, wanted, problems = needs(config, builtin, files, cells.series_of(own.release), hint)
    for p in problems[:-1]:
        say(f"{own.given}: {p}")
    if problems:
        raise _fail(own.given, problems[-1])
    read: dict[str, bytes] = {}

    def depends_of(m: str) -> list[str] | None:
        if m in builtin and m not in files:
            return None
        if m not in files:
            raise _fail(own.given, f"no module {m}, which another module needs{hint}")
        data = _decompressed_file(files[m])
        built_for = (_modinfo(data, "vermagic") or "").split(" ")[0]
        if built_for != own.release:
            raise _fail(own.given, f"module {m} is built for {built_for or 'no release'}, not {own.release}{hint}")
        read[m] = data
        return _depends(data)

    order = load_order(wanted, depends_of)
    return _Plan(own.image, own.release, driver, [(m, read[m]) for m in order])


def _digest(path: str, plan: _Plan | None = None, config: str | None = None) -> str:
    """Returns the key of an entry: a digest of the file PATH (a package, or
    PLAN's image), and of PLAN's configuration CONFIG and modules."""
    h = hashlib.sha256()
    for piece in files.pieces(path):
        h.update(piece)
    if plan:
        h.update(b"\0config\0" + (config or "").encode())
        for name, data in plan.modules:
            h.update(f"\0module {name} {len(data)}\0".encode() + data)
    return h.hexdigest()[:32]


def _stage(plan: _Plan, given: str, staging: str) -> None:
    """Writes PLAN's image, modules, driver and release into STAGING."""
    with open(os.path.join(staging, "vmlinuz"), "wb") as f:
        f.write(_image_bytes(given, plan.image))
    os.mkdir(os.path.join(staging, "modules"))
    for name, data in plan.modules:
        with open(os.path.join(staging, "modules", f"{name}.ko"), "wb") as f:
            f.write(data)
    _write(staging, "modules/order", "".join(f"{m}\n" for m, _ in plan.modules))
    _write(staging, "driver", f"{plan.driver}\n")
    _write(staging, "release", f"{plan.release}\n")


def _write(directory: str, name: str, text: str) -> None:
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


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


def _decompressed(data: bytes, how: str) -> bytes:
    """Returns DATA decompressed with HOW: "xz" (or "lzma"), "gz" or
    "zstd"; other data as it is."""
    try:
        if how in ("xz", "lzma"):
            return lzma.decompress(data)
        if how in ("gz", "gzip"):
            return _gunzip(data, _MAX_IMAGE + 1)
    except lzma.LZMAError:
        return b""
    if how in ("zst", "zstd"):
        p = proc.start(["zstd", "-qdc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        out = p.communicate(data)[0]
        return out if p.returncode == 0 else b""
    return data


def _decompressed_file(path: str) -> bytes:
    """Returns the module file PATH, decompressed as its name says."""
    data = b"".join(files.pieces(path))
    how = path.rsplit(".", 1)[-1]
    out = _decompressed(data, how) if how in ("xz", "gz", "zst") else data
    if not out:
        raise proc.Fatal(f"cannot decompress {path}")
    return out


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


# --- The cache ----------------------------------------------------------------

def chosen_series() -> tuple[int, int] | None:
    """Returns the series of the kernel that the kernel view boots, such as
    (6, 12), without a fetch. The PC view uses it to apply that kernel's
    rules. The series comes from the first of these that gives one:

    - the kernel that EFUSE_GET_KERNEL names, or the release of the kernel
      it gives by path;
    - the default kernel that the cache noted when it last read the
      package lists;
    - the default kernel of this machine's own architecture, which is of
      the same series in one release.

    Returns None when none of them gives a series."""
    wanted = os.environ.get("EFUSE_GET_KERNEL")
    if wanted and is_path(wanted):
        return cells.series_of(describe(wanted).release)
    if wanted:
        return cells.series_of(wanted)
    default = _offered(cache_dir()).get("default")
    if default:
        return cells.series_of(default)
    arch = (proc.output(["dpkg", "--print-architecture"]) or "").strip()
    depends = proc.output(["apt-cache", "depends", f"linux-image-{arch}"]) if arch else None
    found = re.search(r"^ *Depends: (linux-image-\S+)$", depends or "", re.MULTILINE)
    return cells.series_of(found.group(1)) if found else None


def pc_series() -> tuple[int, int] | None | typing.Callable[[], tuple[int, int] | None]:
    """Returns what the PC view takes its nvmem rules from. For a kernel
    given by path, that is its series, found at once, so that a wrong path
    fails at once. Otherwise it is chosen_series itself, which may ask apt:
    cells.board_refusal calls it only for a board that the series' rules
    treat differently."""
    return chosen_series() if is_path(os.environ.get("EFUSE_GET_KERNEL") or "") else chosen_series


def own_kernel() -> Own | None:
    """Returns the kernel that EFUSE_GET_KERNEL gives by path, or None."""
    wanted = os.environ.get("EFUSE_GET_KERNEL") or ""
    return describe(wanted) if is_path(wanted) else None


# The layout of an entry in the cache. An entry with another layout is
# made again. The versions:
#   2: modules/order lists each module after the modules it needs.
#   3: mtk-efuse serves the image where the kernel has it.
_LAYOUT = "3"


def _complete(entry: str | None) -> bool:
    if not entry:
        return False
    with contextlib.suppress(OSError), open(os.path.join(entry, "layout")) as f:
        return f.read().strip() == _LAYOUT
    return False


def prepare(say: Say) -> str:
    """Returns the directory of the chosen kernel's entry: EFUSE_GET_KERNEL
    when it is set, otherwise the default. Makes the entry first if it is
    not in the cache: it fetches a kernel of the apt sources, and checks
    and copies one given by path."""
    cache = cache_dir()
    wanted = os.environ.get("EFUSE_GET_KERNEL") or "default"
    if is_path(wanted):
        return _prepare_own(cache, describe(wanted), say)

    def entry() -> str | None:
        package = _resolve(cache, wanted)
        return os.path.join(cache, "kernels", package) if package else None

    if not _complete(entry()):
        with _locked(cache, say):
            # Another run may have fetched it while this one waited.
            if not _complete(entry()):
                with _package_lists(cache, say) as env:
                    package = _resolve(cache, wanted)
                    if not package or not _offers(env, package):
                        shown = os.environ.get("EFUSE_GET_KERNEL", "")
                        path = f"; a path holds a /, as in ./{shown}" if shown and os.path.exists(shown) else ""
                        raise proc.Fatal(f"the apt sources offer no kernel {shown} (boot-board --kernels lists them)"
                                         f"{path}")
                    if not _complete(entry()):
                        _fetch(cache, package, env, say)
    return typing.cast(str, entry())


def _offers(env: dict[str, str], package: str) -> bool:
    """Returns whether the package lists hold PACKAGE for arm64."""
    return "Package: " in (proc.output(["apt-cache", "show", "--no-all-versions", package], env=env) or "")


def _make_entry(cache: str, name: str, make: Say) -> str:
    """Makes the entry CACHE/NAME: MAKE(STAGING) fills a staging directory,
    which is moved into place only once it is complete, and removed on
    every other way out. The caller holds the lock."""
    staging = tempfile.mkdtemp(prefix=".staging.", dir=cache)
    dest = os.path.join(cache, name)
    try:
        make(staging)
        _write(staging, "layout", f"{_LAYOUT}\n")
        os.chmod(staging, 0o755)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with proc.stops_held():
            shutil.rmtree(dest, ignore_errors=True)
            os.rename(staging, dest)
    except BaseException:
        proc.remove(staging)
        raise
    return dest


def _fetch(cache: str, package: str, env: dict[str, str], say: Say) -> None:
    """Fetches PACKAGE and busybox and unpacks them into
    CACHE/kernels/PACKAGE."""

    def make(staging: str) -> None:
        info = proc.output(["apt-cache", "show", package], env=env) or ""
        size = re.search(r"^Size: (\d+)$", info, re.MULTILINE)
        version = re.search(r"^Version: (\S+)$", info, re.MULTILINE)
        say(f"fetching {package} ({f'{int(size.group(1)) // 1000000} MB ' if size else ''}and busybox), once")
        proc.run(["apt-get", "download", "-q", package, "busybox-static"],
                 f"cannot fetch {package} and busybox-static through the machine's apt sources", env=env, cwd=staging)
        root = _unpack(staging)
        _copy_busybox(root, staging)
        own = _unpacked(package, root)
        _stage(_plan(own, say), package, staging)
        _write(staging, "version", f"{version.group(1) if version else ''}\n")
        shutil.rmtree(root)

    _make_entry(cache, os.path.join("kernels", package), make)


def _unpack(staging: str, debs: list[str] | None = None) -> str:
    """Unpacks DEBS (by default, every .deb in STAGING) into STAGING/root,
    removes the .debs in STAGING, and returns the root."""
    root = os.path.join(staging, "root")
    found = glob.glob(os.path.join(glob.escape(staging), "*.deb"))
    for deb in debs or found:
        proc.run(["dpkg-deb", "-x", deb, root], f"cannot unpack {os.path.basename(deb)}")
    for deb in found:
        os.unlink(deb)
    return root


def _unpacked(given: str, root: str) -> Own:
    """Returns the kernel in ROOT, a kernel package unpacked, which GIVEN
    names."""
    if not glob.glob(os.path.join(glob.escape(root), "boot", "vmlinuz-*")):
        raise _fail(given, "holds no kernel image (boot/vmlinuz-R)")
    return _describe_root(given, root)._replace(form="package")


def _copy_busybox(root: str, staging: str) -> None:
    """Copies busybox from busybox-static, unpacked in ROOT, into
    STAGING."""
    busybox = next((p for p in (os.path.join(root, "usr/bin/busybox"), os.path.join(root, "bin/busybox"))
                    if os.path.isfile(p)), None)
    if not busybox:
        raise proc.Fatal("busybox-static holds no busybox")
    shutil.copy(busybox, os.path.join(staging, "busybox"))


def _busybox(cache: str, say: Say) -> str:
    """Returns the busybox that the entries of the user's own kernels take:
    CACHE/busybox/busybox, fetched once from busybox-static. The caller
    holds the lock."""
    keep = os.path.join(cache, "busybox")
    if not _complete(keep):
        def make(staging: str) -> None:
            with _package_lists(cache, say) as env:
                say("fetching busybox-static, once")
                proc.run(["apt-get", "download", "-q", "busybox-static"],
                         "cannot fetch busybox-static through the machine's apt sources", env=env, cwd=staging)
            root = _unpack(staging)
            _copy_busybox(root, staging)
            shutil.rmtree(root)

        _make_entry(cache, "busybox", make)
    return os.path.join(keep, "busybox")


def _prepare_own(cache: str, own: Own, say: Say) -> str:
    """Returns the entry of the user's own kernel OWN, made first if it is
    not in the cache. Its name is a digest of what it is made from: the
    package file, or the image, configuration and modules. A kernel that
    is rebuilt therefore gets an entry of its own. The entry made earlier
    from the same tree, root, image or package then goes, unless a live
    run uses it."""
    if own.form == "package":
        plan, key = None, _digest(own.path)
        source = f"package {own.package.split()[0]}"
    else:
        plan = _plan(own, say)
        key, source = _digest(plan.image, plan, own.config), f"path {own.path}"
    entry = os.path.join(cache, "kernels", f"own-{key}")
    if _use(entry):
        return entry

    def make(staging: str) -> None:
        checked = plan
        if checked is None:
            say(f"unpacking {own.given}, once")
            root = _unpack(staging, [own.path])
            checked = _plan(_unpacked(own.given, root), say)
        _stage(checked, own.given, staging)
        proc.remove(os.path.join(staging, "root"))
        shutil.copy(_busybox(cache, say), os.path.join(staging, "busybox"))
        _write(staging, "version", f"{own.package.split(' ', 1)[1] if ' ' in own.package else ''}\n")
        _write(staging, "source", f"{source}\n")
        _write(staging, ".in-use", "")

    with _locked(cache, say):
        if not _use(entry):
            _make_entry(cache, os.path.relpath(entry, cache), make)
            _prune(cache, entry, source)
            if not _use(entry):
                raise proc.Fatal(f"{entry} is not complete")
    return entry


def _use(entry: str) -> bool:
    """Returns whether the entry ENTRY is complete. If it is, marks it in
    use until the tool exits: a shared lock on ENTRY/.in-use, which keeps
    _prune from removing it. The lock's descriptor is closed only when the
    tool exits."""
    try:
        fd = os.open(os.path.join(entry, ".in-use"), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    fcntl.flock(fd, fcntl.LOCK_SH)
    if _complete(entry):
        return True
    os.close(fd)
    return False


def _prune(cache: str, keep: str, source: str) -> None:
    """Removes every entry but KEEP that was made from SOURCE, except those
    a live run uses. The caller holds the lock."""
    for entry in glob.glob(os.path.join(glob.escape(cache), "kernels", "own-*")):
        if entry == keep or (_text(os.path.join(entry, "source")) or "").strip() != source:
            continue
        try:
            fd = os.open(os.path.join(entry, ".in-use"), os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            proc.remove(entry)
        except BlockingIOError:
            pass  # a live run's
        finally:
            os.close(fd)
