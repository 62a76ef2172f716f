# SPDX-License-Identifier: MIT
"""Runs the kernel view in qemu. qemu boots its virt machine with the
kernel, the initramfs, the boot tree and the eFuse image, and the
command's streams cross its console ports (streams.py).

The kernel's own console and qemu's messages go to one file, the boot log.
When the board fails, the tool shows the log's end and keeps the log in
TMPDIR. With --verbose, they go to standard error as they come instead."""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import stat
import tempfile

import board

from . import files, proc, streams, terminal, tree, workdirs

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

MACHINE = "virt,dtb-randomness=off"
OPTIONS = ["-cpu", "cortex-a57", "-m", "1G", "-smp", "1", "-nic", "none", "-no-reboot", "-display", "none",
           "-monitor", "none"]

# The boot logs of failed runs stay in TMPDIR under this prefix, the
# newest KEPT_LOGS of them. The prefix is not a work directory's, so the
# sweep of work directories never takes them.
KEPT_PREFIX = "efuse-boot-log."
KEPT_LOGS = 10

# The size of qemu's own tree. qemu writes a tree it dumps to a new file
# beside the path it is given, then renames it.
_QEMU_TREE = 1 << 20


def q(value: str) -> str:
    """Quotes VALUE for use inside a qemu option: a comma ends the value
    unless it is doubled."""
    return value.replace(",", ",,")


def _dumped(args: list[str], path: str, what: str, **kw: Any) -> bytes:
    """Runs qemu's ARGS with dumpdtb=PATH, which writes the tree qemu would
    boot with to PATH and exits, and returns the tree. A failure raises
    Fatal, "qemu-system-aarch64 cannot make WHAT", with its cause. The
    cause of a failed write is found by writing as much to PATH here."""
    p = proc.completed([*args, "-machine", f"dumpdtb={q(path)}"], stdin=proc.DEVNULL,
                       stdout=proc.DEVNULL, stderr=proc.PIPE, **kw)
    if p.returncode == 0:
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise proc.Fatal(f"{path}: {e.strerror}") from None
    # qemu 7.2 says only "Failed dumping dtb"; qemu 10 says more, each in
    # its own words. A write of as much names a full or read-only TMPDIR
    # alike for both.
    files.write_file(path, bytes(_QEMU_TREE))
    os.unlink(path)
    said = p.stderr.decode(errors="replace").strip().splitlines()
    why = said[-1].removeprefix("qemu-system-aarch64: ") if said else f"status {p.returncode}"
    raise proc.Fatal(f"qemu-system-aarch64 cannot make {what}: {why}")


def given_size(size: int) -> int:
    """Returns the size of the tree that qemu gives the kernel for a -dtb of
    SIZE bytes. qemu adds 10,000 bytes to SIZE and doubles that, for room
    to add to the tree, and gives the kernel all of it."""
    return 2 * (size + 10000)


def virt_tree(work: str) -> tree.Fdt:
    """Returns qemu's own tree of the machine that the board boots on. qemu
    makes it once for each qemu and each machine and options: it is kept in
    the tools' cache, named by a digest of those, and later runs read it
    there. A qemu that is upgraded is another file, and makes it anew."""
    binary = os.path.realpath(shutil.which("qemu-system-aarch64") or "qemu-system-aarch64")
    st = os.stat(binary)
    key = hashlib.sha256(repr((binary, st.st_size, st.st_mtime_ns, MACHINE, OPTIONS)).encode()).hexdigest()[:32]
    kept = os.path.join(board.cache_base(), "virt", f"{key}.dtb")
    with contextlib.suppress(FileNotFoundError, tree.Invalid), open(kept, "rb") as f:
        return tree.load(f.read())
    blob = _dumped(["qemu-system-aarch64", "-M", MACHINE, *OPTIONS], os.path.join(work, "virt.dtb"),
                   "its virt tree")
    try:
        os.makedirs(os.path.dirname(kept), exist_ok=True)
    except OSError as e:
        raise proc.Fatal(f"{os.path.dirname(kept)}: {e.strerror}") from None
    # Written whole beside, then renamed, so that no run reads half of it.
    files.write_file(f"{kept}.{os.getpid()}", blob)
    os.rename(f"{kept}.{os.getpid()}", kept)
    return tree.load(blob)


