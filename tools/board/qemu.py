# SPDX-License-Identifier: MIT
"""Runs the kernel view in qemu. qemu boots its virt machine with the
kernel, the initramfs, the boot tree and the eFuse image.

The command's streams go over four virtio console ports. Each port is a
socket pair, and qemu gets one end of it. board-relay
(tools/board/relay.cpp) is the other end on the board, and its header
describes what each port carries. On this side:

- "out" and "err" go to this process's standard output and error;
- "in" comes from its standard input; with a terminal, "term" takes its
  place and carries the board's pty both ways;
- "status" says when the command starts and how it ended. It also takes
  the terminal's size, and the word that every byte has arrived.

The kernel's own console and qemu's messages go to one file, the boot log.
When the board fails, the tool shows the log's end and keeps the log in
TMPDIR. With --verbose, they go to standard error as they come instead."""

from __future__ import annotations

import collections
import contextlib
import os
import select
import signal
import socket
import stat
import tempfile
import termios
import time
import tty
import typing

from . import files, proc, tree

if typing.TYPE_CHECKING:
    import libfdt

MACHINE = "virt,dtb-randomness=off"
OPTIONS = ["-cpu", "cortex-a57", "-m", "1G", "-smp", "1", "-nic", "none", "-no-reboot", "-display", "none",
           "-monitor", "none"]

# How long a boot may take before the command starts.
BOOT_SECONDS = 300

# The boot logs of failed runs stay in TMPDIR under this prefix, the
# newest KEPT_LOGS of them. The prefix is not a work directory's, so the
# sweep of work directories never takes them.
KEPT_PREFIX = "efuse-boot-log."
KEPT_LOGS = 10

# The size of qemu's own tree. qemu writes a tree it dumps to a new file
# beside the path it is given, then renames it.
_QEMU_TREE = 1 << 20

# How much one stream may buffer for a reader that falls behind. Past this
# limit the tool stops reading the stream's port, and qemu holds back the
# writer on the board. The other streams go on.
LIMIT = 4 << 20
BLOCK = 1 << 20

# How often a run checks whether it holds the terminal again, while
# another job holds it. `fg` sends no signal to a job that is already
# running, so the run has to look.
_FOREGROUND_SECONDS = 0.2


def q(value):
    """Quotes VALUE for use inside a qemu option: a comma ends the value
    unless it is doubled."""
    return value.replace(",", ",,")


def _dumped(args: list[str], path: str, what: str, **kw: typing.Any) -> bytes:
    """Runs qemu's ARGS with dumpdtb=PATH, which writes the tree qemu would
    boot with to PATH and exits, and returns the tree. A failure raises
    Fatal, "qemu-system-aarch64 cannot make WHAT", with its cause. qemu does
    not say why a write failed, so the cause of one is found by writing as
    much to PATH here."""
    p = proc.completed([*args, "-machine", f"dumpdtb={q(path)}"], stdin=proc.DEVNULL,
                       stdout=proc.DEVNULL, stderr=proc.PIPE, **kw)
    if p.returncode == 0:
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise proc.Fatal(f"{path}: {e.strerror}") from None
    said = p.stderr.decode(errors="replace").strip().splitlines()
    if said and "Failed dumping dtb" in said[-1]:
        files.write_file(path, bytes(_QEMU_TREE))  # names a full or read-only TMPDIR
        os.unlink(path)
    why = said[-1].removeprefix("qemu-system-aarch64: ") if said else f"status {p.returncode}"
    raise proc.Fatal(f"qemu-system-aarch64 cannot make {what}: {why}")


def given_size(size: int) -> int:
    """Returns the size of the tree that qemu gives the kernel for a -dtb of
    SIZE bytes. qemu loads it into twice its size and 10,000 bytes more,
    for room to add to it, and gives the kernel all of that."""
    return 2 * (size + 10000)


def virt_tree(work: str) -> "libfdt.Fdt":
    """Returns qemu's own tree of the machine that the board boots on."""
    return tree.load(_dumped(["qemu-system-aarch64", "-M", MACHINE, *OPTIONS], os.path.join(work, "virt.dtb"),
                             "its virt tree"))


