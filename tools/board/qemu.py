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
- "status" carries the lines that protocol.def lists, both ways: that the
  board is ready, that the command stopped, and how it ended; and from
  this side, whether the run holds the caller's terminal, the terminal's
  size, a reader that went away, and that every byte has arrived.

The kernel's own console and qemu's messages go to one file, the boot log.
When the board fails, the tool shows the log's end and keeps the log in
TMPDIR. With --verbose, they go to standard error as they come instead."""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import errno
import os
import re
import select
import signal
import socket
import stat
import tempfile
import termios
import time

from . import files, proc, tree

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any, Protocol

    import libfdt

    # The caller's terminal settings, as termios.tcgetattr gives them.
    Attrs = list[Any]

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


def q(value: str) -> str:
    """Quotes VALUE for use inside a qemu option: a comma ends the value
    unless it is doubled."""
    return value.replace(",", ",,")


def _dumped(args: list[str], path: str, what: str, **kw: Any) -> bytes:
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


def virt_tree(work: str) -> libfdt.Fdt:
    """Returns qemu's own tree of the machine that the board boots on."""
    return tree.load(_dumped(["qemu-system-aarch64", "-M", MACHINE, *OPTIONS], os.path.join(work, "virt.dtb"),
                             "its virt tree"))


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
    for entry in re.findall(r"^FROM_.*", text, re.M):
        m = re.fullmatch(r'FROM_(BOARD|PC)\((\w+), "([^"]*)"\)', entry)
        if not m:
            raise ValueError(f"{path}: not an entry: {entry}")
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


# The parts of the terminal's settings, and what raw() turns off.
_IFLAG, _OFLAG, _CFLAG, _LFLAG, _CC = 0, 1, 2, 3, 6
_RAW_IFLAG = (termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR | termios.IGNCR
              | termios.ICRNL | termios.IXON)
_RAW_LFLAG = termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN


def _plain(attrs: Attrs) -> Attrs:
    """A copy of ATTRS whose special characters are all numbers.
    tcgetattr gives most of them as bytes, but VMIN and VTIME as numbers
    when ICANON is off."""
    return [*attrs[:_CC], [c if isinstance(c, int) else c[0] for c in attrs[_CC]]]


def quiet(attrs: Attrs) -> Attrs:
    """The settings during the boot: only local echo is off. Keys typed
    meanwhile wait for the command, which the board echoes; Ctrl-C,
    Ctrl-\\ and Ctrl-Z still act on the run."""
    out = _plain(attrs)
    out[_LFLAG] &= ~(termios.ECHO | termios.ECHONL)
    return out


def raw(attrs: Attrs, output: bool) -> Attrs:
    """The settings while the command runs: every key goes to the board as
    it is typed. With OUTPUT, the terminal also shows the board's bytes as
    they are; the caller's output is left alone otherwise, so other
    programs' lines on that terminal still start at the margin."""
    out = _plain(attrs)
    out[_IFLAG] &= ~_RAW_IFLAG
    out[_LFLAG] &= ~_RAW_LFLAG
    if output:
        out[_OFLAG] &= ~termios.OPOST
    out[_CC][termios.VMIN] = 1
    out[_CC][termios.VTIME] = 0
    return out


def restored(before: Attrs, ours: Attrs, now: Attrs) -> Attrs:
    """Returns NOW with the tools' change from BEFORE to OURS undone: each
    flag bit and special character that the change set goes back to its
    value in BEFORE, where NOW still holds the value the tools set. What
    another program changed since, such as a pager, stays."""
    before, ours, out = _plain(before), _plain(ours), _plain(now)
    for i in (_IFLAG, _OFLAG, _CFLAG, _LFLAG):
        ours_still = (before[i] ^ ours[i]) & ~(out[i] ^ ours[i])
        out[i] = (out[i] & ~ours_still) | (before[i] & ours_still)
    for k, (b, o, n) in enumerate(zip(before[_CC], ours[_CC], out[_CC])):
        if b != o and n == o:
            out[_CC][k] = b
    return out


@contextlib.contextmanager
def _blocked(*signums: int) -> Iterator[None]:
    old = signal.pthread_sigmask(signal.SIG_BLOCK, signums)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _foreground(fd: int = 0) -> bool:
    """Returns whether the run's process group holds the terminal on FD,
    standard input by default."""
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return True  # not the run's controlling terminal, so no other job can hold it


class _Terminal:
    """The caller's terminal: standard input, or FD.

    The run changes the terminal only while it is the terminal's foreground
    job, and only as far as the board needs (quiet and raw). It changes it
    with TCSANOW, which keeps what the user typed before. BEFORE is what
    the terminal would hold without the tools, and OURS what they set.
    give_back() undoes only the tools' own changes, where the terminal
    still holds them (restored)."""

    def __init__(self, raw_output: bool, fd: int = 0) -> None:
        self.raw_output, self.fd = raw_output, fd
        self.before: Attrs | None = None
        self.ours: Attrs | None = None

    def foreground(self) -> bool:
        return _foreground(self.fd)

    def tostop(self) -> bool:
        """Returns whether the terminal stops a background job's output."""
        try:
            return bool(termios.tcgetattr(self.fd)[_LFLAG] & termios.TOSTOP)
        except termios.error:
            return False

    def take(self, running: bool) -> None:
        """Sets the terminal quiet for the boot, or raw once the command is
        RUNNING. It reads the terminal's settings first, so a change that a
        shell or another program made since is kept."""
        if not self.foreground():
            return
        # Stop signals wait, so the change is whole. SIGTTOU is held, so a
        # terminal that goes to another job just then does not stop the run.
        with _blocked(signal.SIGTTOU, *proc.STOPS), contextlib.suppress(termios.error):
            now = _plain(termios.tcgetattr(self.fd))
            base = restored(self.before, self.ours, now) if self.before and self.ours else now
            want = raw(base, self.raw_output) if running else quiet(base)
            if want != now:
                termios.tcsetattr(self.fd, termios.TCSANOW, want)
            self.before, self.ours = base, want

    def give_back(self) -> None:
        """Undoes the tools' changes that the terminal still holds."""
        if self.before is None or self.ours is None or not self.foreground():
            return
        with _blocked(signal.SIGTTOU, *proc.STOPS), contextlib.suppress(termios.error):
            now = _plain(termios.tcgetattr(self.fd))
            back = restored(self.before, self.ours, now)
            if back != now:
                termios.tcsetattr(self.fd, termios.TCSANOW, back)
        self.ours = None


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


