# SPDX-License-Identifier: MIT
"""The pieces every board tool shares: how a tool fails, how it stops, and
how it starts processes and ends them on every path.

A tool's body runs under main(). Failures raise Fatal, which main() prints
as one line, "PROG: MESSAGE", with its status. SIGINT, SIGQUIT, SIGTERM
and SIGHUP raise Stopped wherever the body is, so that every `with` on the
way out undoes its part. Then main() ends every process the tool started,
and the tool dies of the signal. The tool is a child subreaper, so any
process its children leave behind comes back to it, and is ended too.

Every program the tool starts runs below a keeper of its own; "Keepers"
below says how and why.
"""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import gc
import os
import resource
import select
import shutil
import signal
import sys
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Mapping, Sequence
    from typing import Protocol

    class _HasFileno(Protocol):
        def fileno(self) -> int: ...

    # What start() takes for a standard stream of the program.
    Stream = int | _HasFileno | None

# The signals that stop a tool cleanly. SIGQUIT is one: Ctrl-\ at any
# moment must undo what the tool made, as Ctrl-C does.
STOPS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

# How long a process that is asked to end has before it is killed.
_GRACE = 0.5

# The lock descriptors the tool holds: its work directory's lock and the
# kernel cache's lock. Every keeper keeps them open until its program is
# gone.
_held: set[int] = set()


class Fatal(Exception):
    """A failure, reported in one line. STATUS is the tool's exit status.
    A MESSAGE of None says that what failed has said so itself."""

    def __init__(self, message: str | None, status: int = 1) -> None:
        super().__init__(message)
        self.message, self.status = message, status


def usage_error(message: str) -> Fatal:
    return Fatal(message, 2)


class Stopped(BaseException):
    """A stop signal arrived. Not an Exception: nothing may swallow it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_stop(signum: int, _frame: object) -> None:
    """The handler of a signal that stops the tool: one of STOPS."""
    # One stop is enough: a second, of any kind, must not cut short the
    # cleanup of the first.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signum, *STOPS])
    raise Stopped(signum)


def say(prog: str, text: str) -> None:
    """A line on stderr: what a long step is doing, or why it failed."""
    os.write(2, f"{prog}: {text}\n".encode(errors="surrogateescape"))


def main(prog: str, body: Callable[[], int]) -> None:
    """Runs body() as the tool PROG and exits as it says.

    body either raises Fatal, or returns an exit code in the form of
    os.waitstatus_to_exitcode (negative for a signal). The tool then exits
    the same way."""
    _standard_fds()
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for s in STOPS:
        signal.signal(s, raise_stop)
    code = 1
    try:
        code = body()
    except Fatal as e:
        if e.message is not None:
            say(prog, e.message)
        code = e.status
    except Stopped as e:
        code = -e.signum
    except BrokenPipeError:
        code = -signal.SIGPIPE
    except OSError as e:
        # A failure that no check foresaw, such as a cache that cannot be
        # written.
        say(prog, f"{e.filename}: {e.strerror}" if e.filename else e.strerror or str(e))
        code = 1
    except KeyboardInterrupt:
        # Python's own SIGINT handler, before ours was set.
        code = -signal.SIGINT
    finally:
        hold_stops()
        end_children()
    exit_as(code)


def exit_as(code: int) -> None:
    """Exits with CODE, or dies of signal -CODE as the command did, so that
    a calling shell sees what it would have seen."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        sys.stdout.flush()  # there is no sys.stdout when descriptor 1 was closed
    _die_as(code)


def _die_as(code: int) -> None:
    if code >= 0:
        os._exit(code)
    signum = -code
    # A signal that dumps core would dump the interpreter's.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if signum != signal.SIGKILL:  # whose action cannot be set, nor needs to be
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def hold_stops() -> None:
    """Holds stop signals from here on, because the tool is on its way out."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)


@contextlib.contextmanager
def blocked(*signums: int) -> Iterator[None]:
    """Holds SIGNUMS while the block runs."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, signums)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def stops_held() -> contextlib.AbstractContextManager[None]:
    """Holds stop signals while the block runs, so that a stop cannot cut it
    in two. A cleanup is such a block."""
    return blocked(*STOPS)