class _Port:
    """One console port: this process's end of its socket pair."""

    def __init__(self, name):
        self.name = name
        self.ours, self.theirs = socket.socketpair()
        self.ours.setblocking(False)

    def options(self):
        return ["-chardev", f"socket,id={self.name},fd={self.theirs.fileno()}",
                "-device", f"virtserialport,chardev={self.name},name={self.name}"]

    def fileno(self):
        return self.ours.fileno()

    def read(self, n):
        try:
            return self.ours.recv(n)
        except BlockingIOError:
            return None
        except OSError:
            return b""  # qemu is gone

    def write(self, data):
        try:
            return self.ours.send(data)
        except BlockingIOError:
            return 0
        except OSError:
            return len(data)  # qemu is gone, so drop the bytes


class _Input:
    """Standard input. It is read only after poll says it is ready, so a
    read from a pipe or a terminal never waits. O_NONBLOCK is not set on
    it, because the caller and other processes share its file
    description."""

    def fileno(self):
        return 0

    def read(self, n):
        try:
            return os.read(0, n)
        except BlockingIOError:
            return None
        except OSError:
            return b""  # the terminal hung up


class _Output:
    """Writes to descriptor FD without ever waiting.

    - A pipe or a terminal is opened again through /proc. That gives this
      process a file description of its own, which can be non-blocking.
    - A socket is written with MSG_DONTWAIT.
    - Anything else (a file, /dev/null) never makes a writer wait for
      another process, so it is written as it is."""

    def __init__(self, fd, path=None):
        self.fd, self.ours, self.sock = fd, False, None
        mode = os.fstat(fd).st_mode
        if stat.S_ISSOCK(mode):
            self.sock = socket.socket(fileno=os.dup(fd))
        elif stat.S_ISFIFO(mode) or os.isatty(fd):
            flags = os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
            with contextlib.suppress(OSError):
                self.fd = os.open(path or f"/proc/self/fd/{fd}", flags)
                self.ours = True

    def fileno(self):
        return self.sock.fileno() if self.sock else self.fd

    def write(self, data):
        try:
            if self.sock:
                return self.sock.send(data, socket.MSG_DONTWAIT)
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0

    def close(self):
        if self.sock:
            self.sock.close()
        elif self.ours:
            os.close(self.fd)


class _Discard:
    """The sink for a port that carries nothing in this direction."""

    def fileno(self):
        return None

    def write(self, data):
        return len(data)


class _Stream:
    """One stream. It reads bytes from SOURCE and writes them to SINK
    through a buffer of at most LIMIT bytes. It reads SOURCE only while the
    buffer has room, so a slow sink holds back only this stream.

    Every stream is a _Stream, the status port's lines too, and the one
    poll loop in _relay serves them all. MOVED counts the bytes read from
    SOURCE. When SOURCE is None, the stream is a buffer that the caller
    puts lines in."""

    def __init__(self, source, sink):
        self.source, self.sink = source, sink
        self.chunks, self.size, self.offset = collections.deque(), 0, 0
        self.ended, self.moved = source is None, 0
        self.paused = False

    def wants_read(self):
        return not self.ended and not self.paused and self.size < LIMIT

    def wants_write(self):
        return self.size > 0

    def drained(self):
        return self.ended and not self.size

    def put(self, data):
        self.chunks.append(data)
        self.size += len(data)

    def read(self):
        data = self.source.read(min(BLOCK, LIMIT - self.size))
        if data is None:
            return
        if not data:
            self.ended = True
            return
        self.moved += len(data)
        self.put(data)

    def write(self):
        while self.chunks:
            view = memoryview(self.chunks[0])[self.offset:]
            n = self.sink.write(view)
            self.size -= n
            if n < len(view):
                self.offset += n
                return
            self.chunks.popleft()
            self.offset = 0


class _Lines:
    """The sink of the status port. It collects the board's lines as they
    arrive."""

    def __init__(self):
        self.partial, self.lines = b"", []

    def fileno(self):
        return None

    def write(self, data):
        self.partial += bytes(data)
        *whole, self.partial = self.partial.split(b"\n")
        self.lines += [w.decode(errors="replace") for w in whole]
        return len(data)


