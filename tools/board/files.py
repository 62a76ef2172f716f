# SPDX-License-Identifier: MIT
"""Reads the files a user gives the board tools, and writes the tools' own
files, each step checked.

An input is opened once, and it is checked and read through that one open
file. It must be a regular file. It is read in pieces of 1 MiB, so that a
stop signal takes effect between them, and only up to its limit and one
byte more: a larger file is refused there, and never copied whole. The
tools then use the bytes they read. So a file replaced after its check,
a FIFO or /dev/zero cannot slip in, and none of them can hang a tool or
fill a disk.

Every write is checked. A full or read-only file system ends the tool with
one line that names the path and the system's reason, such as "No space
left on device"."""

from __future__ import annotations

import os
import stat
import typing

from . import proc

PIECE = 1 << 20


def _refuse_odd(path: str, mode: int) -> None:
    if stat.S_ISDIR(mode):
        raise proc.Fatal(f"{path}: is a directory")
    if not stat.S_ISREG(mode):
        raise proc.Fatal(f"{path}: not a regular file")


def read_input(path: str, what: str, limit: int, too_large: typing.Callable[[str], str]) -> bytes:
    """Returns the bytes of PATH, a regular file or a link to one, of at most
    LIMIT bytes. Raises Fatal with one line otherwise: "no such WHAT: PATH"
    for a missing file, and too_large(SIZE) for one of more than LIMIT
    bytes, where SIZE says how large it is ("3000000000 bytes", or "more
    than LIMIT bytes" for a file that grew while it was read)."""
    try:
        # Look before opening, so that no device is opened at all. The
        # open file is checked again, and only it is read.
        _refuse_odd(path, os.stat(path).st_mode)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise proc.Fatal(f"no such {what}: {path}") from None
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        _refuse_odd(path, st.st_mode)
        if st.st_size > limit:
            raise proc.Fatal(too_large(f"{st.st_size} bytes"))
        data = bytearray()
        while len(data) <= limit:
            piece = os.read(fd, min(PIECE, limit + 1 - len(data)))
            if not piece:
                break
            data += piece
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None
    finally:
        os.close(fd)
    if len(data) > limit:
        raise proc.Fatal(too_large(f"more than {limit} bytes"))
    return bytes(data)


def pieces(path: str) -> typing.Iterator[bytes]:
    """Yields the file PATH a piece at a time, so that a stop signal takes
    effect between pieces. It is for the tools' own files and a kernel's,
    which have no limit of their own; a user's board, image and --with
    files go through read_input."""
    try:
        with open(path, "rb") as f:
            while piece := f.read(PIECE):
                yield piece
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None


def write_all(fd: int, data: bytes) -> None:
    """Writes all of DATA to the descriptor FD, which blocks."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_file(path: str, data: bytes, mode: int = 0o644) -> None:
    """Writes DATA to the new or emptied file PATH. Raises Fatal with one
    line that names PATH when any step fails."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)
    except OSError as e:
        raise proc.Fatal(f"{path}: {e.strerror}") from None
