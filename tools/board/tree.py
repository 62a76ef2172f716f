# SPDX-License-Identifier: MIT
"""The board's tree, read as a tree (libfdt), never as decompiled text: its
efuse node, and the tree the kernel view boots, which is qemu's own virt
tree with the eFuse image's region, the device that serves it with the
board's fields as its cells, and the board's efuse node added."""

import struct

from . import proc

try:
    import libfdt
except ImportError:  # need() says what to install
    libfdt = None


def need():
    if libfdt is None:
        raise proc.Fatal("no libfdt for python3: install python3-libfdt (tools/deps does)")


class Invalid(Exception):
    """The bytes are not a device tree blob libfdt can walk."""


def load(blob):
    try:
        return libfdt.Fdt(blob)
    except libfdt.FdtException as e:
        raise Invalid(str(e)) from None


def children(fdt, node):
    child = fdt.first_subnode(node, libfdt.QUIET_NOTFOUND)
    while child >= 0:
        yield child
        child = fdt.next_subnode(child, libfdt.QUIET_NOTFOUND)


def prop(fdt, node, name):
    """NODE's property NAME as bytes, or None when it has none."""
    # Not fdt.getprop: in Debian 12's python3-libfdt (1.6.1), each call for
    # a property that is missing drops a reference to None that it never
    # took. A board of a few thousand fields without `bits` then kills
    # Python 3.11 ("deallocating None"). Walking the properties takes no
    # such path.
    for p in _properties(fdt, node):
        if p.name == name:
            return bytes(p)
    return None


def _properties(fdt, node):
    off = fdt.first_property_offset(node, libfdt.QUIET_NOTFOUND)
    while off >= 0:
        yield fdt.get_property_by_offset(off)
        off = fdt.next_property_offset(off, libfdt.QUIET_NOTFOUND)


def efuse_node(fdt):
    """The offset of the root's child named exactly `efuse`, or None: not
    `efuse@10`, which libfdt's own lookup by name would let pass, nor an
    `efuse` deeper down, which is not at the fixed path."""
    try:
        return next((c for c in children(fdt, 0) if fdt.get_name(c) == "efuse"), None)
    except libfdt.FdtException as e:
        raise Invalid(str(e)) from None


def _copy(src, node, sw, skip=()):
    """NODE's properties and children, in their order, into the writer SW;
    the properties named in SKIP are left out, there and below."""
    for p in _properties(src, node):
        if p.name not in skip:
            sw.property(p.name, bytes(p))
    for child in children(src, node):
        sw.begin_node(src.get_name(child))
        _copy(src, child, sw, skip)
        sw.end_node()


def _cells(*values):
    return struct.pack(f">{len(values)}I", *values)


# Where the eFuse image goes in the guest's RAM: a region as large as the
# largest image, which the driver maps as a device's registers.
REGION = 0x50000000
REGION_SIZE = 0x10000

# The node of the device that serves the image, and the platform device
# the kernel makes of it.
PROVIDER = f"nvmem@{REGION:x}"
PROVIDER_DEVICE = f"{REGION:x}.nvmem"

# The drivers that serve the image: real eFuse drivers that take their
# node's children as the device's cells (the older binding), as a real
# board's does, and read the image a byte at a time, so that any range of
# the nvmem file reads exactly. 6.1 has qfprom; 6.12 has mtk-efuse, and its
# qfprom reads whole words.
COMPATIBLE = {"qfprom": "qcom,qfprom", "mtk-efuse": "mediatek,efuse"}

# A copy of a node must not claim its phandle, which the original holds.
_OWN = ("phandle", "linux,phandle")


def boot_tree(virt, board, driver, size):
    """VIRT (qemu's tree, whose root has two address and two size cells)
    with a reserved region holding the image; a device served by DRIVER
    that shows SIZE bytes of it as its nvmem file and takes the fields of
    BOARD's efuse node as its cells; and BOARD's efuse node itself, as it
    is, which the device-tree view shows."""
    efuse = efuse_node(board)
    sw = libfdt.FdtSw()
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
    for name in ("#address-cells", "#size-cells"):
        value = prop(board, efuse, name)
        if value is not None:
            sw.property(name, value)
    for child in children(board, efuse):
        sw.begin_node(board.get_name(child))
        _copy(board, child, sw, skip=_OWN)
        sw.end_node()
    sw.end_node()

    sw.begin_node("efuse")
    _copy(board, efuse, sw)
    sw.end_node()
    sw.end_node()
    fdt = sw.as_fdt()
    fdt.pack()
    return bytes(fdt.as_bytearray())
