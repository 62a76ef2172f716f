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
- "status" carries the lines that protocol.def lists, both ways: when the
  command starts and how it ended; and from this side, the terminal's
  size, and that every byte has arrived.

The kernel's own console goes to a file. The tool shows that file when
the board fails."""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import os
import re
import select
import signal
import socket
import stat
import subprocess
import termios
import time
import tty

from . import proc, tree

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, Protocol

    class _Source(Protocol):
        def fileno(self) -> int: ...
        def read(self, n: int) -> bytes | None: ...

    class _Sink(Protocol):
        def fileno(self) -> int | None: ...
        def write(self, data: memoryview) -> int: ...

MACHINE = "virt,dtb-randomness=off"
OPTIONS = ["-cpu", "cortex-a57", "-m", "1G", "-smp", "1", "-nic", "none", "-no-reboot", "-display", "none",
           "-monitor", "none"]

# How long a boot may take before the command starts.
BOOT_SECONDS = 300

# How much one stream may buffer for a reader that falls behind. Past this
# limit the tool stops reading the stream's port, and qemu holds back the
# writer on the board. The other streams go on.
LIMIT = 4 << 20
BLOCK = 1 << 20

# How often a run checks whether it holds the terminal again, while
# another job holds it. `fg` sends no signal to a job that is already
# running, so the run has to look.
_FOREGROUND_SECONDS = 0.2


def q(value: str) -> str:
    """Quotes VALUE for use inside a qemu option: a comma ends the value
    unless it is doubled."""
    return value.replace(",", ",,")


def virt_tree(work: str) -> Any:
    """Returns qemu's own tree of the machine that the board boots on."""
    path = os.path.join(work, "virt.dtb")
    if proc.output(["qemu-system-aarch64", "-M", f"{MACHINE},dumpdtb={q(path)}", *OPTIONS]) is None:
        raise proc.Fatal("qemu-system-aarch64 cannot make its virt tree")
    with open(path, "rb") as f:
        return tree.load(f.read())


# The status port's lines, read from protocol.def, which board-relay
# includes too.

PROTOCOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "protocol.def")


@dataclasses.dataclass(frozen=True)
class LineKind:
    sender: str  # "BOARD" or "PC"
    fields: int
    rest: bool  # whether the last field takes the rest of the line


def read_protocol(path: str = PROTOCOL) -> dict[str, LineKind]:
    """Returns the lines that protocol.def lists, by their words."""
    with open(path) as f:
        text = f.read()
    kinds = {}
    for m in re.finditer(r'^FROM_(BOARD|PC)\((\w+), "([^"]*)"\)$', text, re.M):
        names = m[3].split()
        kinds[m[2]] = LineKind(m[1], len(names), bool(names) and names[-1].endswith("..."))
    return kinds


LINES = read_protocol()


def line(word: str, *fields: object) -> bytes:
    """Returns the line WORD with FIELDS that this side sends, with its
    newline."""
    kind = LINES.get(word)
    if kind is None or kind.sender != "PC" or len(fields) != kind.fields:
        raise ValueError(f"protocol.def has no line {word!r} of {len(fields)} fields from the PC")
    return " ".join([word, *map(str, fields)]).encode() + b"\n"


def heard(text: str) -> tuple[str, list[str]] | None:
    """Reads a line from the board. Returns its word and fields, or None
    for a line that protocol.def does not list as the board's with that
    many fields."""
    word = text.split(" ", 1)[0]
    kind = LINES.get(word)
    if kind is None or kind.sender != "BOARD":
        return None
    parts = text.split(" ", kind.fields if kind.rest else -1)
    if len(parts) != kind.fields + 1:
        return None
    return word, parts[1:]


def _numbers(fields: list[str]) -> list[int] | None:
    return [int(f) for f in fields] if all(f.isascii() and f.isdigit() for f in fields) else None


class _Terminal:
    """The caller's terminal on standard input.

    The run makes the terminal raw and reads its keys only while the run's
    process group is the terminal's foreground group. A run in the
    background of a shell leaves the terminal's settings and keys to the
    shell, though its output is still shown. It takes them once it is
    brought to the foreground. The terminal is set raw with TCSANOW, which
    keeps what the user typed before. At the end, the run restores the
    settings it found."""

    def __init__(self) -> None:
        self.saved: list[Any] | None = None

    @staticmethod
    def foreground() -> bool:
        try:
            return os.tcgetpgrp(0) == os.getpgrp()
        except OSError:
            return True  # not the run's controlling terminal, so no other job can hold it

    def take(self) -> bool:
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

    def give_back(self) -> None:
        if self.saved is not None and self.foreground():
            proc.restore_terminal(0, self.saved)


