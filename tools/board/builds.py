# SPDX-License-Identifier: MIT
"""Finds the builds that the board tools run. The PC view runs the native
efuse-get and the host tools (dtb-to-sysfs, sysfs-copy). The kernel view
runs the static arm64 efuse-get. The tools look for each build in the
checkout, and build it there once if it is missing."""

from __future__ import annotations

import os
import shutil
import struct

from . import files, proc

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    Say = Callable[[str], None]

# The checkout's top directory, two levels above tools/board/.
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The native build trees, searched in this order. build/ comes first,
# because tools/demo and the README make it. The trees of the dev and
# release presets follow.
NATIVE_BUILDS = ("build", "build-dev", "build-release")


def _runnable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_native(top: str) -> str | None:
    """Returns the first native build that has efuse-get and both host
    tools, or None."""
    for b in NATIVE_BUILDS:
        d = os.path.join(top, b)
        if all(_runnable(os.path.join(d, p)) for p in _NATIVE_PROGRAMS):
            return d
    return None


# What the native programs are built from. A build that was last brought
# up to date (its stamp file) before one of them changed is built again,
# so that a checkout that was updated never runs the programs of before.
_NATIVE_SOURCES = ("src", "host")
_NATIVE_PROGRAMS = ("efuse-get", "host/dtb-to-sysfs", "host/sysfs-copy")
_STAMP = ".board-tools-built"


def _newest(top: str, dirs: tuple[str, ...]) -> float:
    return max((e.stat().st_mtime for d in dirs for e in os.scandir(os.path.join(top, d)) if e.is_file()),
               default=0.0)


def native(top: str, say: Say) -> str:
    """Returns the native build. If there is none, builds one in build/
    first; if its sources changed since, builds it again. With
    EFUSE_GET_HOST_TOOLS set, as the tests set it, a build that is there is
    taken as it is."""
    found = find_native(top)
    if found and os.environ.get("EFUSE_GET_HOST_TOOLS"):
        return found
    build = found or os.path.join(top, "build")
    stamp = os.path.join(build, _STAMP)
    if found:
        newest = _newest(top, _NATIVE_SOURCES)
        try:
            if os.path.getmtime(stamp) >= newest:
                return found
        except FileNotFoundError:
            # A build that the tools did not make, such as one by hand:
            # fresh when every program is newer than every source.
            if min(os.path.getmtime(os.path.join(found, p)) for p in _NATIVE_PROGRAMS) >= newest:
                files.write_file(stamp, b"")
                return found
    what = f"building efuse-get and the host tools in {build} failed"
    if found:
        say(f"bringing efuse-get and the host tools in {build} up to date")
    else:
        say(f"building efuse-get and the host tools in {build} (once, about a minute)")
        proc.run([os.path.join(top, "tools/deps")], what)
        proc.run(["cmake", "-S", top, "-B", build], what)
    proc.run(["cmake", "--build", build, "--target", "efuse-get", "dtb-to-sysfs", "sysfs-copy",
              "-j", str(os.cpu_count() or 1)], what)
    files.write_file(stamp, b"")
    return build


def host_tools(top: str) -> str | None:
    """Returns the directory that holds dtb-to-sysfs and sysfs-copy, or
    None. It is EFUSE_GET_HOST_TOOLS when that is set. Otherwise it is a
    build in this checkout, and otherwise the directory on PATH that has
    both tools."""
    if os.environ.get("EFUSE_GET_HOST_TOOLS"):
        return os.environ["EFUSE_GET_HOST_TOOLS"]
    found = find_native(top)
    if found:
        return os.path.join(found, "host")
    p = shutil.which("dtb-to-sysfs")
    if p and _runnable(os.path.join(os.path.dirname(p), "sysfs-copy")):
        return os.path.dirname(p)
    return None


def need_host_tool(top: str, name: str) -> str:
    d = host_tools(top)
    if not d or not _runnable(os.path.join(d, name)):
        raise proc.Fatal("no dtb-to-sysfs and sysfs-copy: run tools/run-board once (it builds them), "
                         "build them (cmake -S . -B build && cmake --build build), or set EFUSE_GET_HOST_TOOLS")
    return os.path.join(d, name)


def dtb_to_sysfs(top: str, say: Say) -> str:
    """Returns the path of dtb-to-sysfs, which checks every board blob. It
    comes from EFUSE_GET_HOST_TOOLS when that is set. Otherwise it comes
    from the native build, which is built first if there is none."""
    if not os.environ.get("EFUSE_GET_HOST_TOOLS"):
        native(top, say)
    return need_host_tool(top, "dtb-to-sysfs")


def put_first_on_path(build: str) -> None:
    """Puts the build's efuse-get and host tools first on PATH, so that they
    come before any other program of the same name."""
    os.environ["PATH"] = os.pathsep.join([build, os.path.join(build, "host"), os.environ.get("PATH", "")])


_EM_AARCH64 = 183
_PT_INTERP = 3


def _static_arm64(path: str) -> bool:
    """Returns whether PATH is a static arm64 program: a 64-bit
    little-endian aarch64 ELF file that needs no program interpreter (the
    dynamic loader)."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:6] != b"\x7fELF\x02\x01":
                return False
            machine, = struct.unpack_from("<H", head, 18)
            phoff, = struct.unpack_from("<Q", head, 32)
            phentsize, phnum = struct.unpack_from("<HH", head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    if machine != _EM_AARCH64 or len(table) < phentsize * phnum:
        return False
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != _PT_INTERP for i in range(phnum))


def _arm64_build(top: str, target: str, say: Say, what: str) -> None:
    say(f"building {what} in {top}/build-arm64-release")
    failed = f"building {what} failed"
    if not os.path.isfile(os.path.join(top, "build-arm64-release/CMakeCache.txt")):
        proc.run(["cmake", "--preset", "arm64-release"], failed, cwd=top)
    proc.run(["cmake", "--build", "--preset", "arm64-release", "--target", target], failed, cwd=top)


def arm64_efuse_get(top: str, say: Say) -> str:
    """Returns the arm64 efuse-get: EFUSE_GET when that is set, otherwise
    the checkout's arm64 release build, which is built first if needed."""
    path = os.environ.get("EFUSE_GET")
    if not path:
        path = os.path.join(top, "build-arm64-release/efuse-get")
        if not _runnable(path):
            _arm64_build(top, "efuse-get", say, "the arm64 efuse-get (once, about a minute)")
    if not _static_arm64(path):
        raise proc.Fatal(f"{path}: not a static arm64 program")
    return path


# What board-relay is built from (CMakeLists.txt's board-relay target).
_RELAY_SOURCES = ("tools/board/relay.cpp", "tools/board/protocol.def", "src/output.cpp", "src/output.h")


def arm64_relay(top: str, efuse_get: str, say: Say) -> str:
    """Returns the path of board-relay, the program that carries the
    kernel view's streams on the board.

    The tools use the board-relay beside EFUSE_GET when there is one, as a
    build's tests do. Otherwise they use the one in the checkout's arm64
    build, and build it first when it is missing or older than one of
    its sources."""
    own = os.path.join(top, "build-arm64-release/board-relay")
    beside = os.path.join(os.path.dirname(os.path.abspath(efuse_get)), "board-relay")
    path = beside if _runnable(beside) and beside != own else own
    newest = max(os.path.getmtime(os.path.join(top, s)) for s in _RELAY_SOURCES)
    if path == own and (not _runnable(own) or os.path.getmtime(own) < newest):
        _arm64_build(top, "board-relay", say, "the board's relay")
    if not _static_arm64(path):
        raise proc.Fatal(f"{path}: not a static arm64 program")
    return path
