# SPDX-License-Identifier: MIT
"""A device directory for the run in a namespace, from a board's blob and
a dump of its eFuse memory:
    DEVICE/board.dtb       the blob
    DEVICE/base            the device tree as the kernel shows it (dtb-to-sysfs)
    DEVICE/nvmem           a copy of the image
    DEVICE/.lay-out-board  the stamp that says lay-out-board made it
DEVICE must be new, empty, or a lay-out of lay-out-board's, which it
replaces: anything else is refused and left as it is."""

import os
import shutil
import subprocess

from . import proc

STAMP = ".lay-out-board"
_MADE = ("base", "nvmem", "board.dtb", STAMP)


def _clear(dev):
    """DEVICE, emptied of a lay-out of ours; refused when it is anything else."""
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


def make(dev):
    """DEVICE, new or emptied, and stamped first: a lay-out that fails
    half-way is still ours to replace. Returns where the blob goes."""
    _clear(dev)
    os.makedirs(dev, exist_ok=True)
    open(os.path.join(dev, STAMP), "w").close()
    return os.path.join(dev, "board.dtb")


def fill(dev, image, dtb_to_sysfs, nvmem=True):
    """The tree laid out from DEVICE/board.dtb, and the image copied in
    unless NVMEM is false: a board whose nvmem device the kernel does not
    register has no nvmem file. dtb-to-sysfs tells itself what it refuses;
    the tool ends with its status."""
    status = proc.start([dtb_to_sysfs, os.path.join(dev, "board.dtb"), os.path.join(dev, "base")],
                        stdin=subprocess.DEVNULL).wait()
    if status != 0:
        raise proc.Fatal(None, status)
    if nvmem:
        shutil.copy(image, os.path.join(dev, "nvmem"))
