# SPDX-License-Identifier: MIT
"""The pieces every board tool shares: how a tool fails, how it stops, and
how it starts processes and ends them on every path.

A tool's body runs under main(). Failures raise Fatal, which main() prints
as one line, "PROG: MESSAGE", with its status. SIGINT, SIGQUIT, SIGTERM
and SIGHUP raise Stopped wherever the body is, so that every `with` on the
way out undoes its part. Then main() ends every process the tool started,
and the tool dies of the signal. The tool is a child subreaper, so any process
its children leave behind comes back to it, and is ended too.

Each program the tool starts runs below a keeper of its own. A keeper is
a fork of the tool that waits for the program. It is a child subreaper
too, so nothing the program starts can escape the keeper's subtree. When
the tool dies, even of SIGKILL, each keeper kills everything below it at
once. Until then, the keeper holds the tool's locks. So another run
removes this run's files only once every process that writes them is
gone.
"""

import contextlib
import ctypes
import fcntl
import gc
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time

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
_held = set()

# The signals a keeper waits for: its program ending or stopping
# (SIGCHLD), the tool's death (its parent-death signal), and the stop
# signals, which must not kill it while it waits.
_KEEPER_WAITS = {signal.SIGCHLD, *STOPS}


class Fatal(Exception):
    """A failure, reported in one line. STATUS is the tool's exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.message, self.status = message, status


def usage_error(message):
    return Fatal(message, 2)


class Stopped(BaseException):
    """A stop signal arrived. Not an Exception: nothing may swallow it."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_stop(signum, _frame):
    """The handler of a signal that stops the tool: one of STOPS."""
    # One stop is enough: a second, of any kind, must not cut short the
    # cleanup of the first.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signum, *STOPS])
    raise Stopped(signum)


def say(prog, text):
    """A line on stderr: what a long step is doing, or why it failed."""
    os.write(2, f"{prog}: {text}\n".encode(errors="surrogateescape"))


def main(prog, body):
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
        if e.message is not None:  # else what failed said so itself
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


def exit_as(code):
    """Exits with CODE, or dies of signal -CODE as the command did, so that
    a calling shell sees what it would have seen."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        sys.stdout.flush()  # there is no sys.stdout when descriptor 1 was closed
    _die_as(code)


def _die_as(code):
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


def hold_stops():
    """Holds stop signals from here on, because the tool is on its way out."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)


@contextlib.contextmanager
def stops_held():
    """Holds stop signals while the block runs, so that a stop cannot cut it
    in two. A cleanup is such a block."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _standard_fds():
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


def stat_of(pid):
    """Returns the fields of /proc/PID/stat that follow the command's name,
    starting with the state. Raises OSError for a process that is gone."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        line = f.read()
    # The command's name, in parentheses, may hold anything, ")" included.
    return line[line.rindex(b")") + 2 :].split()


def processes_below(root):
    """Returns the processes below ROOT that have not ended, read from
    /proc, as a map from each pid to its process group."""
    children, ended, group = {}, set(), {}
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


def _reap():
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass


def end_children(grace=_GRACE):
    """Ends every process below this one, and reaps them all. Each gets
    SIGTERM, and then SIGKILL if it is still there after GRACE seconds."""
    me = os.getpid()
    deadline = time.monotonic() + grace
    sig = signal.SIGTERM if grace > 0 else signal.SIGKILL
    while True:
        _reap()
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


def die_with(parent, signum):
    """Makes this process get SIGNUM when PARENT, which forked it, dies,
    even of SIGKILL. Exits at once when PARENT has already died."""
    _libc.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(128 + signal.SIGKILL)  # it died before the signal was set