def _standard_fds() -> None:
    # A standard descriptor that was closed when the tool started (its
    # sys.std* is None) is opened on /dev/null, as a shell's </dev/null
    # would do. Otherwise the first file the tool opens takes its number,
    # and every process the tool starts inherits that file.
    # Descriptor 0 may hold the script itself by now, read to its end.
    for fd, stream in ((0, sys.stdin), (1, sys.stdout), (2, sys.stderr)):
        if stream is None:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            os.set_inheritable(fd, True)


def stat_of(pid: int | str) -> list[bytes]:
    """Returns the fields of /proc/PID/stat that follow the command's name,
    starting with the state. Raises OSError for a process that is gone."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        line = f.read()
    # The command's name, in parentheses, may hold anything, ")" included.
    return line[line.rindex(b")") + 2:].split()


def processes_below(root: int) -> dict[int, int]:
    """Returns the processes below ROOT that have not ended, read from
    /proc, as a map from each pid to its process group."""
    children: dict[int, list[int]] = {}
    ended, group = set(), {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            state, ppid, pgrp = stat_of(name)[:3]
        except OSError:
            continue  # gone meanwhile
        children.setdefault(int(ppid), []).append(int(name))
        group[int(name)] = int(pgrp)
        if state in (b"Z", b"X"):
            ended.add(int(name))
    below, todo = [], [root]
    while todo:
        for pid in children.get(todo.pop(), []):
            below.append(pid)
            todo.append(pid)
    return {pid: group[pid] for pid in below if pid not in ended}


def _reap() -> None:
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass


def _has_children() -> bool:
    """Returns whether this process has a child, ended or not. A child
    subreaper with no child has nothing below it at all: whatever its
    children left running would have become its child."""
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


def end_children(grace: float = _GRACE) -> None:
    """Ends every process below this one, and reaps them all. Each gets
    SIGTERM, and then SIGKILL if it is still there after GRACE seconds."""
    me = os.getpid()
    deadline = time.monotonic() + grace
    sig = signal.SIGTERM if grace > 0 else signal.SIGKILL
    while True:
        _reap()
        if not _has_children():
            return  # the common case, which needs no look at /proc
        live = processes_below(me)
        if not live:
            return
        if time.monotonic() > deadline:
            sig = signal.SIGKILL
        for pid in live:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, sig)
                if sig == signal.SIGTERM:
                    os.kill(pid, signal.SIGCONT)
        time.sleep(0.01)


# Keepers.
#
# A tool must end every process it starts, even when it is killed with
# SIGKILL, which it cannot catch. So each program runs below a keeper:
#
#     tool ── keeper ── program ── (whatever the program starts)
#
# The keeper is a fork of the tool. It starts the program with
# posix_spawn and waits for it:
# - It is a child subreaper, so whatever the program starts stays below
#   it, even in a session of its own.
# - Its parent-death signal tells it when the tool dies, even of SIGKILL.
#   It then kills everything below it at once.
# - When the program ends, the keeper ends what the program left running,
#   and exits as the program did. So the tool waits for the keeper as it
#   would wait for the program.
# - When the program stops, the keeper stops the tool with the same signal,
#   so that a shell sees a stopped job.
# - Process.kill() asks the keeper to kill everything below it at once.
#   Killing the keeper itself would not do: the program would only move
#   up to the tool, and run on.
# - It is in a process group of its own, so a kill of the tool's group
#   (`kill -9 -PGID`) does not end it before its work is done. The program
#   is in the tool's group, so the terminal's keys reach it, unless it
#   asks for a group of its own.
# - It closes every descriptor except the tool's locks, and holds those
#   until it exits. So another run removes this run's files only once every
#   process that writes them is gone.
# - None of the tool's own code runs in it: it disables garbage collection
#   and calls no finalizer.
# The program starts with the signals a shell resets at their defaults and
# none blocked. posix_spawn starts it without a second copy of the tool's
# memory, which a fork would make.
#
# start() forks a keeper for a program and returns a Process for it.
# namespace.py makes its own fork into a namespace first, and then calls
# become_keeper() and keep() there.

# The signals a keeper waits for: its program ending or stopping
# (SIGCHLD), the tool's death (its parent-death signal), Process.kill()
# (_KILL), and the stop signals, which must not kill it while it waits.
_KILL = signal.SIGUSR1
_KEEPER_WAITS = {signal.SIGCHLD, _KILL, *STOPS}

# The signals a program starts with at their defaults, as a shell starts
# a command: the ones the tool catches, and the ones Python ignores.
DEFAULTS = (*STOPS, signal.SIGPIPE, signal.SIGXFSZ)


def die_with(parent: int, signum: int) -> None:
    """Makes this process get SIGNUM when PARENT, which forked it, dies,
    even of SIGKILL. Exits at once when PARENT has already died."""
    _libc.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(128 + signal.SIGKILL)  # it died before the signal was set


def become_keeper(tool: int) -> None:
    """Makes this process, a child of TOOL, a keeper (see "Keepers"
    above), before it starts its program."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _KEEPER_WAITS)
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    die_with(tool, signal.SIGTERM)
    gc.disable()


