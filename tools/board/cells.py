# SPDX-License-Identifier: MIT
"""Decides what the kernel's nvmem core makes of a board's fields.

On a real board, the eFuse driver registers the efuse node as its nvmem
device. The nvmem core then takes the node's children, the fields, as the
device's cells. This is the older binding, which puts the cells as
children of the provider. The core refuses some fields. When it refuses
one, the device does not register at all: the board has no nvmem file,
and every query that reads the image fails. Which fields the core refuses
depends on the kernel series. They were measured on Debian's 6.1
(qfprom) and 6.12 (mtk-efuse) kernels; doc/board-tools.md has the table,
field by field, and the tests here hold each of its rows.

A field without reg is not a cell, and the core skips it. The core reads
only the first two cells of a longer reg. It ignores a bits property that
is not two cells long.

The newer binding puts the cells in a child named nvmem-layout, with
compatible = "fixed-layout". 6.1 has no layouts. 6.12 takes the layout's
children as cells too, after the efuse node's own, by the same rules, in
a driver of its own that probes after the device registers:

- a child it refuses ends the layout there: the cells before it stay, and
  the device registers;
- when the cell files cannot be made because two cells share a name, the
  layout removes every cell, its own and the efuse node's, and the device
  registers without cell files. Without a layout, the same two cells keep
  the device from registering.

On 6.12, reading a cell file reads the image through the driver's
mapping, which ends at the end of the image's last 4 KiB page. A cell
that reads past it faults the kernel, and the reader dies of SIGSEGV.

Both views apply these rules before the command runs, and say what they
find. The kernel view also checks on the booted board that the kernel
did what they say.
"""

from __future__ import annotations

import re
import struct
import typing

from . import tree

# A kernel series, such as (6, 12).
Series = tuple[int, int]
# A field: its node's name, its reg and its bits, each None when missing.
Field = tuple[str, bytes | None, bytes | None]

# The first series whose nvmem core checks bits and makes a sysfs file for
# each cell. Two cells of one name cannot share that file. Only 6.1 and
# 6.12 were measured: a series between takes the rules of 6.1, a newer one
# those of 6.12, and an older one those of 6.1 (see rules_of).
NEWER = (6, 12)
OLDER = (6, 1)

# The series whose rules were measured, oldest first.
MEASURED = (OLDER, NEWER)