def terminal_fds() -> list[int]:
    """Returns which of descriptors 1 and 2 are the terminal on standard
    input."""
    rdev = os.fstat(0).st_rdev
    return [fd for fd in (1, 2) if os.isatty(fd) and os.fstat(fd).st_rdev == rdev]


def _terminal_output() -> _Output:
    """Returns where the board's terminal is shown: the caller's standard
    output or standard error when it is the terminal, and the terminal
    itself otherwise."""
    fds = terminal_fds()
    if fds:
        return _Output(fds[0])
    return _Output(0, os.ttyname(0))


# The streams.

class _Port:
    """One console port: this process's end of its socket pair."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.ours, self.theirs = socket.socketpair()
        self.ours.setblocking(False)

    def options(self) -> list[str]:
        return ["-chardev", f"socket,id={self.name},fd={self.theirs.fileno()}",
                "-device", f"virtserialport,chardev={self.name},name={self.name}"]

    def fileno(self) -> int:
        return self.ours.fileno()

    def read(self, n: int) -> bytes | None:
        try:
            return self.ours.recv(n)
        except BlockingIOError:
            return None
        except OSError:
            return b""  # qemu is gone

    def write(self, data: memoryview | bytes) -> int:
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

    def fileno(self) -> int:
        return 0

    def read(self, n: int) -> bytes | None:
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

    def __init__(self, fd: int, path: str | None = None) -> None:
        self.fd, self.ours, self.sock = fd, False, None
        mode = os.fstat(fd).st_mode
        if stat.S_ISSOCK(mode):
            self.sock = socket.socket(fileno=os.dup(fd))
        elif stat.S_ISFIFO(mode) or os.isatty(fd):
            flags = os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
            with contextlib.suppress(OSError):
                self.fd = os.open(path or f"/proc/self/fd/{fd}", flags)
                self.ours = True

    def fileno(self) -> int:
        return self.sock.fileno() if self.sock else self.fd

    def write(self, data: memoryview) -> int:
        try:
            if self.sock:
                return self.sock.send(data, socket.MSG_DONTWAIT)
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0

    def close(self) -> None:
        if self.sock:
            self.sock.close()
        elif self.ours:
            os.close(self.fd)


class _Discard:
    """The sink for a port that carries nothing in this direction."""

    def fileno(self) -> None:
        return None

    def write(self, data: memoryview) -> int:
        return len(data)


class _Stream:
    """One stream. It reads bytes from SOURCE and writes them to SINK
    through a buffer of at most LIMIT bytes. It reads SOURCE only while the
    buffer has room, so a slow sink holds back only this stream.

    Every stream is a _Stream, the status port's lines too, and the one
    poll loop in _relay serves them all. MOVED counts the bytes read from
    SOURCE. When SOURCE is None, the stream is a buffer that the caller
    puts lines in."""

    def __init__(self, source: _Source | None, sink: _Sink) -> None:
        self.source, self.sink = source, sink
        self.chunks: collections.deque[bytes] = collections.deque()
        self.size, self.offset = 0, 0
        self.ended, self.moved = source is None, 0
        self.paused = False

    def wants_read(self) -> bool:
        return not self.ended and not self.paused and self.size < LIMIT

    def wants_write(self) -> bool:
        return self.size > 0

    def drained(self) -> bool:
        return self.ended and not self.size

    def put(self, data: bytes) -> None:
        self.chunks.append(data)
        self.size += len(data)

    def read(self) -> None:
        assert self.source is not None  # a stream without one never reads
        data = self.source.read(min(BLOCK, LIMIT - self.size))
        if data is None:
            return
        if not data:
            self.ended = True
            return
        self.moved += len(data)
        self.put(data)

    def write(self) -> None:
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

    def __init__(self) -> None:
        self.partial, self.lines = b"", list[str]()

    def fileno(self) -> None:
        return None

    def write(self, data: memoryview) -> int:
        self.partial += bytes(data)
        *whole, self.partial = self.partial.split(b"\n")
        self.lines += [w.decode(errors="replace") for w in whole]
        return len(data)


def run(kernel: str, work: str, initrd: str, dtb: str, image: str, terminal: bool, dump: str | None = None) -> int:
    """Boots the board and relays its streams until it powers off. Returns
    the command's exit status, or minus the signal that ended it."""
    ports = {name: _Port(name) for name in ("out", "err", "status", "term" if terminal else "in")}
    args = ["qemu-system-aarch64", "-M", MACHINE, *OPTIONS,
            "-kernel", os.path.join(kernel, "vmlinuz"), "-initrd", initrd, "-dtb", dtb,
            "-append", "console=ttyAMA0 panic=-1 quiet rdinit=/init",
            "-device", f"loader,file={q(image)},addr={tree.REGION:#x},force-raw=on",
            "-chardev", f"file,id=console,path={q(os.path.join(work, 'console'))}", "-serial", "chardev:console",
            "-device", "virtio-serial-device"]
    for p in ports.values():
        args += p.options()
    fds = [p.theirs.fileno() for p in ports.values()]
    if dump and proc.output([*args, "-machine", f"dumpdtb={q(dump)}"], pass_fds=fds) is None:
        raise proc.Fatal("qemu-system-aarch64 cannot write the tree it gives the kernel")
    with open(os.path.join(work, "qemu.log"), "wb") as log:
        # qemu runs in a process group of its own, so the caller's terminal
        # never interrupts or stops it: the terminal's keys are the tool's
        # to act on.
        qemu = proc.start(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, pass_fds=fds,
                          own_group=True)
    for p in ports.values():
        p.theirs.close()
    ended, failed = _relay(qemu, ports, _Terminal() if terminal else None)
    qemu.wait()
    if ended is not None:
        return ended
    for name in ("console", "qemu.log"):
        with contextlib.suppress(FileNotFoundError), open(os.path.join(work, name), "rb") as f:
            os.write(2, b"".join(f.readlines()[-40:]))
    raise proc.Fatal(failed or "the board did not run the command (its boot log above)")