def spawn(argv: Sequence[str], report: int, given: Sequence[int] = (0, 1, 2), pass_fds: Sequence[int] = (),
          env: Mapping[str, str] | None = None, cwd: str | None = None, defaults: Sequence[int] = DEFAULTS,
          fork: bool = False, own_group: bool = False) -> int:
    """Starts ARGV from the keeper, in the tool's process group (or with
    OWN_GROUP, in one of its own), and returns its pid. GIVEN are the
    descriptors that become its 0, 1 and 2. It also
    keeps PASS_FDS, runs in CWD, gets ENV (the tool's environment when
    None), and starts with DEFAULTS at their default action. Then the
    keeper holds no descriptor but the tool's locks and REPORT, on which it
    tells the tool a failure. Raises OSError when ARGV cannot be run.

    With FORK, the keeper forks and execs instead of posix_spawn. That costs
    a copy of the keeper's memory, but it is the only way to start a
    program with every signal at its default: glibc's posix_spawn leaves its
    own two internal signals (32 and 33) ignored in the program. The PC
    view's command is started so, as a shell would start it."""
    env = os.environ if env is None else env
    # Copies first, so that putting one in place cannot overwrite another
    # that is still to be placed. Copies are closed at the exec.
    copies = [os.dup(fd) for fd in given]
    _close_all_but({*_held, *copies, *pass_fds, report})
    for fd in pass_fds:
        os.set_inheritable(fd, True)
    try:
        if cwd is not None:
            os.chdir(cwd)
        if fork:
            return _fork_exec(argv, copies, env, defaults)
        # posix_spawnp looks for the program on this process's own PATH,
        # which in the keeper may as well be the program's.
        if "PATH" in env:
            os.environ["PATH"] = env["PATH"]
        return os.posix_spawnp(argv[0], list(argv), env, setpgroup=0 if own_group else os.getpgrp(), setsigmask=(),
                               setsigdef=defaults,
                               file_actions=[(os.POSIX_SPAWN_DUP2, fd, i) for i, fd in enumerate(copies)])
    finally:
        _close_all_but({*_held, report})


def _above_2(fd: int) -> int:
    """Returns FD, moved to a number above 2 if it has one of 0, 1 and 2."""
    if fd > 2:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
    os.close(fd)
    return moved


