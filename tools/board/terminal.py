# SPDX-License-Identifier: MIT
"""The caller's terminal. The PC view leaves it as it was found
(terminal_kept). The kernel view changes it only while the run is the
terminal's foreground job, and only as far as the board needs (Terminal):
local echo off during the boot, and raw keys while the command runs. At a
stop and at the end it undoes only its own changes, where the terminal
still holds them, so that a pager that changed the terminal meanwhile
keeps its own."""

from __future__ import annotations

import contextlib
import os
import signal
import termios

from . import proc

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any

    # The terminal's settings, as termios.tcgetattr gives them.
    Attrs = list[Any]


# The parts of the terminal's settings, and what raw() turns off.
_IFLAG, _OFLAG, _CFLAG, _LFLAG, _CC = 0, 1, 2, 3, 6
_RAW_IFLAG = (termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR | termios.IGNCR
              | termios.ICRNL | termios.IXON)
_RAW_LFLAG = termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN


def plain(attrs: Attrs) -> Attrs:
    """A copy of ATTRS whose special characters are all numbers.
    tcgetattr gives most of them as bytes, but VMIN and VTIME as numbers
    when ICANON is off."""
    return [*attrs[:_CC], [c if isinstance(c, int) else c[0] for c in attrs[_CC]]]


def quiet(attrs: Attrs) -> Attrs:
    """The settings during the boot: only local echo is off. Keys typed
    meanwhile wait for the command, which the board echoes; Ctrl-C,
    Ctrl-\\ and Ctrl-Z still act on the run."""
    out = plain(attrs)
    out[_LFLAG] &= ~(termios.ECHO | termios.ECHONL)
    return out


def raw(attrs: Attrs, output: bool) -> Attrs:
    """The settings while the command runs: every key goes to the board as
    it is typed. With OUTPUT, the terminal also shows the board's bytes as
    they are; the caller's output is left alone otherwise, so other
    programs' lines on that terminal still start at the margin."""
    out = plain(attrs)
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
    before, ours, out = plain(before), plain(ours), plain(now)
    for i in (_IFLAG, _OFLAG, _CFLAG, _LFLAG):
        ours_still = (before[i] ^ ours[i]) & ~(out[i] ^ ours[i])
        out[i] = (out[i] & ~ours_still) | (before[i] & ours_still)
    for k, (b, o, n) in enumerate(zip(before[_CC], ours[_CC], out[_CC])):
        if b != o and n == o:
            out[_CC][k] = b
    return out


def foreground(fd: int = 0) -> bool:
    """Returns whether the run's process group holds the terminal on FD,
    standard input by default."""
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return True  # not the run's controlling terminal, so no other job can hold it


class Terminal:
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
        return foreground(self.fd)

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
        with proc.blocked(signal.SIGTTOU, *proc.STOPS), contextlib.suppress(termios.error):
            now = plain(termios.tcgetattr(self.fd))
            base = restored(self.before, self.ours, now) if self.before and self.ours else now
            want = raw(base, self.raw_output) if running else quiet(base)
            if want != now:
                termios.tcsetattr(self.fd, termios.TCSANOW, want)
            self.before, self.ours = base, want

    def give_back(self) -> None:
        """Undoes the tools' changes that the terminal still holds."""
        if self.before is None or self.ours is None or not self.foreground():
            return
        with proc.blocked(signal.SIGTTOU, *proc.STOPS), contextlib.suppress(termios.error):
            now = plain(termios.tcgetattr(self.fd))
            back = restored(self.before, self.ours, now)
            if back != now:
                termios.tcsetattr(self.fd, termios.TCSANOW, back)
        self.ours = None


def terminal_fds() -> list[int]:
    """Returns which of descriptors 1 and 2 are the terminal on standard
    input."""
    rdev = os.fstat(0).st_rdev
    return [fd for fd in (1, 2) if os.isatty(fd) and os.fstat(fd).st_rdev == rdev]


def stop_as(signum: int, group: bool) -> bool:
    """Stops this process with SIGNUM, or its whole process group as a
    terminal stops a job. Returns once it is continued, and whether it
    stopped at all: the kernel drops SIGTSTP, SIGTTIN and SIGTTOU in an
    orphaned process group. SIGCONT waits meanwhile, so that it shows."""
    old = None if signum == signal.SIGSTOP else signal.signal(signum, signal.SIG_DFL)
    try:
        with proc.blocked(signal.SIGCONT):
            if group:
                os.killpg(0, signum)
            else:
                os.kill(os.getpid(), signum)
            return signal.SIGCONT in signal.sigpending()
    finally:
        if old is not None:
            signal.signal(signum, old)


@contextlib.contextmanager
def terminal_kept(fd: int = 0) -> Iterator[bool]:
    """Gives the terminal on FD back to this process group at the end, when
    it held the terminal's foreground at the start. When the block ends by
    a stop signal (the tool then ends the command, which had no chance to
    put the terminal back), it also puts back the terminal's settings from
    the start. A command that ends by itself leaves the settings as it
    left them, as in any shell: a pager that shares the terminal has put
    back its own by then."""
    if not os.isatty(fd):
        yield False
        return
    saved = termios.tcgetattr(fd)
    try:
        mine = os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        mine = False  # a terminal, but not the run's controlling one
    try:
        yield True
    except proc.Stopped:
        restore_terminal(fd, saved, take_foreground=mine)
        raise
    restore_terminal(fd, None, take_foreground=mine)


def restore_terminal(fd: int, saved: Attrs | None, take_foreground: bool = False) -> None:
    """Puts the SAVED settings back on the terminal FD, unless SAVED is
    None. With TAKE_FOREGROUND, it first makes this process group the
    terminal's foreground group again."""
    with proc.stops_held():
        # Either would stop a process in the background, unless SIGTTOU is
        # ignored meanwhile.
        old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            if take_foreground:
                os.tcsetpgrp(fd, os.getpgrp())
            if saved is not None:
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        except OSError:
            pass  # the terminal is gone: nothing to restore
        finally:
            signal.signal(signal.SIGTTOU, old)