class _Relay:
    """The PC's half of one run: the streams, what the status port says,
    and where the run stands on the caller's terminal (TERM, a _Terminal,
    or None without one)."""

    def __init__(self, ports: dict[str, _Port], term: _Terminal | None) -> None:
        self.ports, self.term = ports, term
        self.lines = _Lines()
        self.status = _Stream(ports["status"], self.lines)
        self.said = _Stream(None, ports["status"])  # the lines sent to the board
        self.opened = [_Output(1), _Output(2)]  # closed at the end
        self.outputs = {"out": _Stream(ports["out"], self.opened[0]), "err": _Stream(ports["err"], self.opened[1])}
        back: list[_Stream] = []
        if term:
            self.opened.append(_terminal_output())
            self.outputs["term"] = _Stream(ports["term"], self.opened[2])
            self.keys = _Stream(_Input(), ports["term"])
            self.keys.paused = True  # until the command runs and the run holds the terminal
        else:
            self.keys = _Stream(_Input(), ports["in"])
            back = [_Stream(ports["in"], _Discard())]  # only the port's end comes back this way
        self.from_ports = [self.status, *self.outputs.values(), *back]
        self.streams = [*self.from_ports, self.said, self.keys]
        self.started = False  # the command has started
        self.expected: list[int] | None = None  # the bytes of the command's end
        self.ended: int | None = None
        self.failed: str | None = None
        self.lost: str | None = None
        self.acked = self.input_shut = False

    # The status port.

    def tell(self, word: str, *fields: object) -> None:
        self.said.put(line(word, *fields))

    def heard_run(self, _fields: list[str]) -> None:
        self.started = True

    def heard_exit(self, fields: list[str]) -> None:
        numbers = _numbers(fields)
        if numbers is not None:
            self.ended, self.expected = numbers[0], numbers[1:]

    def heard_signal(self, fields: list[str]) -> None:
        numbers = _numbers(fields)
        if numbers is not None:
            self.ended, self.expected = -numbers[0], numbers[1:]

    def heard_fail(self, fields: list[str]) -> None:
        self.failed = fields[0]
        self.tell("done")

    # What each line from the board does: every FROM_BOARD line of
    # protocol.def.
    HEARD: dict[str, Callable[["_Relay", list[str]], None]] = {
        "run": heard_run,
        "exit": heard_exit,
        "signal": heard_signal,
        "fail": heard_fail,
    }

    def got(self) -> list[int]:
        """The bytes that have come on the ports out, err and the
        terminal's."""
        return [self.outputs[n].moved if n in self.outputs else 0 for n in ("out", "err", "term")]

    def follow(self) -> None:
        """Acts on what the board said, and on the bytes that came."""
        for s in self.streams:
            if s.wants_write() and s.sink.fileno() is None:
                s.write()
        for text in self.lines.lines:
            h = heard(text)
            if h:
                self.HEARD[h[0]](self, h[1])
        self.lines.lines = []
        self._check_end()
        if self.status.ended:
            self.keys.ended = True  # qemu is gone, so nothing takes input any more
        if not self.term and self.keys.drained() and not self.input_shut:
            # Standard input has ended. Shut the port for writing, and the
            # board reads that as the end of the command's input.
            with contextlib.suppress(OSError):
                self.ports["in"].ours.shutdown(socket.SHUT_WR)
            self.input_shut = True

    def _check_end(self) -> None:
        if not self.expected or self.acked:
            return
        got = self.got()
        if all(g >= e for g, e in zip(got, self.expected)):
            self.tell("done")  # every byte has arrived, so the board may power off
            self.acked = True
            return
        # A port that ends short of what the board sent on it will never
        # bring the rest: say so, and let the board go.
        short = [f"{e - g} of {e} bytes on {n}" for n, g, e in zip(("out", "err", "term"), got, self.expected)
                 if g < e and self.outputs[n].ended]
        if short:
            self.lost = f"the command's output was cut short: {', '.join(short)} never came"
            self.tell("done")
            self.acked = True

    # Where the run stands on the caller's terminal.

    def settle(self) -> None:
        """Takes the caller's terminal once the command has started, and
        again after a continue, while the run is in its foreground."""
        if self.term and self.started and self.keys.paused:
            self.keys.paused = not self.term.take()

    def woken(self, signums: bytes) -> None:
        """Handles the signals that woke the relay. A resize is passed on to
        the board. After a stop, the terminal is checked again, because the
        shell may have changed its settings."""
        if signal.SIGWINCH in signums:
            size = os.get_terminal_size(0)
            self.tell("size", size.lines, size.columns)
        if signal.SIGCONT in signums:
            self.keys.paused = True

    # The streams.

    def drained(self) -> bool:
        return all(s.drained() for s in self.from_ports)

    def pump(self, wake_r: int, timeout: float | None) -> None:
        """Waits until a stream can move or a signal comes, at most TIMEOUT
        seconds, and moves what it can."""
        watched = _watch(self.streams, wake_r)
        for fd, mask in watched.poll.poll(None if timeout is None else timeout * 1000):
            if fd == wake_r:
                with contextlib.suppress(BlockingIOError):
                    self.woken(os.read(wake_r, 64))
                continue
            for s, reading in watched.users[fd]:
                if reading and mask & (_READ | _GONE):
                    s.read()
                elif not reading and mask & (_WRITE | _GONE):
                    s.write()

    def close(self) -> None:
        if self.term:
            self.term.give_back()
        for o in self.opened:
            o.close()

    def result(self) -> tuple[int | None, str | None]:
        if self.lost:
            return None, self.lost
        if self.ended is not None and not self.acked:
            return None, "the board powered off before all of the command's output came"
        return self.ended, self.failed