class _Terminal:
    """The caller's terminal on standard input.

    The run makes the terminal raw and reads its keys only while the run's
    process group is the terminal's foreground group. A run in the
    background of a shell leaves the terminal's settings and keys to the
    shell, though its output is still shown. It takes them once it is
    brought to the foreground. The terminal is set raw with TCSANOW, which
    keeps what the user typed before. At the end, the run restores the
    settings it found."""

    def __init__(self):
        self.saved = None

    @staticmethod
    def foreground():
        try:
            return os.tcgetpgrp(0) == os.getpgrp()
        except OSError:
            return True  # not the run's controlling terminal, so no other job can hold it

    def take(self):
        """Makes the terminal raw when the run is in the foreground, and
        returns whether it is."""
        if not self.foreground():
            return False
        try:
            if self.saved is None:
                self.saved = termios.tcgetattr(0)
            tty.setraw(0, termios.TCSANOW)
        except termios.error:
            return False  # the terminal is gone
        return True

    def give_back(self):
        if self.saved is not None and self.foreground():
            proc.restore_terminal(0, self.saved)


def terminal_fds():
    """Returns which of descriptors 1 and 2 are the terminal on standard
    input."""
    rdev = os.fstat(0).st_rdev
    return [fd for fd in (1, 2) if os.isatty(fd) and os.fstat(fd).st_rdev == rdev]


def _terminal_output():
    """Returns where the board's terminal is shown: the caller's standard
    output or standard error when it is the terminal, and the terminal
    itself otherwise."""
    fds = terminal_fds()
    if fds:
        return _Output(fds[0])
    return _Output(0, os.ttyname(0))


def run(kernel: str, work: str, initrd: str, dtb: str, image: str, terminal: bool, dump: str | None = None,
        verbose: bool = False) -> int:
    """Boots the board and relays its streams until it powers off. Returns
    the command's exit status, or minus the signal that ended it. DUMP, if
    given, is where the tree the kernel gets is written first. With
    VERBOSE, the kernel boots without "quiet", and its console and qemu's
    messages go to standard error as they come."""
    ports = {name: _Port(name) for name in ("out", "err", "status", "term" if terminal else "in")}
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
        qemu = proc.start(args, stdin=proc.DEVNULL, stdout=out, stderr=out, pass_fds=fds)
    finally:
        os.close(out)
    for p in ports.values():
        p.theirs.close()
    ended, failed = _relay(qemu, ports, _Terminal() if terminal else None)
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
    mode = os.fstat(fd).st_mode
    if stat.S_ISFIFO(mode) or os.isatty(fd):
        with contextlib.suppress(OSError):
            return os.open(f"/proc/self/fd/{fd}", os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    return os.dup(fd)


def _keep_log(log: str) -> str | None:
    """Moves the boot log LOG from the work directory, which is removed, to
    a new file in TMPDIR, and removes all but the newest KEPT_LOGS of this
    user's kept logs there. Returns the new path, or None when LOG cannot be
    kept."""
    tmp = proc.temp_dir()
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


def _relay(qemu, ports, term):
    """Carries the streams until qemu has closed every port. Returns (how
    the command ended, as run() returns it, or None; what failed, or
    None). TERM is the _Terminal, or None."""
    lines = _Lines()
    status = _Stream(ports["status"], lines)
    said = _Stream(None, ports["status"])  # the lines sent to the board
    outputs = {"out": _Stream(ports["out"], _Output(1)), "err": _Stream(ports["err"], _Output(2))}
    if term:
        outputs["term"] = _Stream(ports["term"], _terminal_output())
        keys = _Stream(_Input(), ports["term"])
        keys.paused = True  # until the command starts and the run holds the terminal
        back = []
    else:
        keys = _Stream(_Input(), ports["in"])
        back = [_Stream(ports["in"], _Discard())]  # only the port's end comes back this way
    from_ports = [status, *outputs.values(), *back]
    streams = [*from_ports, said, keys]

    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)

    def woken(signum, _frame):
        with contextlib.suppress(OSError):
            os.write(wake_w, bytes([signum]))

    handlers = {s: signal.signal(s, woken) for s in (signal.SIGWINCH, signal.SIGCONT)} if term else {}
    deadline = time.monotonic() + BOOT_SECONDS
    started = input_shut = acked = False
    ended = failed = expected = lost = None
    try:
        while not all(s.drained() for s in from_ports):
            for s in streams:
                if s.wants_write() and s.sink.fileno() is None:
                    s.write()
            for line in lines.lines:
                words = line.split()
                if line == "run":
                    started = True
                elif words[:1] in (["exit"], ["signal"]) and len(words) == 5 and all(w.isdigit() for w in words[1:]):
                    ended = int(words[1]) if words[0] == "exit" else -int(words[1])
                    expected = [int(w) for w in words[2:]]
                elif words[:1] == ["fail"]:
                    failed = line[len("fail "):]
                    said.put(b"done\n")
            lines.lines = []
            got = [outputs[n].moved if n in outputs else 0 for n in ("out", "err", "term")]
            if expected and not acked and all(g >= e for g, e in zip(got, expected)):
                said.put(b"done\n")  # every byte has arrived, so the board may power off
                acked = True
            if expected and not acked:
                # A port that ends short of what the board sent on it will
                # never bring the rest: say so, and let the board go.
                short = [f"{e - g} of {e} bytes on {n}" for n, g, e in zip(("out", "err", "term"), got, expected)
                         if g < e and outputs[n].ended]
                if short:
                    lost = f"the command's output was cut short: {', '.join(short)} never came"
                    said.put(b"done\n")
                    acked = True
            if status.ended:
                keys.ended = True  # qemu is gone, so nothing takes input any more
            if term and started and keys.paused:
                keys.paused = not term.take()
            if not term and keys.drained() and not input_shut:
                # Standard input has ended. Shut the port for writing, and
                # the board reads that as the end of the command's input.
                with contextlib.suppress(OSError):
                    ports["in"].ours.shutdown(socket.SHUT_WR)
                input_shut = True

            timeout = None
            if not started and not failed:
                timeout = max(0.0, deadline - time.monotonic())
            elif term and keys.paused and not keys.ended:
                timeout = _FOREGROUND_SECONDS
            watched = _watch(streams, wake_r)
            events = watched.poll.poll(None if timeout is None else timeout * 1000)
            if not started and not failed and time.monotonic() >= deadline:
                qemu.kill()  # the boot never reached the command
                failed = f"the board did not start the command within {BOOT_SECONDS} s"
            for fd, mask in events:
                if fd == wake_r:
                    _woken(wake_r, term, said, keys)
                    continue
                for s, reading in watched.users[fd]:
                    if reading and mask & (_READ | _GONE):
                        s.read()
                    elif not reading and mask & (_WRITE | _GONE):
                        s.write()
    finally:
        for s, h in handlers.items():
            signal.signal(s, h)
        os.close(wake_r)
        os.close(wake_w)
        if term:
            term.give_back()
        for s in outputs.values():
            s.sink.close()
    if lost:
        return None, lost
    if ended is not None and not acked:
        return None, "the board powered off before all of the command's output came"
    return ended, failed