def _stop_as(signum: int, group: bool) -> bool:
    """Stops this process with SIGNUM, or its whole process group as a
    terminal stops a job. Returns once it is continued, and whether it
    stopped at all: the kernel drops SIGTSTP, SIGTTIN and SIGTTOU in an
    orphaned process group. SIGCONT waits meanwhile, so that it shows."""
    old = None if signum == signal.SIGSTOP else signal.signal(signum, signal.SIG_DFL)
    try:
        with _blocked(signal.SIGCONT):
            if group:
                os.killpg(0, signum)
            else:
                os.kill(os.getpid(), signum)
            return signal.SIGCONT in signal.sigpending()
    finally:
        if old is not None:
            signal.signal(signum, old)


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
        mode = os.fstat(fd).st_mode
        if stat.S_ISSOCK(mode):
            self.sock = socket.socket(fileno=os.dup(fd))
        elif stat.S_ISFIFO(mode) or self.tty:
            with contextlib.suppress(OSError):
                self.fd = os.open(path or f"/proc/self/fd/{fd}", flags | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
                self.ours = True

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
        with _blocked(signal.SIGTTIN):
            try:
                return self.sock.recv(n, socket.MSG_DONTWAIT) if self.sock else os.read(self.fd, n)
            except BlockingIOError:
                return None
            except OSError as e:
                if e.errno == errno.EIO and not _foreground():
                    return None  # another job holds the terminal now
                return b""  # the terminal hung up


class _Output(_Owned):
    """Writes to descriptor FD (or PATH) without ever waiting. A reader
    that has gone raises BrokenPipeError."""

    def __init__(self, fd: int, path: str | None = None) -> None:
        super().__init__(fd, os.O_WRONLY, path)

    def write(self, data: memoryview) -> int:
        try:
            if self.sock:
                return self.sock.send(data, socket.MSG_DONTWAIT)
            # With SIGTTOU held, the board's bytes reach a terminal even
            # from the background. The board's own terminal stops its
            # writer there when the caller's terminal has TOSTOP.
            with _blocked(signal.SIGTTOU) if self.tty else contextlib.nullcontext():
                return os.write(self.fd, data)
        except BlockingIOError:
            return 0
        except ConnectionResetError:
            raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE)) from None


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
        # qemu runs in a process group of its own, so the caller's terminal
        # never interrupts or stops it: a stop of the run leaves the board
        # running, as a stop of ssh leaves the machine it talks to.
        qemu = proc.start(args, stdin=proc.DEVNULL, stdout=out, stderr=out, pass_fds=fds, own_group=True)
    finally:
        os.close(out)
    for p in ports.values():
        p.theirs.close()
    ended, failed = _relay(qemu, ports, _Terminal(terminal_fds() == [1, 2]) if terminal else None)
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


class _Relay:
    """The PC's half of one run: the streams, what the status port says,
    and where the run stands on the caller's terminal (TERM, a _Terminal,
    or None without one)."""

    def __init__(self, ports: dict[str, _Port], term: _Terminal | None) -> None:
        self.ports, self.term = ports, term
        self.lines = _Lines()
        self.status = _Stream(ports["status"], self.lines)
        self.said = _Stream(None, ports["status"])  # the lines sent to the board
        out, err, self.input = _Output(1), _Output(2), _Input()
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
        self.said.put(line(word, *fields))

    def heard_ready(self, _fields: list[str]) -> None:
        self.started = True

    def heard_stop(self, fields: list[str]) -> None:
        numbers = _numbers(fields)
        if numbers is not None:
            self.stopping = (numbers[0], numbers[1:])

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
        "ready": heard_ready,
        "stop": heard_stop,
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
                   for s, c in zip((self.outputs.get(n) for n in ("out", "err", "term")), counts))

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
        return _stop_as(signum, group)

    def woken(self, signums: bytes) -> None:
        """Handles the signals that woke the relay."""
        if signal.SIGWINCH in signums and self.told == "fg":
            size = os.get_terminal_size(0)
            self.tell("size", size.lines, size.columns)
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


def _relay(qemu: proc.Process | None, ports: dict[str, _Port], term: _Terminal | None
           ) -> tuple[int | None, str | None]:
    """Carries the streams until qemu has closed every port. Returns (how
    the command ended, as run() returns it, or None; what failed, or
    None). TERM is the _Terminal, or None."""
    relay = _Relay(ports, term)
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