def _relay(qemu: proc.Process | None, ports: dict[str, _Port], term: _Terminal | None
           ) -> tuple[int | None, str | None]:
    """Carries the streams until qemu has closed every port. Returns (how
    the command ended, as run() returns it, or None; what failed, or
    None). TERM is the _Terminal, or None."""
    relay = _Relay(ports, term)
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)

    def woken(signum: int, _frame: object) -> None:
        with contextlib.suppress(OSError):
            os.write(wake_w, bytes([signum]))

    watched = (signal.SIGWINCH, signal.SIGCONT) if term else ()
    handlers = {s: signal.signal(s, woken) for s in watched}
    deadline = time.monotonic() + BOOT_SECONDS
    try:
        while not relay.drained():
            relay.follow()
            relay.settle()
            timeout = None
            if not relay.started and not relay.failed:
                timeout = max(0.0, deadline - time.monotonic())
            elif term and relay.keys.paused and not relay.keys.ended:
                timeout = _FOREGROUND_SECONDS
            relay.pump(wake_r, timeout)
            if not relay.started and not relay.failed and time.monotonic() >= deadline and qemu:
                qemu.kill()  # the boot never reached the command
                relay.failed = f"the board did not start the command within {BOOT_SECONDS} s"
    finally:
        for s, h in handlers.items():
            signal.signal(s, h)
        os.close(wake_r)
        os.close(wake_w)
        relay.close()
    return relay.result()


_READ = select.POLLIN | select.POLLPRI
_WRITE = select.POLLOUT
_GONE = select.POLLHUP | select.POLLERR | select.POLLNVAL


class _Watched:
    def __init__(self) -> None:
        self.poll = select.poll()
        self.users: dict[int, list[tuple[_Stream, bool]]] = {}


def _watch(streams: list[_Stream], wake_r: int) -> _Watched:
    """Builds a poll object for what each stream waits for. It also records
    which streams wait on each descriptor, as pairs (stream, whether it
    reads)."""
    masks = {wake_r: select.POLLIN}
    w = _Watched()
    w.users[wake_r] = []
    for s in streams:
        ends: tuple[tuple[bool, _Source | _Sink | None, bool], ...] = (
            (True, s.source, s.wants_read()), (False, s.sink, s.wants_write()))
        for reading, end, wants in ends:
            fd = end.fileno() if wants and end else None
            if fd is None:
                continue
            masks[fd] = masks.get(fd, 0) | (_READ if reading else _WRITE)
            w.users.setdefault(fd, []).append((s, reading))
    for fd, mask in masks.items():
        w.poll.register(fd, mask)
    return w