def as_child(parent):
    """Prepares a child of PARENT before it runs its program. The stop
    signals get their default action, no signal stays blocked, and the
    child dies when PARENT dies, even of SIGKILL. (The parent-death signal
    is safe here because the thread that forked is the interpreter's only
    one.)"""
    for s in STOPS:
        signal.signal(s, signal.SIG_DFL)
    die_with(parent, signal.SIGKILL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def fork_kept(tool):
    """Runs in a child of TOOL. It forks the process that will run a
    program, and returns 0 in that process. The calling process becomes
    the program's keeper and never returns.

    The keeper is a child subreaper in a process group of its own. Any
    process the program leaves running comes back to the keeper. A signal
    to the tool's process group (from a terminal, or `kill -9 -PGID`) does
    not end the keeper before its work is done. The keeper waits for the
    program:
    - when the program stops (it stopped itself, say), the tool stops too,
      with the same signal, so that a shell sees a stopped job;
    - when the program ends, the keeper ends everything it left running,
      and exits as the program did;
    - when the tool dies, even of SIGKILL, the keeper kills everything
      below it at once.
    Until then the keeper holds the tool's locks."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _KEEPER_WAITS)
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    die_with(tool, signal.SIGTERM)
    keeper = os.getpid()
    program = os.fork()
    if program == 0:
        as_child(keeper)
        return 0
    # None of the tool's own code runs in the keeper: no garbage
    # collection, no finalizer, and no descriptor but the locks.
    gc.disable()
    os.setpgid(0, 0)
    _close_all_but(_held)
    try:
        _keep(tool, program)
    finally:
        # _keep never returns. Should it raise, the tool's own code must
        # not go on running in the keeper; the program dies with it.
        os._exit(128 + signal.SIGKILL)


def _close_all_but(keep):
    low = 0
    for fd in sorted(keep):
        os.closerange(low, fd)
        low = fd + 1
    os.closerange(low, os.sysconf("SC_OPEN_MAX"))


def _keep(tool, program):
    status = None
    while True:
        if os.getppid() != tool:
            # The tool is gone, so end everything it started, at once.
            end_children(grace=0)
            os._exit(128 + signal.SIGKILL)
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
        signal.sigwaitinfo(_KEEPER_WAITS)
    end_children()
    _die_as(os.waitstatus_to_exitcode(status))


def start(argv, **kw):
    """Starts ARGV below a keeper of its own (see fork_kept). The Popen's
    pid is the keeper's, and its status is the program's. kill() ends the
    program too, because it dies with its keeper. The keeper passes on no
    other signal."""
    tool = os.getpid()

    def kept():
        fork_kept(tool)

    return subprocess.Popen(argv, preexec_fn=kept, **kw)


def completed(argv, **kw):
    """Runs ARGV to its end below a keeper, as subprocess.run would. Returns
    a CompletedProcess with the streams that KW asks to keep."""
    p = start(argv, **kw)
    out, err = p.communicate()
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


def run(argv, what, **kw):
    """Runs ARGV to its end and keeps its output. Returns the output. On
    failure, it shows the output and raises Fatal(WHAT)."""
    p = completed(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if p.returncode != 0:
        os.write(2, p.stdout)
        raise Fatal(what)
    return p.stdout


def output(argv, **kw):
    """Returns ARGV's standard output, or None when ARGV fails. Its standard
    error is dropped."""
    p = completed(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw)
    return p.stdout.decode(errors="replace") if p.returncode == 0 else None


def need(*commands):
    for c in commands:
        if not shutil.which(c):
            raise Fatal(f"no {c}: install it (tools/deps does)")


def remove(path):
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
def _holding(fd):
    """Makes every keeper started while the block runs keep the lock FD
    open."""
    _held.add(fd)
    try:
        yield
    finally:
        _held.discard(fd)


@contextlib.contextmanager
def locked(path, say, waiting):
    """Holds the lock file PATH while the block runs. When another run holds
    it, the tool says WAITING first, so that a wait is never silent. The
    lock lasts until every process started meanwhile is gone."""
    with open(path, "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        with _holding(lock.fileno()):
            yield


# The tools' work directories are in TMPDIR. A live run holds the lock in
# its own work directory.
WORK_PREFIXES = ("efuse-board.", "efuse-boot.")
_WORK_LOCK = ".lock"


def _open_lock(directory, create=False):
    return os.open(os.path.join(directory, _WORK_LOCK),
                   os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_CREAT if create else 0), 0o600)


def sweep_workdirs(tmp):
    """Removes from TMP the work directories of this user's runs that were
    killed outright: those whose lock nobody holds. It never touches a
    live run's directory, because a run holds its lock before it puts
    anything in the directory (see _new_workdir). A directory without a
    lock is removed only when it is empty. A run that has not made its lock
    yet then makes another directory. A directory without a lock that is
    not empty belongs to an older tool, which took no lock."""
    try:
        names = os.listdir(tmp)
    except OSError:
        return
    for name in names:
        path = os.path.join(tmp, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not name.startswith(WORK_PREFIXES) or not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
            continue
        try:
            lock = _open_lock(path)
        except FileNotFoundError:
            with contextlib.suppress(OSError):
                os.rmdir(path)
            continue
        except OSError:
            continue
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with stops_held():
                shutil.rmtree(path, ignore_errors=True)
        except BlockingIOError:
            pass  # a live run's
        finally:
            os.close(lock)


def temp_dir() -> str:
    """Returns TMPDIR, or /tmp without it. tempfile.gettempdir() would move
    on to /tmp, or even to the current directory, when it cannot write a
    file in TMPDIR, as when TMPDIR is full. The user chose where the work
    goes, so a full TMPDIR is named instead."""
    return os.path.abspath(os.environ.get("TMPDIR") or "/tmp")


def _new_workdir(name):
    """Makes a new work directory, and returns it with its lock held. A
    sweep may remove the directory after it is made and before it is
    locked, because it looks like one left by a run killed just then. The
    lock then fails, and a new directory is made."""
    while True:
        path = tempfile.mkdtemp(prefix=f"{name}.", dir=temp_dir())
        try:
            lock = _open_lock(path, create=True)
        except FileNotFoundError:
            continue
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if os.path.samestat(os.stat(os.path.join(path, _WORK_LOCK), follow_symlinks=False), os.fstat(lock)):
                return path, lock
        except FileNotFoundError:
            pass
        os.close(lock)


@contextlib.contextmanager
def workdir(name):
    """Yields a private temporary directory in TMPDIR, removed on every way
    out. It first removes what runs that were killed outright left
    there."""
    sweep_workdirs(temp_dir())
    with stops_held():
        path, lock = _new_workdir(name)
    try:
        with _holding(lock):
            yield path
    finally:
        remove(path)
        os.close(lock)


@contextlib.contextmanager
def terminal_kept(fd=0):
    """Leaves the terminal on FD as it was found, whatever ran on it
    meanwhile: its settings, and which process group is in its
    foreground."""
    if not os.isatty(fd):
        yield False
        return
    saved = termios.tcgetattr(fd)
    mine = os.tcgetpgrp(fd) == os.getpgrp()
    try:
        yield True
    finally:
        restore_terminal(fd, saved, take_foreground=mine)


def restore_terminal(fd, saved, take_foreground=False):
    """Puts the SAVED settings back on the terminal FD. With
    TAKE_FOREGROUND, it first makes this process group the terminal's
    foreground group again."""
    with stops_held():
        # Either would stop a process in the background, unless SIGTTOU is
        # ignored meanwhile.
        old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            if take_foreground:
                os.tcsetpgrp(fd, os.getpgrp())
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        except OSError:
            pass  # the terminal is gone: nothing to restore
        finally:
            signal.signal(signal.SIGTTOU, old)
