# SPDX-License-Identifier: MIT
"""What every board tool shares: how it fails, how it stops, and the
processes it starts, which it ends on every path.

A tool's body runs under main(). Failures raise Fatal, which main() prints
as one line, "PROG: MESSAGE", with its status. SIGINT, SIGTERM and SIGHUP
raise Stopped wherever the body is, so that every `with` on the way out
undoes its part; then every process the tool started is ended, and the
tool dies of the signal. The tool is a child subreaper, so that what its
children leave behind comes back to it and is ended too.

Each program the tool starts runs below a keeper of its own: a fork of the
tool that waits for it, and is a child subreaper too, so that nothing the
program starts can leave its keeper's subtree. When the tool dies, even of
SIGKILL, each keeper kills everything below it at once; until then it holds
the tool's locks, so that another run removes what this one was writing in
only once every writer is gone.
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

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

# What a process that is asked to end gets before it is killed.
_GRACE = 0.5

# The lock descriptors the tool holds (its work directory's, the kernel
# cache's): every keeper keeps them open until what it keeps is gone.
_held = set()

# What a keeper waits for: its program's end or stop, the tool's death (its
# parent-death signal), and the stops it must not die of meanwhile.
_KEEPER_WAITS = {signal.SIGCHLD, signal.SIGTERM, signal.SIGQUIT, *STOPS}


class Fatal(Exception):
    """A failure told in one line; STATUS is the tool's exit status."""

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


def _raise_stop(signum, _frame):
    # One stop is enough: a second must not cut short the cleanup of the first.
    hold_stops()
    raise Stopped(signum)


def say(prog, text):
    """A line on stderr: what a long step is doing, or why it failed."""
    os.write(2, f"{prog}: {text}\n".encode(errors="surrogateescape"))


def main(prog, body):
    """Runs body() as the tool PROG and exits as it says.

    body returns a wait status (os.waitstatus_to_exitcode: negative for a
    signal), which the tool then copies, or raises Fatal."""
    _standard_fds()
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for s in STOPS:
        signal.signal(s, _raise_stop)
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
        # What no check foresaw, such as a cache that may not be written.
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
    """From here on, a stop signal waits: the tool is on its way out."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)


@contextlib.contextmanager
def stops_held():
    """A stretch that a stop must not cut in two, such as a cleanup."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _standard_fds():
    # A descriptor closed when the tool started (its sys.std* is None) is
    # /dev/null, as a shell's </dev/null would be: else the first file
    # opened takes its place, and what the tool starts inherits that.
    # Descriptor 0 may hold the script itself by now, read to its end.
    for fd, stream in ((0, sys.stdin), (1, sys.stdout), (2, sys.stderr)):
        if stream is None:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            os.set_inheritable(fd, True)


def stat_of(pid):
    """The fields of /proc/PID/stat after the command's name, the state
    first. Raises OSError for a process that is gone."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        line = f.read()
    # The command's name, in parentheses, may hold anything, ")" included.
    return line[line.rindex(b")") + 2 :].split()


def processes_below(root):
    """The processes below ROOT that have not ended, from /proc: a map of
    each one's pid to its process group."""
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
    """Ends every process below this one: SIGTERM, and SIGKILL for what is
    still there after GRACE seconds; reaps them all."""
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


