# SPDX-License-Identifier: MIT
"""The tools' work directories, in TMPDIR. A run works in a directory of
its own, named efuse-board.* or efuse-boot.*, and holds the lock .lock in
it before it puts anything there; every keeper started meanwhile holds the
lock too. At the start of each run, the work directories of this user's
runs whose lock nobody holds, those that a killed run left, are removed.
A live run's lock is held, so its directory stays."""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import stat

from . import proc

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

# The tools' work directories are in TMPDIR. A live run holds the lock in
# its own work directory.
WORK_PREFIXES = ("efuse-board.", "efuse-boot.")
_WORK_LOCK = ".lock"


def _open_lock(directory: str, create: bool = False) -> int:
    return os.open(os.path.join(directory, _WORK_LOCK),
                   os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_CREAT if create else 0), 0o600)


def sweep_workdirs(tmp: str) -> None:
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
        if not name.startswith(WORK_PREFIXES):
            continue
        path = os.path.join(tmp, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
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
            with proc.stops_held():
                shutil.rmtree(path, ignore_errors=True)
        except BlockingIOError:
            pass  # a live run's
        finally:
            os.close(lock)


def temp_dir() -> str:
    """Returns TMPDIR, or /tmp without it. Python's tempfile.gettempdir() would move
    on to /tmp, or even to the current directory, when it cannot write a
    file in TMPDIR, as when TMPDIR is full. The user chose where the work
    goes, so a full TMPDIR is named instead."""
    return os.path.abspath(os.environ.get("TMPDIR") or "/tmp")


def _new_dir(prefix: str) -> str:
    """Makes a new directory PREFIX and a random name, as tempfile.mkdtemp
    does, mode 0700, and returns it."""
    while True:
        path = prefix + os.urandom(6).hex()
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue


def _new_workdir(name: str) -> tuple[str, int]:
    """Makes a new work directory, and returns it with its lock held. A
    sweep may remove the directory after it is made and before it is
    locked, because it looks like one left by a run killed just then. The
    lock then fails, and a new directory is made."""
    while True:
        path = _new_dir(os.path.join(temp_dir(), f"{name}."))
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
def workdir(name: str) -> Iterator[str]:
    """Yields a private temporary directory in TMPDIR, removed on every way
    out. It first removes what runs that were killed outright left
    there."""
    sweep_workdirs(temp_dir())
    with proc.stops_held():
        path, lock = _new_workdir(name)
    try:
        with proc.holding(lock):
            yield path
    finally:
        proc.remove(path)
        os.close(lock)