def series_of(text: str | None) -> Series | None:
    """Returns the series that TEXT names, such as (6, 12) for "6.12",
    "linux-image-6.12.121+deb12-arm64" or "6.12.121+deb12-arm64". Returns
    None when TEXT names no series."""
    m = re.match(r"(?:linux-image-)?(\d+)\.(\d+)(?:[.+-]|$)", text or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def rules_of(series: Series | None) -> tuple[Series | None, str | None]:
    """Returns the measured series whose rules SERIES takes: the nearest
    older one, or the oldest for a series older than every measured one.
    Also returns a line that says so, or None when SERIES has rules of its
    own, or is None (the newest rules)."""
    if series is None or series in MEASURED:
        return series, None
    older = [m for m in MEASURED if m < series]
    taken, which = (older[-1], "the nearest older series") if older else (MEASURED[0], "the oldest series with rules")
    return taken, f"kernel {_shown(series)}: no nvmem rules of its own; it takes those of {_shown(taken)}, {which}"


def _shown(series: Series) -> str:
    return ".".join(map(str, series))


def _u32(n: int) -> int:
    # The kernel computes these in unsigned 32-bit arithmetic, so the sums
    # wrap around as they do there.
    return n & 0xFFFFFFFF


def _bits_fit(bit_offset: int, nbits: int, length: int) -> bool:
    """Checks a cell's bits against its bytes, as the 6.12 core does."""
    room = _u32(8 * length)
    return bit_offset < room and nbits >= 1 and _u32(bit_offset + nbits) <= room


def cell_name(node_name: str, offset: int, bit_offset: int) -> str:
    """Returns the cell's name in sysfs: the node's name up to its first
    "@", then the offset and the bit offset in hex."""
    return f"{node_name.split('@', 1)[0]}@{offset:x},{bit_offset:x}"


def fields(fdt: tree.Fdt, node: int, prefix: str = "") -> typing.Iterator[Field]:
    """Yields (node name, reg bytes, bits bytes) for each child of NODE, in
    the tree's order. A missing property is None. PREFIX goes before each
    name."""
    for child in tree.children(fdt, node):
        yield prefix + tree.name(fdt, child), tree.prop(fdt, child, "reg"), tree.prop(fdt, child, "bits")


# The node that holds the cells in the newer binding. The kernel finds the
# efuse node's first child of this name, with or without a unit address.
LAYOUT = "nvmem-layout"
# The page that the driver's mapping of the image ends on.
PAGE = 4096


def _layout(fdt: tree.Fdt, efuse: int) -> int | None:
    return next((c for c in tree.children(fdt, efuse) if tree.name(fdt, c).split("@", 1)[0] == LAYOUT), None)


def _newer(series: Series | None) -> bool:
    return series is None or series >= NEWER


# What a refusal leaves of the board.
NO_NVMEM = "the board has no nvmem file"
NO_CELL_FILES = "the board has no cell files"
LAYOUT_ENDS = "the kernel takes none of the layout's cells from this one on"


class Refused(typing.NamedTuple):
    """A field the kernel refuses, and what that leaves of the board."""

    field: str  # the node's name below the efuse node, such as short@70 or nvmem-layout/short@70
    reason: str  # "invalid reg", "invalid bits" or "duplicate name"
    cell: str = ""  # the name two cells share, for "duplicate name"
    leaves: str = NO_NVMEM

    def text(self) -> str:
        why = f"{self.reason} {self.cell}" if self.cell else self.reason
        return f"{self.field}: the kernel refuses this cell: {why}"

    def line(self) -> str:
        """Returns the line both views print before the command runs."""
        return f"{self.text()}; {self.leaves}"

    def kernel_says(self, provider: str) -> str:
        """Returns a part of the line that the kernel logs for this refusal.
        PROVIDER is the path of the node that holds the fields as its
        cells."""
        if self.cell:
            return f"/cells/{self.cell}'"  # sysfs: cannot create duplicate filename '...'
        return f"nvmem: {self.reason} on {provider}/{self.field}"


class Cell(typing.NamedTuple):
    field: str  # as in Refused
    name: str  # its file's name, NAME@OFFSET,BIT
    offset: int
    size: int  # how many bytes a read of it reads from the image


def _taken(entries: typing.Iterable[Field],
           newer: bool) -> tuple[list[Cell], Refused | None]:
    """Returns the cells that the core takes from ENTRIES (from fields()),
    up to the first field it refuses, and that refusal, or None."""
    taken: list[Cell] = []
    for name, reg, bits in entries:
        if reg is None:
            continue
        if len(reg) < 8:
            return taken, Refused(name, "invalid reg")
        offset, length = struct.unpack_from(">II", reg)
        bit_offset = nbits = 0
        if bits is not None and len(bits) == 8:
            bit_offset, nbits = struct.unpack(">II", bits)
            if newer and not _bits_fit(bit_offset, nbits, length):
                return taken, Refused(name, "invalid bits")
        size = (bit_offset + nbits + 7) // 8 if nbits else length
        taken.append(Cell(name, cell_name(name.rsplit("/", 1)[-1], offset, bit_offset), offset, size))
    return taken, None


def _duplicate(taken: list[Cell], leaves: str) -> Refused | None:
    """Returns the first cell of TAKEN whose name an earlier one has, as
    the core makes their files in that order."""
    seen = set()
    for c in taken:
        if c.name in seen:
            return Refused(c.field, "duplicate name", c.name, leaves)
        seen.add(c.name)
    return None


class Board(typing.NamedTuple):
    """What the kernel makes of a board's fields."""

    refused: list[Refused]  # in the order the kernel logs them
    nvmem: bool  # whether the device registers, so that the board has an nvmem file
    cells: list[Cell] | None  # the cell files, on a series that shows them (6.12); None on 6.1
    layout: str | None  # the layout node's name, when it has children
    layout_cells: bool  # whether the kernel takes the layout's fields as cells
    faults: list[Cell]  # the cells whose read faults the kernel

    def lines(self) -> list[str]:
        """Returns the lines both views print before the command runs."""
        said = []
        if self.layout and self.layout_cells:
            said.append(f"{self.layout}: its fields are cells of the kernel, which no efuse-get query reaches")
        elif self.layout:
            said.append(f"{self.layout}: the kernel takes no cells from it, and no efuse-get query reaches its fields")
        said += [r.line() for r in self.refused]
        said += [f"{c.field}: the kernel faults when its cell {c.name} is read, and kills the reader with SIGSEGV: "
                 f"the cell ends past the image's last 4 KiB page" for c in self.faults]
        return said

    def expected(self, provider: str) -> str:
        """Returns what board-init checks of the booted kernel, one line
        each: "nvmem yes" or "nvmem no"; "cells N", the number of cell
        files, on a series that shows them; "log TEXT" for each line the
        kernel's log must hold. PROVIDER is as for Refused.kernel_says."""
        said = [f"nvmem {'yes' if self.nvmem else 'no'}"]
        if self.cells is not None and self.nvmem:
            said.append(f"cells {len(self.cells)}")
        said += [f"log {r.kernel_says(provider)}" for r in self.refused]
        return "".join(f"{line}\n" for line in said)


def decide(fdt: tree.Fdt, series: Series | None, image: int) -> Board:
    """Returns what the kernel of SERIES makes of the fields of the efuse
    node in FDT, a checked tree, served with an image of IMAGE bytes. It
    follows the order of the core's nvmem_register() in 6.12. Of SERIES,
    only whether it takes the newer rules counts."""
    efuse = tree.efuse_node(fdt)
    newer = _newer(series)
    if efuse is None:
        return Board([], True, None, None, False, [])  # lay-out-board's board may have none
    layout = _layout(fdt, efuse)
    named = tree.name(fdt, layout) if layout is not None and next(tree.children(fdt, layout), None) is not None else None
    compatible = tree.prop(fdt, layout, "compatible") if layout is not None else None
    fixed = newer and compatible is not None and b"fixed-layout" in compatible.split(b"\0")
    taken, refused = _taken(fields(fdt, efuse), newer)
    if refused:
        return Board([refused], False, None, named, fixed, [])
    if not newer:
        return Board([], True, None, named, False, [])
    said = []
    made = False  # whether the layout made the cell files
    if fixed and layout is not None:
        more, cut = _taken(fields(fdt, layout, f"{tree.name(fdt, layout)}/"), newer)
        taken += more
        if cut:
            said.append(cut._replace(leaves=LAYOUT_ENDS))
        else:
            shared = _duplicate(taken, NO_CELL_FILES)
            if shared:
                said.append(shared)
                taken = []  # the layout removes every cell
            made = True
    if not made:
        shared = _duplicate(taken, NO_NVMEM)
        if shared:
            return Board([*said, shared], False, None, named, fixed, [])
    mapped = -(-image // PAGE) * PAGE
    return Board(said, True, taken, named, fixed, [c for c in taken if c.size and c.offset + c.size > mapped])


def board_cells(fdt: tree.Fdt, series: Series | None | typing.Callable[[], Series | None],
                image: int) -> Board:
    """Returns decide() for FDT.

    SERIES is a kernel series, or a function that finds one. The function
    is called only when the older and the newer rules say different things
    of this board: finding the series may ask apt, and most boards do not
    need it."""
    if callable(series):
        older, newer = decide(fdt, OLDER, image), decide(fdt, NEWER, image)
        if (older.lines(), older.nvmem) == (newer.lines(), newer.nvmem):
            return older
        return newer if _newer(series()) else older
    return decide(fdt, series, image)
