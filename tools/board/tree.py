# SPDX-License-Identifier: MIT
"""Reads the board's tree with libfdt, never as decompiled text. Finds its
efuse node, and builds the tree that the kernel view boots. That tree is
qemu's own virt tree with three additions: the eFuse image's region, the
device that serves the image with the board's fields as its cells, and
the board's efuse node.

libfdt has no type information. This module is the only one that calls
it: the others hold a tree as an Fdt, which they only pass back here, and
every function here returns plain values."""

from __future__ import annotations

import struct

from . import proc

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import Any

    # A tree read by libfdt (libfdt.Fdt), opaque outside this module.
    Fdt = Any

try:
    import libfdt
except ImportError:  # need() says what to install
    libfdt = None


def need() -> None:
    if libfdt is None:
        raise proc.Fatal("no libfdt for python3: install python3-libfdt (tools/deps does)")


class Invalid(Exception):
    """The bytes are not a device tree blob libfdt can walk."""


def load(blob: bytes) -> Fdt:
    try:
        return libfdt.Fdt(blob)
    except libfdt.FdtException as e:
        raise Invalid(str(e)) from None


def children(fdt: Fdt, node: int) -> Iterator[int]:
    child = fdt.first_subnode(node, libfdt.QUIET_NOTFOUND)
    while child >= 0:
        yield int(child)
        child = fdt.next_subnode(child, libfdt.QUIET_NOTFOUND)


def name(fdt: Fdt, node: int) -> str:
    """Returns NODE's name, with its unit address."""
    return str(fdt.get_name(node))


def prop(fdt: Fdt, node: int, name: str) -> bytes | None:
    """Returns NODE's property NAME as bytes, or None when it has none."""
    # This does not call fdt.getprop. In Debian 12's python3-libfdt (1.6.1),
    # each call for a missing property drops a reference to None that it
    # never took. A board of a few thousand fields without `bits` then
    # crashes Python 3.11 ("deallocating None"). Walking the properties
    # avoids that code.
    for p in _properties(fdt, node):
        if p.name == name:
            return bytes(p)
    return None


def _properties(fdt: Fdt, node: int) -> Iterator[Any]:
    off = fdt.first_property_offset(node, libfdt.QUIET_NOTFOUND)
    while off >= 0:
        yield fdt.get_property_by_offset(off)
        off = fdt.next_property_offset(off, libfdt.QUIET_NOTFOUND)


def efuse_node(fdt: Fdt) -> int | None:
    """Returns the offset of the root's child named exactly `efuse`, or
    None. A node named `efuse@10` does not count, although libfdt's own
    lookup by name would accept it. Nor does an `efuse` node deeper down,
    which is not at the fixed path."""
    try:
        return next((c for c in children(fdt, 0) if name(fdt, c) == "efuse"), None)
    except libfdt.FdtException as e:
        raise Invalid(str(e)) from None


def _copy(src: Fdt, node: int, sw: Any, skip: Iterable[str] = ()) -> None:
    """Copies NODE's properties and children, in their order, into the
    writer SW. Leaves out the properties named in SKIP, in NODE and in
    every node below it."""
    for p in _properties(src, node):
        if p.name not in skip:
            sw.property(p.name, bytes(p))
    for child in children(src, node):
        sw.begin_node(name(src, child))
        _copy(src, child, sw, skip)
        sw.end_node()


def _cells(*values: int) -> bytes:
    return struct.pack(f">{len(values)}I", *values)


# Where the eFuse image goes in the guest's RAM. The region is as large as
# the largest image, and the driver maps it as a device's registers.
REGION = 0x50000000
REGION_SIZE = 0x10000

# The node of the device that serves the image, and the platform device
# the kernel makes of it.
PROVIDER = f"nvmem@{REGION:x}"
PROVIDER_DEVICE = f"{REGION:x}.nvmem"

# The drivers that serve the image. They are real eFuse drivers. Like a
# real board's driver, each takes its node's children as the device's cells
# (the older binding). Each reads the image one byte at a time, so that any
# range of the nvmem file reads exactly. 6.1 has qfprom. 6.12 uses
# mtk-efuse, because its qfprom reads whole words.
COMPATIBLE = {"qfprom": "qcom,qfprom", "mtk-efuse": "mediatek,efuse"}

# The properties a copy of a node leaves out: the original node keeps its
# phandle, and a copy must not claim it too.
_OWN = ("phandle", "linux,phandle")

# The END tag that finishing a tree writes.
_TAG = 4
# More than the reserved region and the device's own nodes and properties
# take.
_ADDED = 1024


def _blocks(fdt: Fdt) -> int:
    """Returns how many bytes FDT's header and blocks take, without the
    free space a blob may have after them."""
    return int(40 + 16 * (fdt.num_mem_rsv() + 1) + fdt.size_dt_struct() + fdt.size_dt_strings())


def boot_tree(virt: Fdt, board: Fdt, driver: str, size: int) -> bytes:
    """Returns the tree the kernel view boots. It is VIRT, qemu's tree,
    whose root has two address cells and two size cells, with three
    additions:

    - a reserved region that holds the image;
    - a device served by DRIVER, which shows SIZE bytes of the image as its
      nvmem file and takes the fields of BOARD's efuse node as its cells;
    - BOARD's efuse node itself, unchanged, which the device-tree view
      shows."""
    efuse = efuse_node(board)
    assert efuse is not None, "boot_tree takes a checked board, which has an efuse node"
    # The writer starts with room for all it will hold: qemu's tree, the
    # board's fields twice, and the additions. It grows by 1 KiB for any
    # node or property that does not fit, and such steps cost a copy of
    # the whole buffer each.
    sw = libfdt.FdtSw(_blocks(virt) + 2 * _blocks(board) + _ADDED)
    for i in range(virt.num_mem_rsv()):
        sw.add_reservemap_entry(*virt.get_mem_rsv(i))
    sw.finish_reservemap()
    sw.begin_node("")
    _copy(virt, 0, sw)

    sw.begin_node("reserved-memory")
    sw.property_u32("#address-cells", 2)
    sw.property_u32("#size-cells", 2)
    sw.property("ranges", b"")
    sw.begin_node(f"efuse-image@{REGION:x}")
    sw.property("reg", _cells(0, REGION, 0, REGION_SIZE))
    sw.property("no-map", b"")
    sw.end_node()
    sw.end_node()

    sw.begin_node(PROVIDER)
    sw.property_string("compatible", COMPATIBLE[driver])
    sw.property("reg", _cells(0, REGION, 0, size))
    for cells in ("#address-cells", "#size-cells"):
        value = prop(board, efuse, cells)
        if value is not None:
            sw.property(cells, value)
    for child in children(board, efuse):
        sw.begin_node(name(board, child))
        _copy(board, child, sw, skip=_OWN)
        sw.end_node()
    sw.end_node()

    sw.begin_node("efuse")
    _copy(board, efuse, sw)
    sw.end_node()
    sw.end_node()
    # Finishing writes the END tag in place, and fails when fewer than 4
    # bytes are left: pylibfdt grows the buffer only for nodes and
    # properties. So make room for the tag first.
    sw.resize(sw.totalsize() + _TAG)
    fdt = sw.as_fdt()
    fdt.pack()
    return bytes(fdt.as_bytearray())
