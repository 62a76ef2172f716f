# SPDX-License-Identifier: MIT
"""What both views (run-board on the PC, boot-board on the kernel) check of
a board before they run anything, with the same messages: the board and
the image are files, the image's size is one the kernel view can serve,
the board compiles, its blob passes the project's own bounded walk
(dtb-to-sysfs --check, in a child process, before any libfdt here reads a
byte of it), and its efuse node is the root's child, as the fixed path
says.

A file is read here a piece at a time, so that a stop is taken between
pieces however large the file is; the blob is read only once the check
has passed it."""

import os
import re
import stat
import subprocess

from . import proc, tree

# The largest eFuse image either view takes: the kernel view's region.
MAX_IMAGE = 65536

_INCLUDE = re.compile(rb"(?:^|\n)[ \t]*#[ \t]*include")
_PIECE = 1 << 20


def need_file(path, what):
    """PATH is a regular file (or a link to one); else the one-line refusal."""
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


def _pieces(path):
    try:
        with open(path, "rb") as f:
            while piece := f.read(_PIECE):
                yield piece
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def _has_include(path):
    """Whether a line of PATH starts with #include (after blanks). A piece
    is searched with what came after the last newline before it."""
    tail = b""
    for piece in _pieces(path):
        text = tail + piece
        if _INCLUDE.search(text):
            return True
        # The line still open, from its newline (or the start, itself a
        # line's start): enough of it to hold blanks and "#include".
        tail = text[max(text.rfind(b"\n"), 0):][:4096]
    return False


def compile_board(board, out):
    """BOARD as a blob in the file OUT: a .dtb copied, a .dts compiled by
    dtc, whose warnings are shown as naming BOARD. A field may carry its
    own `name`, which dtc's name check would refuse."""
    need_file(board, "board")
    if board.endswith(".dtb"):
        with open(out, "wb") as f:
            for piece in _pieces(board):
                f.write(piece)
        return
    if _has_include(board):
        raise proc.Fatal(f"{board}: dtc does not run the C preprocessor: run cpp -nostdinc -undef "
                         "-x assembler-with-cpp on it first, or pass the .dtb")
    p = proc.start(["dtc", "-E", "no-name_properties", "-I", "dts", "-O", "dtb", "-o", out, "--", board],
                   stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.communicate()[1]
    # dtc names its output file where a warning is about the whole tree.
    os.write(2, err.replace(out.encode() + b":", os.fsencode(board) + b":"))
    if p.returncode != 0:
        raise proc.Fatal(f"{board}: dtc cannot compile it (its messages above)")


def check_blob(dtb, board, dtb_to_sysfs):
    """The blob in the file DTB, checked by DTB_TO_SYSFS --check in a child
    process: the header, the bounded walk of the structure block, libfdt's
    own checks, and every check the layout makes. Its refusal names BOARD,
    as the user gave it: "BOARD: what is wrong, at which offset"."""
    p = proc.start([dtb_to_sysfs, "--check", dtb, board], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
    err = p.communicate()[1]
    if p.returncode == 0:
        return
    prefix = b"dtb-to-sysfs: "
    said = [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]
    if p.returncode == 1 and said:
        raise proc.Fatal(said[-1].decode(errors="surrogateescape"))
    os.write(2, err)
    how = f"status {p.returncode}" if p.returncode > 0 else f"signal {-p.returncode}"
    raise proc.Fatal(f"{board}: the check of its blob failed ({dtb_to_sysfs} --check ended with {how})")


def read_blob(dtb):
    return b"".join(_pieces(dtb))


def check_image(image):
    need_file(image, "image")
    size = os.path.getsize(image)
    if not 1 <= size <= MAX_IMAGE:
        raise proc.Fatal(f"{image}: {size} bytes; an eFuse image holds 1 to {MAX_IMAGE}")


def check_board(board, image, work, dtb_to_sysfs):
    """The checks, in order; returns the board's blob. DTB_TO_SYSFS gives
    the checker's path, built first if need be: only a board that got that
    far needs it."""
    need_file(board, "board")
    check_image(image)
    dtb = os.path.join(work, "board.dtb")
    compile_board(board, dtb)
    check_blob(dtb, board, dtb_to_sysfs())
    blob = read_blob(dtb)
    try:
        fdt = tree.load(blob)
    except tree.Invalid:
        raise proc.Fatal(f"{board}: not a valid device tree blob") from None
    if tree.efuse_node(fdt) is None:
        raise proc.Fatal(f"{board}: no efuse node under the root")
    return blob