def as_child(parent):
    """In a child of PARENT before it runs its program: the stops at their
    default action, no signal blocked, and death when PARENT dies, even of
    SIGKILL (the thread that forked is the interpreter's only one)."""
    for s in STOPS:
        signal.signal(s, signal.SIG_DFL)
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(128 + signal.SIGKILL)  # it died before that was set
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def fork_kept(tool):
    """In a child of TOOL: forks the process that runs a program, and
    returns 0 there; this process becomes its keeper and never returns.

    The keeper is a child subreaper, in a process group of its own: what
    the program leaves running comes back to it, and a signal to the tool's
    process group (a terminal's, or `kill -9 -PGID`) does not end it before
    its work is done. It waits for the program. When the program stops (it
    stopped itself, say), so does the tool, with the same signal, so that a
    shell sees a stopped job. When the program ends, so does all it left
    running, and the keeper exits as the program did. When the tool dies,
    even of SIGKILL, the keeper kills all below it at once. It holds the
    tool's locks until then."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _KEEPER_WAITS)
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != tool:
        os._exit(128 + signal.SIGKILL)  # the tool died before that was set
    keeper = os.getpid()
    program = os.fork()
    if program == 0:
        as_child(keeper)
        return 0
    # Nothing of the tool's runs here: no collection, no finalizer, no
    # descriptor but the locks.
    gc.disable()
    os.setpgid(0, 0)
    _close_all_but(_held)
    _keep(tool, program)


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
            # The tool is gone: so is all it started, at once.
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
    """ARGV started below a keeper of its own (fork_kept). The Popen's pid
    is the keeper's, and its status the program's: kill() ends the program
    too (it dies with its keeper), but the keeper passes on no other
    signal."""
    tool = os.getpid()

    def kept():
        fork_kept(tool)

    return subprocess.Popen(argv, preexec_fn=kept, **kw)


def completed(argv, **kw):
    """ARGV run to its end below a keeper, as subprocess.run runs it: a
    CompletedProcess, holding the streams that KW asks to keep."""
    p = start(argv, **kw)
    out, err = p.communicate()
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


def run(argv, what, **kw):
    """Runs ARGV to its end with its output kept; on failure the output is
    shown and WHAT fails. Returns the output."""
    p = completed(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if p.returncode != 0:
        os.write(2, p.stdout)
        raise Fatal(what)
    return p.stdout


def output(argv, **kw):
    """ARGV's standard output, its standard error dropped, or None when it fails."""
    p = completed(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw)
    return p.stdout.decode(errors="replace") if p.returncode == 0 else None


def need(*commands):
    for c in commands:
        if not shutil.which(c):
            raise Fatal(f"no {c}: install it (tools/deps does)")


def remove(path):
    """PATH and all under it, gone; what still runs is ended first, so that
    nothing writes into it meanwhile."""
    with stops_held():
        end_children()
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


@contextlib.contextmanager
def _holding(fd):
    """FD, a lock, kept open by every keeper started meanwhile."""
    _held.add(fd)
    try:
        yield
    finally:
        _held.discard(fd)


@contextlib.contextmanager
def locked(path, say, waiting):
    """The lock file PATH held while the block runs; when another run holds
    it, WAITING is said first, so that a wait is never silent. The lock
    lasts until every process started meanwhile is gone."""
    with open(path, "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        with _holding(lock.fileno()):
            yield


# The work directories of the tools, in TMPDIR, and the lock in each that
# a live run holds.
WORK_PREFIXES = ("efuse-board.", "efuse-boot.")
_WORK_LOCK = ".lock"


def _open_lock(directory, create=False):
    return os.open(os.path.join(directory, _WORK_LOCK),
                   os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_CREAT if create else 0), 0o600)


def sweep_workdirs(tmp):
    """Removes from TMP the work directories of this user's runs that were
    killed outright: those whose lock nobody holds. A live run's is never
    touched: it holds its lock from before anything is in it (see
    _new_workdir). One without a lock goes only when it is empty: a run
    that has not made its lock yet gets another; one that is not empty is
    an older tool's, which took no lock."""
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


def _new_workdir(name):
    """A new work directory and its lock, held. A sweep may take the
    directory between its making and its locking, as it takes one that a
    run killed just then left: then the lock is not the directory's own,
    and another is made."""
    while True:
        path = tempfile.mkdtemp(prefix=f"{name}.")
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
    """A private temporary directory in TMPDIR, gone on every way out; and
    what runs killed outright left there, gone first."""
    sweep_workdirs(tempfile.gettempdir())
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
    """The terminal on FD is left as it was found: its settings, and which
    process group is in its foreground, whatever ran on it meanwhile."""
    if not os.isatty(fd):
        yield False
        return
    saved = termios.tcgetattr(fd)
    mine = os.tcgetpgrp(fd) == os.getpgrp()
    try:
        yield True
    finally:
        with stops_held():
            # Taking the terminal back from the background stops us unless
            # SIGTTOU is ignored meanwhile.
            old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            try:
                if mine:
                    os.tcsetpgrp(fd, os.getpgrp())
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
            except OSError:
                pass  # the terminal is gone: nothing to restore
            finally:
                signal.signal(signal.SIGTTOU, old)