def _fork_exec(argv: Sequence[str], copies: list[int], env: Mapping[str, str], defaults: Sequence[int]) -> int:
    """spawn() by fork and exec. A failed exec comes back on a close-on-exec
    pipe, and is raised here as posix_spawn would raise it."""
    # The keeper has closed 0, 1 and 2, and the pipe must not take their
    # numbers, which the program's streams take.
    failed_r, failed_w = (_above_2(fd) for fd in os.pipe2(os.O_CLOEXEC))
    pid = os.fork()
    if pid == 0:
        try:
            for s in defaults:
                signal.signal(s, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            for i, fd in enumerate(copies):
                os.dup2(fd, i)
            os.execvpe(argv[0], list(argv), env)
        except OSError as e:
            os.write(failed_w, str(e.errno or 0).encode())
        finally:
            os._exit(127)
    os.close(failed_w)
    with os.fdopen(failed_r, "rb") as f:
        failed = f.read()
    if failed:
        os.waitpid(pid, 0)
        raise OSError(int(failed), os.strerror(int(failed)), argv[0])
    return pid


def keep(tool: int, program: int) -> None:
    """Waits, as the keeper, for PROGRAM, and then exits as it did. Never
    returns."""
    try:
        os.setpgid(0, 0)
        _keep(tool, program)
    finally:
        # _keep never returns. Should it raise, the tool's own code must
        # not go on running in the keeper; the program dies with it.
        os._exit(128 + signal.SIGKILL)


def _close_all_but(keep: set[int]) -> None:
    low = 0
    for fd in sorted(keep):
        if low < fd:  # closerange(N, N) would close every descriptor from N on
            os.closerange(low, fd)
        low = fd + 1
    os.closerange(low, os.sysconf("SC_OPEN_MAX"))


def _keep(tool: int, program: int) -> None:
    status, killed = None, False
    while True:
        if killed or os.getppid() != tool:
            # The tool is gone, or asks for the program's end: end
            # everything below, at once.
            end_children(grace=0)
            _die_as(-signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            while True:
                pid, st = os.waitpid(-1, os.WNOHANG | os.WUNTRACED)
                if pid == 0:
                    break
                if pid == program and os.WIFSTOPPED(st):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(tool, os.WSTOPSIG(st))
                elif pid == program:
                    status = st
        if status is not None:
            break
        killed = signal.sigwaitinfo(_KEEPER_WAITS).si_signo == _KILL
    end_children()
    _die_as(os.waitstatus_to_exitcode(status))


# What start() does with a standard stream of the program, besides giving
# it a descriptor or a file: a pipe to the tool, the program's standard
# output (for standard error), or /dev/null. None inherits the tool's. The
# values are subprocess's, so that the two read alike.
PIPE, STDOUT, DEVNULL = -1, -2, -3


class Process:
    """A program started by start(), below its keeper. PID is the keeper's;
    the status is the program's, in the form of os.waitstatus_to_exitcode.
    STDIN, STDOUT and STDERR are the tool's ends of the pipes asked for, or
    None."""

    def __init__(self, pid: int, pipes: list[int | None]) -> None:
        self.pid = pid
        self.returncode: int | None = None
        self.stdin, self.stdout, self.stderr = pipes

    def wait(self) -> int:
        if self.returncode is None:
            try:
                self.returncode = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
            except ChildProcessError:
                self.returncode = 0  # reaped by end_children() on the way out
        return self.returncode

    def kill(self) -> None:
        """Kills the program and whatever it started, and then its keeper,
        which wait() then gives as killed by SIGKILL."""
        if self.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, _KILL)

    def communicate(self, data: bytes = b"", limit: int | None = None,
                    errors: Callable[[bytes], None] | None = None) -> tuple[bytes, bytes]:
        """Writes DATA to the program's standard input and closes it, reads
        its standard output and error to their ends, and waits for the
        program. Returns what the two pipes gave (empty for one not
        asked for). Once standard output has given LIMIT bytes or more, the
        program is killed, and the reads end. With ERRORS, each piece of
        standard error goes to it as it comes, instead."""
        out, err = self.stdout, self.stderr
        got: dict[int, list[bytes]] = {fd: [] for fd in (out, err) if fd is not None}
        poll = select.poll()
        for fd in got:
            poll.register(fd, select.POLLIN)
        left, writing = memoryview(data), self.stdin
        if writing is not None:
            os.set_blocking(writing, False)
            poll.register(writing, select.POLLOUT)
        reading, output = set(got), 0
        while reading or writing is not None:
            for fd, _ in poll.poll():
                if fd == writing:
                    try:
                        left = left[os.write(fd, left):]
                    except BrokenPipeError:
                        left = left[:0]
                    if not left:
                        poll.unregister(fd)
                        os.close(fd)
                        writing = None
                elif chunk := os.read(fd, 1 << 16):
                    if fd == err and errors is not None:
                        errors(chunk)
                    else:
                        got[fd].append(chunk)
                    output += len(chunk) if fd == out else 0
                else:
                    poll.unregister(fd)
                    reading.discard(fd)
            if limit is not None and output >= limit:
                self.kill()
                break
        for fd in (*got, *([writing] if writing is not None else [])):
            os.close(fd)
        self.stdin = self.stdout = self.stderr = None
        self.wait()
        return (b"".join(got[out]) if out is not None else b"",
                b"".join(got[err]) if err is not None else b"")


def start(argv: Sequence[str], stdin: Stream = None, stdout: Stream = None, stderr: Stream = None,
          pass_fds: Sequence[int] = (), env: Mapping[str, str] | None = None, cwd: str | None = None,
          own_group: bool = False, memory: int | None = None) -> Process:
    """Starts ARGV below a keeper of its own (see "Keepers" above). STDIN,
    STDOUT and STDERR say what the program's standard streams are: a
    descriptor, a file, PIPE, DEVNULL, STDOUT (for STDERR) or None (the
    tool's own). The program also keeps PASS_FDS, runs in CWD, and gets ENV
    (the tool's environment when None). With OWN_GROUP it runs in a
    process group of its own, which the terminal neither interrupts nor
    stops. MEMORY, when given, is the most address space it may take
    (RLIMIT_AS). A program that cannot be run raises OSError."""
    made: list[int] = []  # the descriptors the tool closes once forked
    given: list[int] = []  # the program's descriptors 0, 1 and 2
    ours: list[int | None] = [None, None, None]
    for i, stream in enumerate((stdin, stdout, stderr)):
        if stream is None:
            fd = i
        elif stream == PIPE:
            r, w = os.pipe2(os.O_CLOEXEC)
            fd, ours[i] = (r, w) if i == 0 else (w, r)
            made.append(fd)
        elif stream == DEVNULL:
            fd = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
            made.append(fd)
        elif stream == STDOUT:
            fd = given[1]
        else:
            fd = stream if isinstance(stream, int) else stream.fileno()
        given.append(fd)
    report_r, report_w = os.pipe2(os.O_CLOEXEC)
    tool = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            become_keeper(tool)
            try:
                if memory is not None:
                    # The program inherits the keeper's limit. The keeper
                    # itself has long taken what it needs.
                    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
                program = spawn(argv, report_w, given, pass_fds, env, cwd, own_group=own_group)
            except OSError as e:
                os.write(report_w, str(e.errno or 0).encode())
                os._exit(127)
            os.close(report_w)
            keep(tool, program)
        finally:
            os._exit(127)
    os.close(report_w)
    for fd in made:
        os.close(fd)
    with os.fdopen(report_r, "rb") as f:
        report = f.read()
    p = Process(pid, ours)
    if report:
        p.wait()
        for end in ours:
            if end is not None:
                os.close(end)
        number = int(report)
        raise OSError(number, os.strerror(number), argv[0])
    return p


class Completed:
    """How a program that start() ran to its end ended, and what it wrote on
    the pipes asked for."""

    def __init__(self, returncode: int, stdout: bytes, stderr: bytes) -> None:
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def completed(argv: Sequence[str], stdin: Stream = None, stdout: Stream = None, stderr: Stream = None,
              env: Mapping[str, str] | None = None, cwd: str | None = None,
              pass_fds: Sequence[int] = ()) -> Completed:
    """Runs ARGV to its end below a keeper, as subprocess.run would."""
    p = start(argv, stdin, stdout, stderr, pass_fds, env, cwd)
    out, err = p.communicate()
    return Completed(p.wait(), out, err)


def run(argv: Sequence[str], what: str, env: Mapping[str, str] | None = None, cwd: str | None = None) -> bytes:
    """Runs ARGV to its end and keeps its output. Returns the output. On
    failure, it shows the output and raises Fatal(WHAT)."""
    p = completed(argv, DEVNULL, PIPE, STDOUT, env, cwd)
    if p.returncode != 0:
        os.write(2, p.stdout)
        raise Fatal(what)
    return p.stdout


def output(argv: Sequence[str], env: Mapping[str, str] | None = None) -> str | None:
    """Returns ARGV's standard output, or None when ARGV fails. Its standard
    error is dropped."""
    p = completed(argv, DEVNULL, PIPE, DEVNULL, env)
    return p.stdout.decode(errors="replace") if p.returncode == 0 else None


def need(*commands: str) -> None:
    for c in commands:
        if not shutil.which(c):
            raise Fatal(f"no {c}: install it (tools/deps does)")


def remove(path: str) -> None:
    """Removes PATH and everything under it. It first ends every process
    that still runs, so that nothing writes into PATH meanwhile."""
    with stops_held():
        end_children()
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


@contextlib.contextmanager
def holding(fd: int) -> Iterator[None]:
    """Makes every keeper started while the block runs keep the lock FD
    open."""
    _held.add(fd)
    try:
        yield
    finally:
        _held.discard(fd)


@contextlib.contextmanager
def locked(path: str, say: Callable[[str], None], waiting: str) -> Iterator[None]:
    """Holds the lock file PATH while the block runs. When another run holds
    it, the tool says WAITING first, so that a wait is never silent. The
    lock lasts until every process started meanwhile is gone."""
    with open(path, "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        with holding(lock.fileno()):
            yield
