# SPDX-License-Identifier: MIT
"""Runs a command in the PC view's private mount namespace. The device is
laid out at the kernel's own paths, so that efuse-get reads it exactly as
it would on a board:
    DEVICE/base   -> /sys/firmware/devicetree/base  (the whole device tree)
    DEVICE/nvmem  -> /sys/devices/platform/efuse/efuse0/nvmem
Either one may be missing, or be a file, link or directory, to stage a
broken board. sysfs-copy copies the tree in, so that every directory lists
its entries in the kernel's order. The host's /sys is not touched: tmpfs
mounts cover both places, and they vanish with the namespace. Root needs
only a mount namespace. Any other user also needs a user namespace, in
which the user is root.

The command runs in this process's process group. That group is the
terminal's foreground group when the caller's group is. SIGINT, SIGQUIT
and SIGTSTP are at their defaults in the command, so the command takes the
terminal's Ctrl-C, as it would in any shell. When SIGINT or SIGQUIT is
sent to this process alone, it passes the signal on as the terminal would
deliver it.

SIGTERM and SIGHUP end the run. This process's child becomes the
command's keeper (proc.become_keeper). When the command stops, so does
this process. When this process dies, even of SIGKILL, the keeper kills
the command and every process the command started."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import shutil
import signal
import stat

from . import proc

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(None, use_errno=True)

DT = "/sys/firmware/devicetree"
NVMEM = "/sys/devices/platform/efuse/efuse0"

# The signals that are set back to their defaults for the command, as a
# shell would start it.
_DEFAULTS = (*proc.DEFAULTS, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGCHLD)
_PASSED_ON = (signal.SIGINT, signal.SIGQUIT)
_WAITED = {signal.SIGCHLD, *_PASSED_ON, *proc.STOPS}
# The si_code that sigwaitinfo gives for a signal the kernel sent, such as
# one from the terminal.
_SI_KERNEL = 0x80


class StagingFailed(Exception):
    pass


def _check(result: int, what: str) -> None:
    if result != 0:
        raise StagingFailed(f"{what}: {os.strerror(ctypes.get_errno())}")


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def _enter() -> None:
    uid, gid = os.getuid(), os.getgid()
    if uid == 0:
        _check(_libc.unshare(_CLONE_NEWNS), "cannot make a private mount namespace")
    else:
        _check(_libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNS), "cannot make a user and mount namespace")
        try:
            _write("/proc/self/setgroups", "deny")
            _write("/proc/self/uid_map", f"0 {uid} 1")
            _write("/proc/self/gid_map", f"0 {gid} 1")
        except OSError as e:
            raise StagingFailed(f"cannot map {uid} to root in the user namespace: {e.strerror}") from None
    # Make every mount private, so that nothing mounted here reaches the
    # host's namespace.
    _check(_libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None), "cannot make / private")


def _mount_tmpfs(name: bytes, where: str) -> None:
    _check(_libc.mount(name, where.encode(), b"tmpfs", 0, b"mode=0755"), f"cannot mount over {where}")


def _stage(dev: str, sysfs_copy: str) -> None:
    _mount_tmpfs(b"efuse-dt", "/sys/firmware")
    _mount_tmpfs(b"efuse-nvmem", "/sys/devices/platform")
    try:
        os.makedirs(DT)
        os.makedirs(NVMEM)
    except OSError as e:
        raise StagingFailed(f"cannot make {DT} and {NVMEM}: {e.strerror}") from None
    base, nvmem = os.path.join(dev, "base"), os.path.join(dev, "nvmem")
    if os.path.lexists(base) and proc.start([sysfs_copy, base, f"{DT}/base"]).wait() != 0:
        raise StagingFailed(f"cannot copy {base}")
    if os.path.lexists(nvmem):
        try:
            _copy_as_is(nvmem, f"{NVMEM}/nvmem")
        except OSError as e:
            raise StagingFailed(f"cannot copy {nvmem}: {e.strerror}") from None


def _copy_as_is(src: str, dst: str) -> None:
    """Copies SRC to DST as cp -a does, so that a staged board's nvmem may
    be anything: a file with its mode, owner and times, a link as a link,
    a directory with all in it, or a FIFO or device node as a node of its
    own. A file is copied without being opened for anything but reading,
    and nothing else is opened at all."""
    st = os.lstat(src)
    if stat.S_ISLNK(st.st_mode):
        os.symlink(os.readlink(src), dst)
        return
    if stat.S_ISDIR(st.st_mode):
        os.mkdir(dst)
        for name in os.listdir(src):
            _copy_as_is(os.path.join(src, name), os.path.join(dst, name))
    elif stat.S_ISREG(st.st_mode):
        shutil.copyfile(src, dst, follow_symlinks=False)
    else:
        os.mknod(dst, st.st_mode, st.st_rdev)
    with contextlib.suppress(PermissionError):
        os.chown(dst, st.st_uid, st.st_gid)
    os.chmod(dst, stat.S_IMODE(st.st_mode))
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def _child(tool: int, dev: str, argv: Sequence[str], sysfs_copy: str, report: int) -> None:
    """Runs in the child. Enters the namespace, stages the device, then
    runs the command. The command runs in a child of its own, and this
    process becomes its keeper. A failure before the command runs is
    written to REPORT."""
    try:
        # If the tool dies while the device is staged, this process dies at
        # once. The processes it starts have keepers of their own.
        proc.die_with(tool, signal.SIGKILL)
        _enter()
        _stage(dev, sysfs_copy)
        proc.become_keeper(tool)
        try:
            command = proc.spawn(argv, report, defaults=_DEFAULTS, fork=True)
        except OSError as e:
            os.write(report, f"{127 if e.errno == errno.ENOENT else 126} cannot run {argv[0]}: {e.strerror}".encode())
            os._exit(1)
        os.close(report)
        proc.keep(tool, command)
    except BaseException as e:  # the parent's code must not go on running here
        os.write(report, f"125 {e}".encode(errors="surrogateescape"))
    os._exit(1)


def run(dev: str, argv: Sequence[str], sysfs_copy: str) -> int:
    """Runs ARGV in the namespace with DEV staged. Returns its wait status
    as an exit code (negative for a signal). A staging failure raises Fatal
    with status 125. A command that cannot be started raises Fatal with
    status 127 or 126."""
    dev = os.path.abspath(dev)
    # Block the waited signals before the fork, so that none is lost. The
    # child, the command's keeper, keeps them blocked; the command starts
    # with none blocked. This process unblocks them once the command has
    # ended. On any other way out the tool is ending, and they stay
    # blocked.
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _WAITED)
    report_r, report_w = os.pipe2(os.O_CLOEXEC)
    tool = os.getpid()
    pid = os.fork()
    if pid == 0:
        os.close(report_r)
        _child(tool, dev, argv, sysfs_copy, report_w)
    os.close(report_w)
    with os.fdopen(report_r, "rb") as f:
        report = f.read().decode(errors="surrogateescape")
    if report:
        os.waitpid(pid, 0)
        status, message = report.split(" ", 1)
        raise proc.Fatal(message, int(status))
    code = _wait(pid)
    signal.pthread_sigmask(signal.SIG_SETMASK, old)
    return code


def _wait(pid: int) -> int:
    """Waits for the command. Passes on SIGINT and SIGQUIT when they are
    sent to this process alone."""
    while True:
        info = signal.sigwaitinfo(_WAITED)
        if info.si_signo == signal.SIGCHLD:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return os.waitstatus_to_exitcode(status)
        elif info.si_signo in _PASSED_ON:
            # A signal from the terminal has already reached the processes
            # in the foreground group. Any other sender reached only this
            # process, so send it to the group's processes, as the terminal
            # would.
            if info.si_code != _SI_KERNEL:
                mine = os.getpgrp()
                for p, group in proc.processes_below(os.getpid()).items():
                    if group == mine:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(p, info.si_signo)
        else:
            raise proc.Stopped(info.si_signo)
