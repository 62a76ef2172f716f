# SPDX-License-Identifier: MIT
"""The checks that both views make on a board before they run anything.
The PC view (run-board) and the kernel view (boot-board) make the same
checks, with the same messages:

- the board and the image are regular files;
- the image's size is one that the kernel view can serve;
- the board compiles;
- its blob passes the project's own bounded walk (dtb-to-sysfs --check,
  in a child process), before libfdt reads a byte of it here;
- its efuse node is a child of the root, where the program's fixed path
  looks for it.

This module reads a file one piece at a time, so that a stop signal takes
effect between pieces, however large the file is. It reads the blob only
after the check has passed it."""

import os
import re
import stat
import subprocess
import typing

from . import proc, tree

# The largest eFuse image that either view accepts. It is the size of the
# kernel view's region.
MAX_IMAGE = 65536

_INCLUDE = re.compile(rb"(?:^|\n)[ \t]*#[ \t]*include")
_PIECE = 1 << 20


def need_file(path, what):
    """Checks that PATH is a regular file or a link to one. Raises Fatal
    with a one-line message otherwise."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise proc.Fatal(f"no such {what}: {path}") from None
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None
    if stat.S_ISDIR(mode):
        raise proc.Fatal(f"{path}: is a directory")
    if not stat.S_ISREG(mode):
        raise proc.Fatal(f"{path}: not a regular file")


def pieces(path: str) -> typing.Iterator[bytes]:
    """Yields the file PATH a piece at a time, so that a stop signal takes
    effect between pieces."""
    try:
        with open(path, "rb") as f:
            while piece := f.read(_PIECE):
                yield piece
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def _has_include(path):
    """Returns whether a line of PATH starts with #include, after any
    blanks. Each piece is searched together with the text after the last
    newline before it, so that a line split between pieces is found."""
    tail = b""
    for piece in pieces(path):
        text = tail + piece
        if _INCLUDE.search(text):
            return True
        # Keep the last, unfinished line, from its newline (or from the
        # start, which also begins a line). 4096 bytes are enough to hold
        # blanks and "#include".
        tail = text[max(text.rfind(b"\n"), 0):][:4096]
    return False


def compile_board(board, out):
    """Writes BOARD as a blob to the file OUT. A .dtb is copied. A .dts is
    compiled by dtc, and dtc's warnings are shown naming BOARD. dtc's
    name_properties check is off, because a field may have a property
    called `name`, which that check would refuse. The caller has checked
    that BOARD is a file."""
    if board.endswith(".dtb"):
        with open(out, "wb") as f:
            for piece in pieces(board):
                f.write(piece)
        return
    if _has_include(board):
        raise proc.Fatal(f"{board}: dtc does not run the C preprocessor: run cpp -nostdinc -undef "
                         "-x assembler-with-cpp on it first, or pass the .dtb")
    p = proc.start(["dtc", "-E", "no-name_properties", "-I", "dts", "-O", "dtb", "-o", out, "--", board],
                   stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.communicate()[1]
    # dtc names its output file in a warning about the whole tree. Show
    # BOARD there instead, the name the user gave.
    os.write(2, err.replace(out.encode() + b":", os.fsencode(board) + b":"))
    if p.returncode != 0:
        raise proc.Fatal(f"{board}: dtc cannot compile it (its messages above)")


def check_blob(dtb, board, dtb_to_sysfs):
    """Checks the blob in the file DTB with DTB_TO_SYSFS --check, in a child
    process. The check covers the header, the bounded walk of the structure
    block, libfdt's own checks, and every check the layout makes. A refusal
    names BOARD as the user gave it: "BOARD: what is wrong, at which
    offset"."""
    p = proc.start([dtb_to_sysfs, "--check", dtb, board], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
    err = p.communicate()[1]
    if p.returncode == 0:
        return
    prefix = b"dtb-to-sysfs: "
    lines = err.splitlines(keepends=True)
    said = [i for i, line in enumerate(lines) if line.startswith(prefix)]
    if p.returncode == 1 and said:
        # The checker's last line becomes the tool's own; any other line
        # is shown as it came.
        os.write(2, b"".join(lines[:said[-1]] + lines[said[-1] + 1:]))
        raise proc.Fatal(lines[said[-1]][len(prefix):].rstrip(b"\n").decode(errors="surrogateescape"))
    os.write(2, err)
    how = f"status {p.returncode}" if p.returncode > 0 else f"signal {-p.returncode}"
    raise proc.Fatal(f"{board}: the check of its blob failed ({dtb_to_sysfs} --check ended with {how})")


def read_blob(dtb):
    return b"".join(pieces(dtb))


def check_image(image):
    need_file(image, "image")
    size = os.path.getsize(image)
    if not 1 <= size <= MAX_IMAGE:
        raise proc.Fatal(f"{image}: {size} bytes; an eFuse image holds 1 to {MAX_IMAGE}")


def checked_tree(board, dtb, dtb_to_sysfs):
    """Compiles BOARD into the file DTB, checks the blob with DTB_TO_SYSFS,
    and only then reads it. Returns the blob and its tree."""
    compile_board(board, dtb)
    check_blob(dtb, board, dtb_to_sysfs)
    blob = read_blob(dtb)
    try:
        return blob, tree.load(blob)
    except tree.Invalid:
        raise proc.Fatal(f"{board}: not a valid device tree blob") from None


def check_board(board, image, work, dtb_to_sysfs):
    """Makes the checks in order and returns the board's blob and its tree.
    DTB_TO_SYSFS is a function that returns the checker's path, and builds
    the checker first if needed. It is called only when a board gets that
    far."""
    need_file(board, "board")
    check_image(image)
    blob, fdt = checked_tree(board, os.path.join(work, "board.dtb"), dtb_to_sysfs())
    if tree.efuse_node(fdt) is None:
        raise proc.Fatal(f"{board}: no efuse node under the root")
    return blob, fdt