_READ = select.POLLIN | select.POLLPRI
_WRITE = select.POLLOUT
_GONE = select.POLLHUP | select.POLLERR | select.POLLNVAL


class _Watched:
    def __init__(self):
        self.poll, self.users = select.poll(), {}


def _watch(streams, wake_r):
    """Builds a poll object for what each stream waits for. It also records
    which streams wait on each descriptor, as pairs (stream, whether it
    reads)."""
    masks = {wake_r: select.POLLIN}
    w = _Watched()
    w.users[wake_r] = []
    for s in streams:
        for reading, end, wants in ((True, s.source, s.wants_read()), (False, s.sink, s.wants_write())):
            fd = end.fileno() if wants else None
            if fd is None:
                continue
            masks[fd] = masks.get(fd, 0) | (_READ if reading else _WRITE)
            w.users.setdefault(fd, []).append((s, reading))
    for fd, mask in masks.items():
        w.poll.register(fd, mask)
    return w


def _woken(wake_r, term, said, keys):
    """Handles the signals that woke the relay. A resize is passed on to
    the board. After a stop, the terminal is checked again, because the
    shell may have changed its settings."""
    with contextlib.suppress(BlockingIOError):
        signums = os.read(wake_r, 64)
        if signal.SIGWINCH in signums:
            size = os.get_terminal_size(0)
            said.put(f"size {size.lines} {size.columns}\n".encode())
        if signal.SIGCONT in signums:
            keys.paused = True
