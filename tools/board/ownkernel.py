# SPDX-License-Identifier: MIT
"""A kernel of the user's own, given by path in EFUSE_GET_KERNEL: what the
path holds (describe), and the kernel's files read as they are, compressed
or not. A path is anything with a "/" in it: a kernel package (.deb), an
installed root, a build tree, or a kernel image. Nothing here writes to
the user's files."""

from __future__ import annotations

import glob
import lzma
import os
import re
import stat
import struct
import typing
import zlib

from . import cells, files, proc



# How much of a file is read to tell what it is.
_HEAD = 4096

# The most that an image may decompress to. qemu's virt machine gets 1 GiB
# of memory, and a kernel image is a few dozen MiB.
MAX_IMAGE = 512 << 20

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


def fail(given: str, text: str) -> proc.Fatal:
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
        raise fail(given, e.strerror or str(e)) from None
    if stat.S_ISDIR(mode):
        if os.path.isdir(os.path.join(path, "boot")):
            return describe_root(given, path)
        if any(os.path.exists(os.path.join(path, p)) for p in (".config", "include/config", "arch")):
            return _describe_tree(given, path)
        raise fail(given, "neither a build tree (arch/arm64/boot/Image) nor an installed root (boot/vmlinuz-R)")
    if not stat.S_ISREG(mode):
        raise fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")
    if _read(path, 8) == b"!<arch>\n":
        return _describe_package(given, path)
    _check_image(given, path)
    parent, name = os.path.split(path)
    if parent.endswith("/arch/arm64/boot"):
        return _describe_tree(given, parent[:-len("/arch/arm64/boot")], path)
    if os.path.basename(parent) == "boot" and _ROOT_IMAGE.fullmatch(name) and not name.endswith(".old"):
        return describe_root(given, os.path.dirname(parent), path)
    data = image_bytes(given, path)
    return Own(given, "image", path, path, _banner(given, data), config=_built_in_config(data))


def _read(path: str, n: int) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def text(path: str) -> str | None:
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
        raise fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")
    if not package.startswith("linux-image-") or package.endswith("-dbg"):
        raise fail(given, f"{package} is not a kernel package (linux-image-R)")
    if arch != "arm64":
        raise fail(given, f"a package for {arch or 'no architecture'}, not arm64")
    # Debian names a kernel's package linux-image-R, and its unsigned
    # image linux-image-R-unsigned; make bindeb-pkg names it linux-image-R.
    release = package.removeprefix("linux-image-").removesuffix("-unsigned")
    if cells.series_of(release) is None:
        # A name that says no version: the package's own boot/vmlinuz-R
        # does.
        listing = proc.output(["dpkg-deb", "-c", path]) or ""
        images = re.findall(r" \./boot/vmlinuz-(\S+)$", listing, re.MULTILINE)
        if len(images) != 1:
            raise fail(given, f"{package} holds no kernel image (boot/vmlinuz-R)")
        release = images[0]
    return Own(given, "package", path, "", release, package=f"{package} {found.get('Version', '')}".strip())


def _words(names: list[str]) -> str:
    return ", ".join(names[:-1]) + f" and {names[-1]}" if len(names) > 1 else names[0]


