# SPDX-License-Identifier: MIT
"""Lays out a device directory for a run in the PC view's namespace, from
a board's blob and a dump of its eFuse memory:
    DEVICE/board.dtb       the blob
    DEVICE/base            the device tree as the kernel shows it (dtb-to-sysfs)
    DEVICE/nvmem           a copy of the image
    DEVICE/.lay-out-board  the stamp that says lay-out-board made it
DEVICE must be new, empty, or an earlier lay-out made by lay-out-board,
which is then replaced. Anything else is refused and left as it is."""

from __future__ import annotations

import os
import shutil

from . import files, proc

STAMP = ".lay-out-board"
_MADE = ("base", "nvmem", "board.dtb", STAMP)


def _clear(dev: str) -> None:
    """Empties DEVICE when it holds a lay-out of ours. Raises Fatal when it
    holds anything else."""
    if os.path.islink(dev) or (os.path.exists(dev) and not os.path.isdir(dev)):
        raise proc.Fatal(f"{dev}: not a directory; refusing to replace it")
    if not os.path.isdir(dev):
        return
    stamp = os.path.join(dev, STAMP)
    ours = os.path.isfile(stamp) and not os.path.islink(stamp)
    for name in os.listdir(dev):
        if not ours:
            raise proc.Fatal(f"{dev} is not empty and not a lay-out of lay-out-board's; refusing to touch it")
        if name not in _MADE:
            raise proc.Fatal(f"{dev} holds {name}, which lay-out-board did not make; refusing to touch it")
    for name in _MADE:
        p = os.path.join(dev, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)


def make(dev: str) -> str:
    """Makes DEVICE new or empties it, and writes the stamp first, so that
    a lay-out that fails half-way is still ours to replace. Returns the
    path where the blob goes."""
    _clear(dev)
    os.makedirs(dev, exist_ok=True)
    files.write_file(os.path.join(dev, STAMP), b"")
    return os.path.join(dev, "board.dtb")


def fill(dev: str, image: bytes, nvmem: bool) -> None:
    """Writes IMAGE, the image's bytes, as DEVICE/nvmem, beside the tree
    that checks.checked_tree laid out in DEVICE/base. When NVMEM is false,
    there is no nvmem file: a board whose nvmem device the kernel does not
    register has none."""
    if nvmem:
        files.write_file(os.path.join(dev, "nvmem"), image)
