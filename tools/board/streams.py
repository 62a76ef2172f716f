# SPDX-License-Identifier: MIT
"""The PC's half of the kernel view's streams, while qemu runs the board.

The command's streams go over four virtio console ports. Each port is a
socket pair, and qemu gets one end of it. board-relay
(tools/board/relay.cpp) is the other end on the board, and its header
describes what each port carries. On this side:

- "out" and "err" go to this process's standard output and error;
- "in" comes from its standard input; with a terminal, "term" takes its
  place and carries the board's pty both ways;
- "status" carries the lines that protocol.def lists, both ways: that the
  board is ready, that the command stopped, and how it ended; and from
  this side, whether the run holds the caller's terminal, the terminal's
  size, a reader that went away, and that every byte has arrived.

Every stream has a buffer of its own, and one poll loop (relay) serves
them all, so a slow reader holds back only its own stream."""

from __future__ import annotations

import collections
import contextlib
import errno
import os
import select
import signal
import socket
import stat
import time

from . import proc, protocol, terminal

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Protocol

    class _Source(Protocol):
        def fileno(self) -> int: ...
        def read(self, n: int) -> bytes | None: ...

    class _Sink(Protocol):
        def fileno(self) -> int | None: ...
        def write(self, data: memoryview) -> int: ...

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


class Port:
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


def reopen(fd: int, flags: int, path: str | None = None) -> int | None:
    """Opens the pipe or terminal on FD (or PATH) again through /proc, with
    FLAGS, for a file description of this process's own. Returns None for
    any other file, or when it cannot be opened again."""
    if stat.S_ISFIFO(os.fstat(fd).st_mode) or os.isatty(fd):
        with contextlib.suppress(OSError):
            return os.open(path or f"/proc/self/fd/{fd}", flags | os.O_NOCTTY | os.O_CLOEXEC)
    return None


class _Owned:
    """Descriptor FD (or PATH), as this process's own, so that it never
    makes the tool wait.

    - A pipe or a terminal is opened again through /proc. That gives this
      process a file description of its own, which can be non-blocking.
      The inherited one is shared with the caller and other processes.
    - A socket is used with MSG_DONTWAIT.
    - Anything else (a file, /dev/null) never makes the tool wait for
      another process, so it is used as it is."""

    def __init__(self, fd: int, flags: int, path: str | None = None) -> None:
        self.fd, self.ours, self.sock = fd, False, None
        self.tty = os.isatty(fd)
        if stat.S_ISSOCK(os.fstat(fd).st_mode):
            self.sock = socket.socket(fileno=os.dup(fd))
        elif (own := reopen(fd, flags | os.O_NONBLOCK, path)) is not None:
            self.fd, self.ours = own, True

    def fileno(self) -> int:
        return self.sock.fileno() if self.sock else self.fd

    def close(self) -> None:
        if self.sock:
            self.sock.close()
        elif self.ours:
            os.close(self.fd)


class _Input(_Owned):
    """Standard input. Poll says when it is ready, but another reader of
    the same terminal (a pager, say) may take the bytes first, so the read
    itself must not wait either."""

    def __init__(self) -> None:
        super().__init__(0, os.O_RDONLY)

    def read(self, n: int) -> bytes | None:
        # With SIGTTIN held, a read of the terminal from the background
        # fails with EIO instead of stopping the run.
        with proc.blocked(signal.SIGTTIN):
            try:
                return self.sock.recv(n, socket.MSG_DONTWAIT) if self.sock else os.read(self.fd, n)
            except BlockingIOError:
                return None
            except OSError as e:
                if e.errno == errno.EIO and not terminal.foreground():
                    return None  # another job holds the terminal now
                return b""  # the terminal hung up