def describe_root(given: str, root: str, image: str | None = None) -> Own:
    boot = os.path.join(root, "boot")
    if image is None:
        names = sorted(n for n in os.listdir(boot) if _ROOT_IMAGE.fullmatch(n) and not n.endswith(".old")
                       and os.path.isfile(os.path.join(boot, n)))
        if not names:
            raise fail(given, "an installed root without a kernel in boot/ (vmlinuz-R, vmlinux-R or Image)")
        if len(names) > 1:
            count = {2: "two", 3: "three"}.get(len(names), str(len(names)))
            raise fail(given, f"{count} kernels in boot/: {_words(names)}; choose one, such as "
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
        release = found[0] if len(found) == 1 else _banner(given, image_bytes(given, image))
    modules = next((os.path.join(t, release) for t in trees if os.path.isdir(os.path.join(t, release))), None)
    return Own(given, "root", root, image, release,
               config=text(os.path.join(boot, f"config-{release}")), modules=modules)


def _config_arch(config: str | None) -> str | None:
    """Returns the architecture that a configuration's first lines name,
    such as "arm64" in "# Linux/arm64 6.1.197 Kernel Configuration"."""
    m = re.search(r"^# Linux/(\S+) \S+ Kernel Configuration$", config or "", re.MULTILINE)
    return m.group(1) if m else None


def _describe_tree(given: str, tree: str, image: str | None = None) -> Own:
    config = text(os.path.join(tree, ".config"))
    if image is None:
        image = os.path.join(tree, "arch/arm64/boot/Image")
        arch = _config_arch(config)
        if arch and arch != "arm64":
            raise fail(given, f"a build tree for {arch}, not arm64")
        if not os.path.isfile(image):
            raise fail(given, "a build tree without arch/arm64/boot/Image: run make Image modules")
        _check_image(os.path.join(given, "arch/arm64/boot/Image"), image)
    release = (text(os.path.join(tree, "include/config/kernel.release")) or "").strip()
    if not release:
        release = _banner(given, image_bytes(given, image))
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


def gunzip(data: bytes, limit: int) -> bytes:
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
        head = gunzip(head, _HEAD) or head
    kind = image_kind(head)
    if kind in ("arm64", "zboot"):
        return
    if kind == "vmlinux":
        raise fail(given, "an ELF vmlinux, which qemu does not boot: give arch/arm64/boot/Image")
    if kind:
        raise fail(given, f"a kernel image for {kind}, not arm64")
    raise fail(given, "neither a kernel package (.deb) nor an arm64 kernel image")


def image_bytes(given: str, path: str) -> bytes:
    """Returns the arm64 Image in the file PATH, decompressed: a gzipped
    Image (Image.gz), or an EFI zboot image (vmlinuz.efi) of gzip, xz or
    zstd. The caller has checked it with _check_image."""
    data = b"".join(files.pieces(path))
    if data[:2] == b"\x1f\x8b":
        data = decompressed(data, "gzip")
    elif image_kind(data[:_HEAD]) == "zboot":
        how, payload = _zboot_payload(data)
        if how in ("gzip", "xz", "lzma", "zstd"):
            data = decompressed(payload, how)
        else:
            raise fail(given, f"an EFI zboot image of {how}, which the tools cannot decompress")
    if len(data) > MAX_IMAGE:
        raise fail(given, f"decompresses to more than {MAX_IMAGE >> 20} MiB, which no kernel image does")
    if image_kind(data[:_HEAD]) != "arm64":
        raise fail(given, "does not decompress to an arm64 kernel image")
    return data


def _banner(given: str, image: bytes) -> str:
    """Returns the release that the kernel's banner in IMAGE states."""
    m = re.search(rb"Linux version (\d+\.\d+[^ \0]*) \(", image)
    if not m:
        raise fail(given, "no \"Linux version\" in the image, so its release is unknown")
    return m.group(1).decode(errors="replace")


def _built_in_config(image: bytes) -> str | None:
    """Returns the configuration built into IMAGE (CONFIG_IKCONFIG), or
    None."""
    at = image.find(b"IKCFG_ST")
    if at < 0:
        return None
    return gunzip(image[at + 8:], 16 << 20).decode(errors="replace") or None


def decompressed(data: bytes, how: str) -> bytes:
    """Returns DATA decompressed with HOW: "xz" (or "lzma"), "gz" or
    "zstd"; other data as it is. Decompression stops after MAX_IMAGE and
    one byte, so that a longer result shows as too long. Data that does
    not decompress gives b""."""
    limit = MAX_IMAGE + 1
    if how in ("xz", "lzma"):
        return _whole(lzma.LZMADecompressor(), data, limit)
    if how in ("gz", "gzip"):
        return _whole(zlib.decompressobj(wbits=31), data, limit)
    if how in ("zst", "zstd"):
        p = proc.start(["zstd", "-qdc"], stdin=proc.PIPE, stdout=proc.PIPE)
        out = p.communicate(data, limit)[0]
        return out if p.returncode == 0 or len(out) >= limit else b""
    return data


def _whole(d: lzma.LZMADecompressor | zlib._Decompress, data: bytes, limit: int) -> bytes:
    """Returns DATA decompressed by D up to LIMIT bytes, or b"" when it is
    not compressed data, or is cut short."""
    try:
        out = d.decompress(data, limit)
    except (lzma.LZMAError, zlib.error):
        return b""
    return out if d.eof or len(out) >= limit else b""


def decompressed_file(path: str) -> bytes:
    """Returns the module file PATH, decompressed as its name says."""
    out = decompressed(b"".join(files.pieces(path)), path.rsplit(".", 1)[-1])
    if not out:
        raise proc.Fatal(f"cannot decompress {path}")
    if len(out) > MAX_IMAGE:
        raise proc.Fatal(f"{path}: decompresses to more than {MAX_IMAGE >> 20} MiB, which no module does")
    return out


def unpacked(given: str, root: str) -> Own:
    """Returns the kernel in ROOT, a kernel package unpacked, which GIVEN
    names."""
    if not glob.glob(os.path.join(glob.escape(root), "boot", "vmlinuz-*")):
        raise fail(given, "holds no kernel image (boot/vmlinuz-R)")
    return describe_root(given, root)._replace(form="package")
