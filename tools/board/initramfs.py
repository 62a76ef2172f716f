# SPDX-License-Identifier: MIT
"""Writes the initramfs that the kernel view boots. It is a cpio archive in
the kernel's "newc" format, with tools/board-init as /init. It is not
compressed: the board unpacks it at once, where decompressing it in the
emulated machine took longer than the host takes to write it whole."""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    # A file of the archive: its mode (None for a directory) and its bytes.
    Entry = tuple[int | None, bytes | None]

_DIR = 0o040755
_FILE = 0o100644
_PROGRAM = 0o100755


def _entry(number: int, name: bytes, mode: int, data: bytes = b"") -> bytes:
    # Each field is eight hex digits: inode, mode, uid, gid, links, mtime,
    # size, device major and minor, rdev major and minor, name size, check.
    fields = (number, mode, 0, 0, 2 if mode == _DIR else 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
    head = b"070701" + b"".join(b"%08x" % f for f in fields) + name + b"\0"
    return head + b"\0" * (-len(head) % 4) + data + b"\0" * (-len(data) % 4)


def archive(files: Mapping[str, Entry]) -> bytes:
    """Returns the archive of FILES. FILES maps a path in the guest
    ("bin/busybox") to (mode, bytes). A mode of None makes a directory.
    Sorting the paths puts each directory before the files in it."""
    out = []
    for number, path in enumerate(sorted(files), start=1):
        mode, data = files[path]
        out.append(_entry(number, path.encode(), _DIR if mode is None else mode, data or b""))
    out.append(_entry(0, b"TRAILER!!!", 0))
    return b"".join(out)


def program(data: bytes) -> Entry:
    return (_PROGRAM, data)


def plain(data: bytes) -> Entry:
    return (_FILE, data)


DIRECTORY: Entry = (None, None)


def board(kernel: str, efuse_get: str, relay: str, extra: Mapping[str, bytes], command: str, terminal: str | None,
          term: str | None, provider: str, expected: str, init: str) -> bytes:
    """Returns the board's initramfs. It holds:

    - busybox, efuse-get, RELAY (board-relay) in bin/, and the EXTRA files,
      a map from each one's name to its bytes;
    - the kernel's modules in lib/modules/;
    - the COMMAND in /command;
    - INIT (tools/board-init) as /init;
    - PROVIDER, the platform device that serves the image, in /provider;
    - when given, TERMINAL in /terminal: the pair of lines that board-init
      reads;
    - when given, TERM, the caller's TERM, in /term;
    - EXPECTED in /expected: what board-init checks the kernel made of the
      board's fields (cells.Board.expected)."""
    def read(path: str) -> bytes:
        with open(path, "rb") as f:
            return f.read()

    files = {d: DIRECTORY for d in ("bin", "lib", "lib/modules", "proc", "sys", "dev", "tmp")}
    files["bin/busybox"] = program(read(os.path.join(kernel, "busybox")))
    files["bin/efuse-get"] = program(read(efuse_get))
    files["bin/board-relay"] = program(read(relay))
    for name, data in extra.items():
        files[f"bin/{name}"] = program(data)
    modules = os.path.join(kernel, "modules")
    for m in os.listdir(modules):
        files[f"lib/modules/{m}"] = plain(read(os.path.join(modules, m)))
    files["provider"] = plain(os.fsencode(provider) + b"\n")
    files["expected"] = plain(os.fsencode(expected))
    files["command"] = plain(os.fsencode(command))
    if terminal is not None:
        files["terminal"] = plain(terminal.encode())
    if term is not None:
        files["term"] = plain(os.fsencode(term) + b"\n")
    files["init"] = program(read(init))
    return archive(files)