class _Output(_Owned):
    """Writes to descriptor FD (or PATH), called NAME in messages, without
    ever waiting. A reader that has gone raises BrokenPipeError. Any other
    failure, such as a full disk, ends the run in one line naming NAME."""

    def __init__(self, fd: int, name: str, path: str | None = None) -> None:
        super().__init__(fd, os.O_WRONLY, path)
        self.name = name

    def write(self, data: memoryview) -> int:
        try:
            if self.sock:
                return self.sock.send(data, socket.MSG_DONTWAIT)
            # With SIGTTOU held, the board's bytes reach a terminal even
            # from the background. The board's own terminal stops its
            # writer there when the caller's terminal has TOSTOP.
            with proc.blocked(signal.SIGTTOU) if self.tty else contextlib.nullcontext():
                return os.write(self.fd, data)
        except BlockingIOError:
            return 0
        except (BrokenPipeError, ConnectionResetError):
            raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE)) from None
        except OSError as e:
            raise proc.Fatal(f"{self.name}: {e.strerror}") from None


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
    poll loop in Relay.pump serves them all. MOVED counts the bytes read from
    SOURCE. When SOURCE is None, the stream is a buffer that the caller
    puts lines in. When the sink's reader goes away, the stream is DROPPED:
    it still reads and counts its bytes, and drops them."""

    def __init__(self, source: _Source | None, sink: _Sink) -> None:
        self.source, self.sink = source, sink
        self.chunks: collections.deque[bytes] = collections.deque()
        self.size, self.offset = 0, 0
        self.ended, self.moved = source is None, 0
        self.paused = self.dropped = False

    def wants_read(self) -> bool:
        return not self.ended and not self.paused and self.size < LIMIT

    def wants_write(self) -> bool:
        return self.size > 0

    def drained(self) -> bool:
        return self.ended and not self.size

    def put(self, data: bytes) -> None:
        if not self.dropped:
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
            try:
                n = self.sink.write(view)
            except BrokenPipeError:
                self.dropped = True
                self.chunks.clear()
                self.size = self.offset = 0
                return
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


def _terminal_output() -> _Output:
    """Returns where the board's terminal is shown: the caller's standard
    output or standard error when it is the terminal, and the terminal
    itself otherwise."""
    fds = terminal.terminal_fds()
    if fds:
        return _Output(fds[0], "the terminal")
    return _Output(0, "the terminal", os.ttyname(0))


# The ports whose bytes the board counts, in the order of the OUT, ERR and
# TERM fields of its status lines.
_COUNTED = ("out", "err", "term")


class Relay:
    """The PC's half of one run: the streams, what the status port says,
    and where the run stands on the caller's terminal (TERM, a terminal.Terminal,
    or None without one)."""

    def __init__(self, ports: dict[str, Port], term: terminal.Terminal | None) -> None:
        self.ports, self.term = ports, term
        self.lines = _Lines()
        self.status = _Stream(ports["status"], self.lines)
        self.said = _Stream(None, ports["status"])  # the lines sent to the board
        out, err = _Output(1, "standard output"), _Output(2, "standard error")
        self.input = _Input()
        self.opened: list[_Owned] = [out, err, self.input]  # closed at the end
        self.outputs = {"out": _Stream(ports["out"], out), "err": _Stream(ports["err"], err)}
        back: list[_Stream] = []
        if term:
            shown = _terminal_output()
            self.opened.append(shown)
            self.outputs["term"] = _Stream(ports["term"], shown)
            self.keys = _Stream(self.input, ports["term"])
            self.keys.paused = True  # until the command runs and the run holds the terminal
        else:
            self.keys = _Stream(self.input, ports["in"])
            back = [_Stream(ports["in"], _Discard())]  # only the port's end comes back this way
        self.from_ports = [self.status, *self.outputs.values(), *back]
        self.streams = [*self.from_ports, self.said, self.keys]
        self.started = False  # the board is ready for the command
        self.front: bool | None = None  # whether the run held the terminal when it last looked
        self.held: str | None = None  # what the terminal was taken for: "boot", "run" or None
        self.told: str | None = None  # what the board last heard: "fg", "bg" or None
        self.parked = False  # the command stays stopped: see follow()
        self.stopping: tuple[int, list[int]] | None = None  # a stop not yet acted on, and its bytes
        self.expected: list[int] | None = None  # the bytes of the command's end
        self.ended: int | None = None
        self.failed: str | None = None
        self.lost: str | None = None
        self.acked = self.input_shut = False
        self.closed: set[str] = set()

    # The status port.

    def tell(self, word: str, *fields: object) -> None:
        self.said.put(protocol.line(word, *fields))

    def heard_ready(self, _fields: list[str]) -> None:
        self.started = True

    def heard_stop(self, fields: list[str]) -> None:
        numbers = protocol.numbers(fields)
        if numbers is not None:
            self.stopping = (numbers[0], numbers[1:])

    def heard_exit(self, fields: list[str]) -> None:
        numbers = protocol.numbers(fields)
        if numbers is not None:
            self.ended, self.expected = numbers[0], numbers[1:]

    def heard_signal(self, fields: list[str]) -> None:
        numbers = protocol.numbers(fields)
        if numbers is not None:
            self.ended, self.expected = -numbers[0], numbers[1:]

    def heard_fail(self, fields: list[str]) -> None:
        self.failed = fields[0]
        self.tell("done")

    # What each line from the board does: every FROM_BOARD line of
    # protocol.def.
    HEARD: dict[str, Callable[["Relay", list[str]], None]] = {
        "ready": heard_ready,
        "stop": heard_stop,
        "exit": heard_exit,
        "signal": heard_signal,
        "fail": heard_fail,
    }

    def got(self) -> list[int]:
        """The bytes that have come on the ports out, err and the
        terminal's."""
        return [self.outputs[n].moved if n in self.outputs else 0 for n in _COUNTED]

    def follow(self) -> None:
        """Acts on what the board said, and on the bytes that came."""
        for s in self.streams:
            if s.wants_write() and s.sink.fileno() is None:
                s.write()
        for text in self.lines.lines:
            h = protocol.heard(text)
            if h:
                self.HEARD[h[0]](self, h[1])
        self.lines.lines = []
        if self.stopping and self._arrived(self.stopping[1]):
            signum = self.stopping[0]
            self.stopping = None
            # A terminal stops the whole job with SIGTSTP, SIGTTIN and
            # SIGTTOU, so the board's terminal has done so too.
            if not self.suspend(signum, group=self.term is not None and signum != signal.SIGSTOP) and not self.front:
                # The kernel dropped the stop, so no shell will bring the
                # run in front. Off the terminal, the command would only
                # stop again, so it stays stopped until the run is in
                # front or continued.
                self.parked = True
        self._check_end()
        for name in ("out", "err"):
            if self.outputs[name].dropped and name not in self.closed:
                self.tell("closed", name)
                self.closed.add(name)
        if self.status.ended:
            self.keys.ended = True  # qemu is gone, so nothing takes input any more
        if not self.term and self.keys.drained() and not self.input_shut:
            # Standard input has ended. Shut the port for writing, and the
            # board reads that as the end of the command's input.
            with contextlib.suppress(OSError):
                self.ports["in"].ours.shutdown(socket.SHUT_WR)
            self.input_shut = True

    def _arrived(self, counts: list[int]) -> bool:
        """Returns whether COUNTS bytes have come on the ports out, err and
        the terminal's. A stream whose buffer is full waits for its reader,
        so its bytes are not waited for."""
        return all(s is None or s.moved >= c or not s.wants_read()
                   for s, c in zip(map(self.outputs.get, _COUNTED), counts))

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
        short = [f"{e - g} of {e} bytes on {n}" for n, g, e in zip(_COUNTED, got, self.expected)
                 if g < e and self.outputs[n].ended]
        if short:
            self.lost = f"the command's output was cut short: {', '.join(short)} never came"
            self.tell("done")
            self.acked = True

    # Where the run stands on the caller's terminal.

    def settle(self) -> None:
        """Sets the caller's terminal, and tells the board, where the run
        stands: in the terminal's foreground or not. It acts when that has
        changed, and after a stop or a continue."""
        front = self.term.foreground() if self.term else True
        if self.term and front and self.held != ("run" if self.started else "boot"):
            self.term.take(running=self.started)
            self.held = "run" if self.started else "boot"
        if not front:
            self.held = None
        self.front = front
        if not self.started or (self.parked and not front):
            return
        self.parked = False
        self.keys.paused = self.term is not None and not front
        place = "fg" if front else "bg"
        if place == self.told:
            return
        self.told = place
        if place == "bg" and self.term:
            self.tell("bg", int(self.term.tostop()))
            return
        self.tell("fg")
        if self.term:
            # SIGWINCH reaches only the terminal's foreground job, so the
            # size may have changed meanwhile.
            self.tell_size()

    def tell_size(self) -> None:
        """Tells the board the caller's terminal's size."""
        size = os.get_terminal_size(0)
        self.tell("size", size.lines, size.columns)

    def suspend(self, signum: int, group: bool) -> bool:
        """Stops the run as a job with SIGNUM, and returns once it is
        continued, and whether it stopped at all. The caller's terminal
        gets back what the run changed first. With GROUP, the whole process
        group stops, as a terminal stops a job."""
        for s in (*self.outputs.values(), self.said):
            if s.wants_write():
                s.write()
        if self.term:
            self.term.give_back()
        self.keys.paused = self.term is not None
        self.held = self.told = None
        return terminal.stop_as(signum, group)

    def woken(self, signums: bytes) -> None:
        """Handles the signals that woke the relay."""
        if signal.SIGWINCH in signums and self.told == "fg":
            self.tell_size()
        if signal.SIGCONT in signums:
            self.held = None  # the shell may have changed the terminal meanwhile
            self.parked = False
        for s in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            if s in signums:
                self.suspend(s, group=False)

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


