# SPDX-License-Identifier: MIT
"""The qemu run of the kernel view: qemu's virt machine with the kernel,
the initramfs, the boot tree and the eFuse image, and the command's
streams carried over virtio console ports, each a socket of this process's:
"out" and "err" to this process's standard output and error as they come,
"in" from its standard input up to its end, and "status". Given the
terminal, the guest's console /dev/hvc0 is that terminal instead, with the
terminal raw meanwhile, so that every key, Ctrl-C included, is the guest's.
The kernel's own console goes to a file, shown when the boot fails."""

import contextlib
import os
import select
import selectors
import socket
import subprocess
import time
import tty

from . import proc, tree

MACHINE = "virt,dtb-randomness=off"
OPTIONS = ["-cpu", "cortex-a57", "-m", "1G", "-smp", "1", "-nic", "none", "-no-reboot", "-display", "none",
           "-monitor", "none"]

# How long a boot may take before the command starts.
BOOT_SECONDS = 300


def q(value):
    """VALUE inside a qemu option, where a comma ends it unless doubled."""
    return value.replace(",", ",,")


def virt_tree(work):
    """qemu's own tree of the machine the board boots on."""
    path = os.path.join(work, "virt.dtb")
    if proc.output(["qemu-system-aarch64", "-M", f"{MACHINE},dumpdtb={q(path)}", *OPTIONS]) is None:
        raise proc.Fatal("qemu-system-aarch64 cannot make its virt tree")
    with open(path, "rb") as f:
        return tree.load(f.read())


class _Port:
    """One console port: this process's end of its socket, and what is
    still to be sent through it."""

    def __init__(self, name, device="virtserialport"):
        self.name, self.device = name, device
        self.ours, self.theirs = socket.socketpair()
        self.ours.setblocking(False)
        self.pending = b""

    def options(self):
        return ["-chardev", f"socket,id={self.name},fd={self.theirs.fileno()}",
                "-device", f"{self.device},chardev={self.name},name={self.name}"]


def _write_all(fd, data):
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            select.select([], [fd], [])


def terminal_fds():
    """Which of descriptors 1 and 2 are the terminal on standard input."""
    rdev = os.fstat(0).st_rdev
    return [fd for fd in (1, 2) if os.isatty(fd) and os.fstat(fd).st_rdev == rdev]


def _terminal_out():
    """Where the guest's console is shown, and whether it is ours to close:
    the caller's standard output or error when that is the terminal, else
    the terminal itself."""
    fds = terminal_fds()
    if fds:
        return fds[0], False
    return os.open(os.ttyname(0), os.O_WRONLY | os.O_NOCTTY), True


def run(kernel, work, initrd, dtb, image, terminal, dump=None):
    """Boots and relays until the board powers off; returns the command's
    exit status."""
    ports = [_Port("out"), _Port("err"), _Port("status"),
             _Port("term", "virtconsole") if terminal else _Port("in")]
    args = ["qemu-system-aarch64", "-M", MACHINE, *OPTIONS,
            "-kernel", os.path.join(kernel, "vmlinuz"), "-initrd", initrd, "-dtb", dtb,
            "-append", "console=ttyAMA0 panic=-1 quiet rdinit=/init",
            "-device", f"loader,file={q(image)},addr={tree.REGION:#x},force-raw=on",
            "-chardev", f"file,id=console,path={q(os.path.join(work, 'console'))}", "-serial", "chardev:console",
            "-device", "virtio-serial-device"]
    for p in ports:
        args += p.options()
    fds = [p.theirs.fileno() for p in ports]
    if dump and proc.output([*args, "-machine", f"dumpdtb={q(dump)}"], pass_fds=fds) is None:
        raise proc.Fatal("qemu-system-aarch64 cannot write the tree it gives the kernel")
    with open(os.path.join(work, "qemu.log"), "wb") as log:
        qemu = proc.start(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, pass_fds=fds)
    for p in ports:
        p.theirs.close()
    with proc.terminal_kept():
        if terminal:
            tty.setraw(0)
        said = _relay(qemu, *ports)
    qemu.wait()
    lines = said.split(b"\n")
    if len(lines) == 3 and lines[0] == b"run" and lines[1].isdigit():
        return int(lines[1])
    for name in ("console", "qemu.log"):
        with contextlib.suppress(FileNotFoundError), open(os.path.join(work, name), "rb") as f:
            os.write(2, b"".join(f.readlines()[-40:]))
    raise proc.Fatal("the board did not run the command (console above)")


def _relay(qemu, out, err, status, feed):
    """Carries the streams until qemu has closed every port; returns what
    the status port said. FEED is "in" or "term", which takes standard
    input; standard input is read only while FEED has nothing pending, so
    that a guest that reads slowly holds back a fast writer."""
    sel = selectors.PollSelector()
    for p in (out, err, status, feed):
        sel.register(p.ours, selectors.EVENT_READ, p)
    open_ports = 4
    _read_input(sel, True)
    shown, ours_to_close = _terminal_out() if feed.name == "term" else (None, False)
    sinks = {out: 1, err: 2, feed: shown}
    said = b""
    deadline = time.monotonic() + BOOT_SECONDS
    try:
        while open_ports:
            waiting = deadline is not None and not said.startswith(b"run\n")
            events = sel.select(max(0.0, deadline - time.monotonic()) if waiting else None)
            if waiting and not events:
                qemu.kill()  # a boot that never gets to the command
                deadline = None
            for key, mask in events:
                p = key.data
                if p is None:
                    _take_input(sel, feed)
                    continue
                if mask & selectors.EVENT_WRITE:
                    _send(sel, p)
                if mask & selectors.EVENT_READ:
                    data = _receive(p)
                    if data is None:
                        continue
                    if not data:
                        sel.unregister(p.ours)
                        open_ports -= 1
                        if p is feed:
                            _read_input(sel, False)
                    elif p is status:
                        said += data
                    elif sinks[p] is not None:
                        _write_all(sinks[p], data)
    finally:
        if ours_to_close:
            os.close(shown)
    return said


def _read_input(sel, on):
    """Standard input is watched, or not."""
    if on and 0 not in sel.get_map():
        sel.register(0, selectors.EVENT_READ, None)
    elif not on and 0 in sel.get_map():
        sel.unregister(0)


def _take_input(sel, feed):
    try:
        data = os.read(0, 65536)
    except BlockingIOError:
        return
    _read_input(sel, False)
    if data:
        feed.pending = data
        sel.modify(feed.ours, selectors.EVENT_READ | selectors.EVENT_WRITE, feed)
    elif feed.name == "in":
        # The command's standard input ends where the caller's does.
        with contextlib.suppress(OSError):
            feed.ours.shutdown(socket.SHUT_WR)


def _send(sel, feed):
    try:
        feed.pending = feed.pending[feed.ours.send(feed.pending):]
    except BlockingIOError:
        return
    except OSError:
        feed.pending = b""  # qemu is gone; the port's end comes next
    if not feed.pending:
        sel.modify(feed.ours, selectors.EVENT_READ, feed)
        _read_input(sel, True)


def _receive(p):
    """What came through P's socket: None when nothing did after all, b""
    when qemu closed it."""
    try:
        return p.ours.recv(65536)
    except BlockingIOError:
        return None
    except OSError:
        return b""
