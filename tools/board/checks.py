# SPDX-License-Identifier: MIT
"""What both views (run-board on the PC, boot-board on the kernel) check of
a board before they run anything, with the same messages: the board and
the image exist, the image's size is one the kernel view can serve, the
board compiles, and its efuse node is the root's child, as the fixed path
says."""

import os
import re
import subprocess

from . import proc, tree

# The largest eFuse image either view takes: the kernel view's region.
MAX_IMAGE = 65536

_INCLUDE = re.compile(rb"^[ \t]*#[ \t]*include", re.MULTILINE)


def compile_board(board, work):
    """BOARD as a blob: a .dtb as it is, a .dts compiled by dtc, whose
    warnings are shown as naming BOARD. A field may carry its own `name`,
    which dtc's name check would refuse."""
    if not os.path.isfile(board):
        raise proc.Fatal(f"no such board: {board}")
    if board.endswith(".dtb"):
        with open(board, "rb") as f:
            return f.read()
    with open(board, "rb") as f:
        if _INCLUDE.search(f.read()):
            raise proc.Fatal(f"{board}: dtc does not run the C preprocessor: run cpp -nostdinc -undef "
                             "-x assembler-with-cpp on it first, or pass the .dtb")
    out = os.path.join(work, "board.dtb")
    p = proc.start(["dtc", "-E", "no-name_properties", "-I", "dts", "-O", "dtb", "-o", out, "--", board],
                   stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.communicate()[1]
    # dtc names its output file where a warning is about the whole tree.
    os.write(2, err.replace(out.encode() + b":", os.fsencode(board) + b":"))
    if p.returncode != 0:
        raise proc.Fatal(f"{board}: dtc cannot compile it (its messages above)")
    with open(out, "rb") as f:
        return f.read()


def check_board(board, image, work):
    """The checks, in order; returns the board's blob."""
    if not os.path.isfile(board):
        raise proc.Fatal(f"no such board: {board}")
    if not os.path.isfile(image):
        raise proc.Fatal(f"no such image: {image}")
    size = os.path.getsize(image)
    if not 1 <= size <= MAX_IMAGE:
        raise proc.Fatal(f"{image}: {size} bytes; an eFuse image holds 1 to {MAX_IMAGE}")
    blob = compile_board(board, work)
    try:
        fdt = tree.load(blob)
    except tree.Invalid:
        raise proc.Fatal(f"{board}: not a valid device tree blob") from None
    if tree.efuse_node(fdt) is None:
        raise proc.Fatal(f"{board}: no efuse node under the root")
    return blob
