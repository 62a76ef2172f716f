# SPDX-License-Identifier: MIT
"""The board's fields as the kernel's nvmem core takes them.

On a real board, the eFuse driver registers the efuse node as its nvmem
device, and the nvmem core takes the node's children, the fields, as the
device's cells. This is the older binding: cells as children of the
provider. The core refuses some fields. Then the device does not register
at all: the board has no nvmem file, and every query that reads the image
fails. Which fields it refuses depends on the kernel series. Measured on
Debian's 6.1 (qfprom) and 6.12 (mtk-efuse) kernels:

    field                                    6.1       6.12
    a reg of fewer than two cells            refused   refused
    bits that do not fit the field's bytes   taken     refused
    two cells of one name, NAME@OFF,BIT      taken     refused

A field without reg is no cell and is skipped. A reg of more than two
cells is read as its first two. A bits property that is not two cells is
ignored. Both views apply these rules before the command runs, and the
kernel view checks on the booted board that the kernel did the same.
"""

import re
import struct
import typing

from . import tree

# The first series whose nvmem core checks bits and makes a sysfs file for
# each cell, which two cells of one name cannot share. Older series are
# taken to behave as 6.1, this one and newer as 6.12: the two measured.
NEWER = (6, 12)


def series_of(text):
    """(6, 12) from "6.12", "linux-image-6.12.121+deb12-arm64" or
    "6.12.121+deb12-arm64"; None when TEXT names no series."""
    m = re.match(r"(?:linux-image-)?(\d+)\.(\d+)(?:[.+-]|$)", text or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def _u32(n):
    # The kernel computes these in unsigned 32-bit arithmetic, wrap and all.
    return n & 0xFFFFFFFF


def _bits_fit(bit_offset, nbits, length):
    """The 6.12 core's check of a cell's bits against its bytes."""
    room = _u32(8 * length)
    return bit_offset < room and nbits >= 1 and _u32(bit_offset + nbits) <= room


def cell_name(node_name, offset, bit_offset):
    """The cell's name in sysfs: the node's name up to its first "@",
    then the offset and the bit offset in hex."""
    return f"{node_name.split('@', 1)[0]}@{offset:x},{bit_offset:x}"


def fields(fdt, node):
    """(node name, reg bytes, bits bytes) of each child of NODE, in the
    tree's order; a missing property is None."""
    for child in tree.children(fdt, node):
        yield fdt.get_name(child), tree.prop(fdt, child, "reg"), tree.prop(fdt, child, "bits")


def board_refusal(fdt, series):
    """refusal() of the fields of the board FDT's efuse node (a checked
    tree); None for a board without one."""
    node = tree.efuse_node(fdt)
    return None if node is None else refusal(fields(fdt, node), series)


def no_nvmem(refused):
    """What a tool says before the command runs when the kernel refuses a
    field."""
    return f"{refused.text()}; the board has no nvmem file"


class Refused(typing.NamedTuple):
    """A field the kernel refuses, which keeps the device from registering."""

    field: str  # the node's name, such as short@70
    reason: str  # "invalid reg", "invalid bits" or "duplicate name"
    cell: str = ""  # the name two cells share, for "duplicate name"

    def text(self):
        why = f"{self.reason} {self.cell}" if self.cell else self.reason
        return f"{self.field}: the kernel refuses this cell: {why}"

    def kernel_says(self, provider):
        """What the kernel's log says of it, in part, where the node at the
        path PROVIDER holds the fields as its cells."""
        if self.cell:
            return f"/cells/{self.cell}'"  # sysfs: cannot create duplicate filename '...'
        return f"nvmem: {self.reason} on {provider}/{self.field}"


def refusal(entries, series):
    """The field that the kernel of SERIES refuses among ENTRIES (from
    fields()), as a Refused; None when the device registers. The core stops
    at the first field it refuses; the sysfs files of the cells, which two
    cells of one name cannot share, are made only once every field is
    taken."""
    newer = series is None or series >= NEWER
    seen, duplicate = set(), None
    for name, reg, bits in entries:
        if reg is None:
            continue
        if len(reg) < 8:
            return Refused(name, "invalid reg")
        offset, length = struct.unpack_from(">II", reg)
        bit_offset = 0
        if bits is not None and len(bits) == 8:
            bit_offset, nbits = struct.unpack(">II", bits)
            if newer and not _bits_fit(bit_offset, nbits, length):
                return Refused(name, "invalid bits")
        cell = cell_name(name, offset, bit_offset)
        if cell in seen and duplicate is None:
            duplicate = Refused(name, "duplicate name", cell)
        seen.add(cell)
    return duplicate if newer else None