def relay(qemu: proc.Process | None, ports: dict[str, Port], term: terminal.Terminal | None
           ) -> tuple[int | None, str | None]:
    """Carries the streams until qemu has closed every port. Returns (how
    the command ended, as run() returns it, or None; what failed, or
    None). TERM is the terminal.Terminal, or None."""
    relay = Relay(ports, term)
    # Every signal that the tool handles writes its number to the wake
    # pipe, which wakes the poll. A signal that came just before the poll
    # began would otherwise wait for the poll's end to be handled: a stop
    # signal (Ctrl-C) as well as these.
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    watched = (signal.SIGWINCH, signal.SIGCONT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU) if term else ()
    handlers = {s: signal.signal(s, lambda *_: None) for s in watched}
    wakeup = signal.set_wakeup_fd(wake_w)
    deadline = time.monotonic() + BOOT_SECONDS
    try:
        while not relay.drained():
            relay.follow()
            relay.settle()
            timeout = None
            if not relay.started and not relay.failed:
                timeout = max(0.0, deadline - time.monotonic())
            if term and not relay.front:
                timeout = min(_FOREGROUND_SECONDS, timeout if timeout is not None else _FOREGROUND_SECONDS)
            relay.pump(wake_r, timeout)
            if not relay.started and not relay.failed and time.monotonic() >= deadline and qemu:
                qemu.kill()  # the boot never reached the command
                relay.failed = f"the board did not start the command within {BOOT_SECONDS} s"
    finally:
        signal.set_wakeup_fd(wakeup)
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
