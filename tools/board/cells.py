# SPDX-License-Identifier: MIT
"""Decides which of a board's fields the kernel's nvmem core accepts.

On a real board, the eFuse driver registers the efuse node as its nvmem
device. The nvmem core then takes the node's children, the fields, as the
device's cells. This is the older binding, which puts the cells as
children of the provider. The core refuses some fields. When it refuses
one, the device does not register at all: the board has no nvmem file,
and every query that reads the image fails. Which fields the core refuses
depends on the kernel series. These were measured on Debian's 6.1
(qfprom) and 6.12 (mtk-efuse) kernels:

    field                                    6.1       6.12
    a reg of fewer than two cells            refused   refused
    bits that do not fit the field's bytes   taken     refused
    two cells of one name, NAME@OFF,BIT      taken     refused

A field without reg is not a cell, and the core skips it. The core reads
only the first two cells of a longer reg. It ignores a bits property that
is not two cells long. Both views apply these rules before the command
runs. The kernel view also checks on the booted board that the kernel
decided the same way.
"""

import re
import struct
import typing

from . import tree

# The first series whose nvmem core checks bits and makes a sysfs file for
# each cell. Two cells of one name cannot share that file. Only 6.1 and
# 6.12 were measured: a series between takes the rules of 6.1, a newer one
# those of 6.12, and an older one those of 6.1 (see rules_of).
NEWER = (6, 12)
OLDER = (6, 1)

# The series whose rules were measured, oldest first.
MEASURED = (OLDER, NEWER)


def series_of(text):
    """Returns the series that TEXT names, such as (6, 12) for "6.12",
    "linux-image-6.12.121+deb12-arm64" or "6.12.121+deb12-arm64". Returns
    None when TEXT names no series."""
    m = re.match(r"(?:linux-image-)?(\d+)\.(\d+)(?:[.+-]|$)", text or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def rules_of(series: tuple[int, int] | None) -> tuple[tuple[int, int] | None, str | None]:
    """Returns the measured series whose rules SERIES takes: the nearest
    older one, or the oldest for a series older than every measured one.
    Also returns a line that says so, or None when SERIES has rules of its
    own, or is None (the newest rules)."""
    if series is None or series in MEASURED:
        return series, None
    older = [m for m in MEASURED if m < series]
    taken, which = (older[-1], "the nearest older series") if older else (MEASURED[0], "the oldest series with rules")
    return taken, f"kernel {_shown(series)}: no nvmem rules of its own; it takes those of {_shown(taken)}, {which}"


def _shown(series: tuple[int, int]) -> str:
    return ".".join(map(str, series))


def _u32(n):
    # The kernel computes these in unsigned 32-bit arithmetic, so the sums
    # wrap around as they do there.
    return n & 0xFFFFFFFF


def _bits_fit(bit_offset, nbits, length):
    """Checks a cell's bits against its bytes, as the 6.12 core does."""
    room = _u32(8 * length)
    return bit_offset < room and nbits >= 1 and _u32(bit_offset + nbits) <= room


def cell_name(node_name, offset, bit_offset):
    """Returns the cell's name in sysfs: the node's name up to its first
    "@", then the offset and the bit offset in hex."""
    return f"{node_name.split('@', 1)[0]}@{offset:x},{bit_offset:x}"


def fields(fdt, node):
    """Yields (node name, reg bytes, bits bytes) for each child of NODE, in
    the tree's order. A missing property is None."""
    for child in tree.children(fdt, node):
        yield fdt.get_name(child), tree.prop(fdt, child, "reg"), tree.prop(fdt, child, "bits")


def board_refusal(fdt, series):
    """Returns refusal() for the fields of the efuse node in FDT, a checked
    tree. Returns None for a board without an efuse node.

    SERIES is a kernel series, or a function that finds one. The function
    is called only when the older and the newer rules answer this board
    differently: finding the series may ask apt, and most boards do not
    need it."""
    node = tree.efuse_node(fdt)
    if node is None:
        return None
    entries = list(fields(fdt, node))
    if callable(series):
        older, newer = refusal(entries, OLDER), refusal(entries, NEWER)
        if older == newer:
            return older
        series = series()
    return refusal(entries, series)


def no_nvmem(refused):
    """Returns the message a tool prints before the command runs when the
    kernel refuses a field."""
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
        """Returns a part of the line that the kernel logs for this refusal.
        PROVIDER is the path of the node that holds the fields as its
        cells."""
        if self.cell:
            return f"/cells/{self.cell}'"  # sysfs: cannot create duplicate filename '...'
        return f"nvmem: {self.reason} on {provider}/{self.field}"


def refusal(entries, series):
    """Returns the field among ENTRIES (from fields()) that the kernel of
    SERIES refuses, as a Refused. Returns None when the device registers.

    The core stops at the first field it refuses. It makes the cells' sysfs
    files only after it has taken every field, so a duplicate name counts
    only when no field is refused for its reg or bits."""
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