def run(kernel: str, work: str, initrd: str, dtb: str, image: str, on_terminal: bool, dump: str | None = None,
        verbose: bool = False) -> int:
    """Boots the board and relays its streams until it powers off. Returns
    the command's exit status, or minus the signal that ended it. DUMP, if
    given, is where the tree the kernel gets is written first. With
    VERBOSE, the kernel boots without "quiet", and its console and qemu's
    messages go to standard error as they come."""
    ports = {name: streams.Port(name) for name in ("out", "err", "status", "term" if on_terminal else "in")}
    log = os.path.join(work, "boot.log")
    console = "stdio,id=console,signal=off" if verbose else f"file,id=console,path={q(log)},append=on"
    args = ["qemu-system-aarch64", "-M", MACHINE, *OPTIONS,
            "-kernel", os.path.join(kernel, "vmlinuz"), "-initrd", initrd, "-dtb", dtb,
            "-append", "console=ttyAMA0 panic=-1 rdinit=/init" + ("" if verbose else " quiet"),
            "-device", f"loader,file={q(image)},addr={tree.REGION:#x},force-raw=on",
            "-chardev", console, "-serial", "chardev:console",
            "-device", "virtio-serial-device"]
    for p in ports.values():
        args += p.options()
    fds = [p.theirs.fileno() for p in ports.values()]
    if dump:
        files.write_file(dump, _dumped(args, os.path.join(work, "given.dtb"), "the tree it gives the kernel",
                                       pass_fds=fds))
    # qemu writes its own messages and the console to one file, both
    # appending, so that they stay in the order they came; or both to
    # standard error.
    out = _own(2) if verbose else os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        # qemu runs in a process group of its own, so the caller's terminal
        # never interrupts or stops it: a stop of the run leaves the board
        # running, as a stop of ssh leaves the machine it talks to.
        qemu = proc.start(args, stdin=proc.DEVNULL, stdout=out, stderr=out, pass_fds=fds, own_group=True)
    finally:
        os.close(out)
    for p in ports.values():
        p.theirs.close()
    ended, failed = streams.relay(qemu, ports, terminal.Terminal(terminal.terminal_fds() == [1, 2]) if on_terminal else None)
    qemu.wait()
    if ended is not None:
        return ended
    failed = failed or "the board did not run the command"
    if verbose:
        raise proc.Fatal(f"{failed} (its boot log above)")
    with contextlib.suppress(FileNotFoundError), open(log, "rb") as f:
        files.write_all(2, b"".join(f.readlines()[-40:]))
    kept = _keep_log(log)
    raise proc.Fatal(f"{failed}; the boot log is kept in {kept}" if kept else f"{failed} (its boot log above)")


def _own(fd: int) -> int:
    """Returns a descriptor of FD's file for qemu to write to. A pipe or a
    terminal is opened again, so that qemu's O_NONBLOCK stays on a file
    description of its own, not the one the caller's shell shares."""
    own = streams.reopen(fd, os.O_WRONLY)
    return os.dup(fd) if own is None else own


def _keep_log(log: str) -> str | None:
    """Moves the boot log LOG from the work directory, which is removed, to
    a new file in TMPDIR, and removes all but the newest KEPT_LOGS of this
    user's kept logs there. Returns the new path, or None when LOG cannot be
    kept."""
    tmp = workdirs.temp_dir()
    try:
        fd, kept = tempfile.mkstemp(prefix=KEPT_PREFIX, dir=tmp)
        os.close(fd)
    except OSError:
        return None
    try:
        os.rename(log, kept)  # within TMPDIR, so it needs no room
    except OSError:
        proc.remove(kept)
        return None
    logs = []
    for name in os.listdir(tmp):
        path = os.path.join(tmp, name)
        with contextlib.suppress(OSError):
            st = os.lstat(path)
            if name.startswith(KEPT_PREFIX) and stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid():
                logs.append((st.st_mtime_ns, name == os.path.basename(kept), path))
    for *_, path in sorted(logs, reverse=True)[KEPT_LOGS:]:
        with contextlib.suppress(OSError):
            os.unlink(path)
    return kept
