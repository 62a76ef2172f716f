# SPDX-License-Identifier: MIT
"""Finds the kernel that the kernel view boots, and keeps it in a cache.

EFUSE_GET_KERNEL names a kernel of the apt sources (a series or a
package), or gives a kernel of the user's own by path: anything with a
"/" in it. A path is a kernel package (.deb), an installed root, a build
tree, or a kernel image (ownkernel.py).

A kernel of the apt sources is fetched once, through the machine's own
apt sources and settings, with an arm64 state and cache of its own. It is
kept in CACHE/kernels/PACKAGE. A kernel of the user's is copied into
CACHE/kernels/own-KEY, where KEY is a digest of the files it is made from,
so that a rebuilt kernel is a new entry; the user's files are never
changed. Each entry holds the kernel image, busybox, the modules the guest
loads, and the nvmem driver that serves the image.

Before an entry is made, the kernel is checked for what the kernel view
needs of it (needs.py), from its configuration when it has one, and from
its modules otherwise. Whatever is missing is said, one line a need, and
nothing boots.

An entry is made in a staging directory and moved into kernels/ only when
it is complete, so kernels/ only ever holds complete entries. Making one
takes CACHE/.lock. The run that holds the lock removes what a killed run
left behind: a staging directory or package lists."""

from __future__ import annotations

import contextlib
import fcntl
import glob
import hashlib
import os
import re
import shutil
import tempfile
import typing

import board

from . import cells, files, needs, ownkernel, proc

# What a long step says it does.
Say = needs.Say

def cache_dir() -> str:
    """Returns where the kernels are kept: the tools' cache's arm64/."""
    return os.path.join(board.cache_base(), "arm64")


def _apt_env(cache: str) -> dict[str, str]:
    """Returns the environment for apt with a configuration of its own: the
    arm64 architecture, and a state and cache in CACHE/apt. Everything else
    (sources, mirror, proxy, credentials, signing keys) comes from the
    machine, because apt reads the machine's configuration after this
    one."""
    apt = os.path.join(cache, "apt")
    for d in ("state/lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(apt, d), exist_ok=True)
    status = os.path.join(apt, "state/status")
    if not os.path.exists(status):
        open(status, "w").close()
    conf = os.path.join(apt, "apt.conf")
    with open(conf, "w") as f:
        f.write(f'APT::Architecture "arm64";\nAPT::Architectures {{ "arm64"; }};\n'
                f'APT::Sandbox::User "root";\nDir::State "{apt}/state";\n'
                f'Dir::State::status "{status}";\nDir::Cache "{apt}/cache";\n')
    return dict(os.environ, APT_CONFIG=conf)


@contextlib.contextmanager
def _locked(cache: str, say: Say) -> typing.Iterator[None]:
    """Holds CACHE's lock while the block runs. First clears the cache of
    what a run that was killed outright left behind."""
    os.makedirs(cache, exist_ok=True)
    with proc.locked(os.path.join(cache, ".lock"), say, "waiting for another run's fetch"):
        for stale in glob.glob(os.path.join(glob.escape(cache), ".staging.*")):
            proc.remove(stale)
        _drop_lists(cache)
        yield


def _drop_lists(cache: str) -> None:
    # The package lists are large, and a fetch reads them afresh anyway, so
    # they are not kept.
    proc.remove(os.path.join(cache, "apt/state/lists"))


def _version_key(name: str) -> list[int | str]:
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


_SERIES = re.compile(r"linux-image-(\d+\.\d+)[.-].*-arm64")


@contextlib.contextmanager
def _package_lists(cache: str, say: Say) -> typing.Iterator[dict[str, str]]:
    """Reads fresh arm64 package lists, keeps them while the block runs,
    and writes CACHE/offered from them. The caller holds the lock.

    CACHE/offered names the newest generic arm64 kernel of each series, one
    "SERIES PACKAGE" a line, and the kernel that linux-image-arm64 depends
    on, as "default PACKAGE"."""
    env = _apt_env(cache)
    try:
        say("reading the arm64 package lists")
        proc.run(["apt-get", "update", "-q"], "cannot read the arm64 package lists through the machine's apt sources",
                 env=env)
        depends = proc.output(["apt-cache", "depends", "linux-image-arm64"], env=env) or ""
        default = re.search(r"^ *Depends: (linux-image-\S+)$", depends, re.MULTILINE)
        if not default:
            raise proc.Fatal("the apt sources offer no arm64 kernel (linux-image-arm64)")
        newest = {}
        names = (proc.output(["apt-cache", "pkgnames", "linux-image-"], env=env) or "").split()
        for name in sorted(names, key=_version_key):
            m = _SERIES.fullmatch(name)
            if m and not re.search(r"-(rt|cloud)-arm64$", name):
                newest[m.group(1)] = name
        lines = [f"default {default.group(1)}"] + [f"{s} {newest[s]}" for s in sorted(newest, key=_version_key)]
        _write_atomically(os.path.join(cache, "offered"), "".join(f"{line}\n" for line in lines))
        yield env
    finally:
        _drop_lists(cache)


def _write_atomically(path: str, text: str) -> None:
    """Writes TEXT to PATH whole, or not at all. The file may be read by
    anyone, as the rest of the cache may."""
    fd, tmp = tempfile.mkstemp(prefix=".new.", dir=os.path.dirname(path))
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(tmp, path)
    except BaseException:
        proc.remove(tmp)
        raise


def _offered(cache: str) -> dict[str, str]:
    """Returns {series: package} from CACHE/offered. One of the series is
    "default"."""
    try:
        with open(os.path.join(cache, "offered")) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
    except FileNotFoundError:
        return {}


def offered_series(cache: str, say: Say) -> list[str]:
    """Returns the lines that --kernels prints, from fresh package
    lists."""
    with _locked(cache, say), _package_lists(cache, say):
        pass
    return [f"{s} {p}" for s, p in _offered(cache).items() if s != "default"]


def _resolve(cache: str, wanted: str) -> str | None:
    """Returns the package that WANTED names, or None. WANTED is either a
    package name or a series. A series is looked up in CACHE/offered and
    compared as text, so 6.10 does not match 6.1."""
    if wanted.startswith("linux-image-"):
        return wanted
    return _offered(cache).get(wanted)


def _digest(path: str, plan: needs.Plan | None = None, config: str | None = None) -> str:
    """Returns the key of an entry: a digest of the file PATH (a package, or
    PLAN's image), and of PLAN's configuration CONFIG and modules."""
    h = hashlib.sha256()
    for piece in files.pieces(path):
        h.update(piece)
    if plan:
        h.update(b"\0config\0" + (config or "").encode())
        for name, data in plan.modules:
            h.update(f"\0module {name} {len(data)}\0".encode() + data)
    return h.hexdigest()[:32]


def _stage(plan: needs.Plan, given: str, staging: str) -> None:
    """Writes PLAN's image, modules, driver and release into STAGING."""
    files.write_file(os.path.join(staging, "vmlinuz"), ownkernel.image_bytes(given, plan.image))
    os.mkdir(os.path.join(staging, "modules"))
    for name, data in plan.modules:
        files.write_file(os.path.join(staging, "modules", f"{name}.ko"), data)
    _write(staging, "modules/order", "".join(f"{m}\n" for m, _ in plan.modules))
    _write(staging, "driver", f"{plan.driver}\n")
    _write(staging, "release", f"{plan.release}\n")


def _write(directory: str, name: str, text: str) -> None:
    files.write_file(os.path.join(directory, name), text.encode())


def chosen_series() -> tuple[int, int] | None:
    """Returns the series of the kernel that the kernel view boots, such as
    (6, 12), without a fetch. The PC view uses it to apply that kernel's
    rules. The series comes from the first of these that gives one:

    - the kernel that EFUSE_GET_KERNEL names, or the release of the kernel
      it gives by path;
    - the default kernel that the cache noted when it last read the
      package lists;
    - the default kernel of this machine's own architecture, which is of
      the same series in one release.

    Returns None when none of them gives a series."""
    wanted = os.environ.get("EFUSE_GET_KERNEL")
    if wanted and ownkernel.is_path(wanted):
        return cells.series_of(ownkernel.describe(wanted).release)
    if wanted:
        return cells.series_of(wanted)
    default = _offered(cache_dir()).get("default")
    if default:
        return cells.series_of(default)
    arch = (proc.output(["dpkg", "--print-architecture"]) or "").strip()
    depends = proc.output(["apt-cache", "depends", f"linux-image-{arch}"]) if arch else None
    found = re.search(r"^ *Depends: (linux-image-\S+)$", depends or "", re.MULTILINE)
    return cells.series_of(found.group(1)) if found else None


def own_kernel() -> ownkernel.Own | None:
    """Returns the kernel that EFUSE_GET_KERNEL gives by path, or None."""
    wanted = os.environ.get("EFUSE_GET_KERNEL") or ""
    return ownkernel.describe(wanted) if ownkernel.is_path(wanted) else None


# The layout of an entry in the cache. An entry with another layout is
# made again. The versions:
#   2: modules/order lists each module after the modules it needs.
#   3: mtk-efuse serves the image where the kernel has it.
_LAYOUT = "3"


def _complete(entry: str | None) -> bool:
    if not entry:
        return False
    with contextlib.suppress(OSError), open(os.path.join(entry, "layout")) as f:
        return f.read().strip() == _LAYOUT
    return False


def prepare(say: Say, own: ownkernel.Own | None) -> str:
    """Returns the directory of the chosen kernel's entry: OWN, the kernel
    given by path (own_kernel()), or else EFUSE_GET_KERNEL when it is set,
    otherwise the default. Makes the entry first if it is not in the cache:
    it fetches a kernel of the apt sources, and checks and copies one given
    by path."""
    cache = cache_dir()
    if own:
        return _prepare_own(cache, own, say)
    wanted = os.environ.get("EFUSE_GET_KERNEL") or "default"

    def entry() -> str | None:
        package = _resolve(cache, wanted)
        return os.path.join(cache, "kernels", package) if package else None

    if not _complete(entry()):
        with _locked(cache, say):
            # Another run may have fetched it while this one waited.
            if not _complete(entry()):
                with _package_lists(cache, say) as env:
                    package = _resolve(cache, wanted)
                    if not package or not _offers(env, package):
                        shown = os.environ.get("EFUSE_GET_KERNEL", "")
                        path = f"; a path holds a /, as in ./{shown}" if shown and os.path.exists(shown) else ""
                        raise proc.Fatal(f"the apt sources offer no kernel {shown} (boot-board --kernels lists them)"
                                         f"{path}")
                    if not _complete(entry()):
                        _fetch(cache, package, env, say)
    return typing.cast(str, entry())


def _offers(env: dict[str, str], package: str) -> bool:
    """Returns whether the package lists hold PACKAGE for arm64."""
    return "Package: " in (proc.output(["apt-cache", "show", "--no-all-versions", package], env=env) or "")


def _make_entry(cache: str, name: str, make: Say) -> str:
    """Makes the entry CACHE/NAME: MAKE(STAGING) fills a staging directory,
    which is moved into place only once it is complete, and removed on
    every other way out. The caller holds the lock."""
    staging = tempfile.mkdtemp(prefix=".staging.", dir=cache)
    dest = os.path.join(cache, name)
    try:
        make(staging)
        _write(staging, "layout", f"{_LAYOUT}\n")
        os.chmod(staging, 0o755)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with proc.stops_held():
            shutil.rmtree(dest, ignore_errors=True)
            os.rename(staging, dest)
    except BaseException:
        proc.remove(staging)
        raise
    return dest


def _fetch(cache: str, package: str, env: dict[str, str], say: Say) -> None:
    """Fetches PACKAGE and busybox and unpacks them into
    CACHE/kernels/PACKAGE."""

    def make(staging: str) -> None:
        info = proc.output(["apt-cache", "show", package], env=env) or ""
        size = re.search(r"^Size: (\d+)$", info, re.MULTILINE)
        version = re.search(r"^Version: (\S+)$", info, re.MULTILINE)
        say(f"fetching {package} ({f'{int(size.group(1)) // 1000000} MB ' if size else ''}and busybox), once")
        proc.run(["apt-get", "download", "-q", package, "busybox-static"],
                 f"cannot fetch {package} and busybox-static through the machine's apt sources", env=env, cwd=staging)
        root = _unpack(staging)
        _copy_busybox(root, staging)
        own = ownkernel.unpacked(package, root)
        _stage(needs.plan(own, say), package, staging)
        _write(staging, "version", f"{version.group(1) if version else ''}\n")
        shutil.rmtree(root)

    _make_entry(cache, os.path.join("kernels", package), make)


def _unpack(staging: str, debs: list[str] | None = None) -> str:
    """Unpacks DEBS (by default, every .deb in STAGING) into STAGING/root,
    removes the .debs in STAGING, and returns the root."""
    root = os.path.join(staging, "root")
    found = glob.glob(os.path.join(glob.escape(staging), "*.deb"))
    for deb in debs or found:
        proc.run(["dpkg-deb", "-x", deb, root], f"cannot unpack {os.path.basename(deb)}")
    for deb in found:
        os.unlink(deb)
    return root


def _copy_busybox(root: str, staging: str) -> None:
    """Copies busybox from busybox-static, unpacked in ROOT, into
    STAGING."""
    busybox = next((p for p in (os.path.join(root, "usr/bin/busybox"), os.path.join(root, "bin/busybox"))
                    if os.path.isfile(p)), None)
    if not busybox:
        raise proc.Fatal("busybox-static holds no busybox")
    shutil.copy(busybox, os.path.join(staging, "busybox"))


def _busybox(cache: str, say: Say) -> str:
    """Returns the busybox that the entries of the user's own kernels take:
    CACHE/busybox/busybox, fetched once from busybox-static. The caller
    holds the lock."""
    keep = os.path.join(cache, "busybox")
    if not _complete(keep):
        def make(staging: str) -> None:
            with _package_lists(cache, say) as env:
                say("fetching busybox-static, once")
                proc.run(["apt-get", "download", "-q", "busybox-static"],
                         "cannot fetch busybox-static through the machine's apt sources", env=env, cwd=staging)
            root = _unpack(staging)
            _copy_busybox(root, staging)
            shutil.rmtree(root)

        _make_entry(cache, "busybox", make)
    return os.path.join(keep, "busybox")


def _prepare_own(cache: str, own: ownkernel.Own, say: Say) -> str:
    """Returns the entry of the user's own kernel OWN, made first if it is
    not in the cache. Its name is a digest of what it is made from: the
    package file, or the image, configuration and modules. A kernel that
    is rebuilt therefore gets an entry of its own. The entry made earlier
    from the same tree, root, image or package then goes, unless a live
    run uses it."""
    if own.form == "package":
        plan, key = None, _digest(own.path)
        source = f"package {own.package.split()[0]}"
    else:
        plan = needs.plan(own, say)
        key, source = _digest(plan.image, plan, own.config), f"path {own.path}"
    entry = os.path.join(cache, "kernels", f"own-{key}")
    if _use(entry):
        return entry

    def make(staging: str) -> None:
        checked = plan
        if checked is None:
            say(f"unpacking {own.given}, once")
            root = _unpack(staging, [own.path])
            checked = needs.plan(ownkernel.unpacked(own.given, root), say)
        _stage(checked, own.given, staging)
        proc.remove(os.path.join(staging, "root"))
        shutil.copy(_busybox(cache, say), os.path.join(staging, "busybox"))
        _write(staging, "version", f"{own.package.split(' ', 1)[1] if ' ' in own.package else ''}\n")
        _write(staging, "source", f"{source}\n")
        _write(staging, ".in-use", "")

    with _locked(cache, say):
        if not _use(entry):
            _make_entry(cache, os.path.relpath(entry, cache), make)
            _prune(cache, entry, source)
            if not _use(entry):
                raise proc.Fatal(f"{entry} is not complete")
    return entry


def _use(entry: str) -> bool:
    """Returns whether the entry ENTRY is complete. If it is, marks it in
    use until the tool exits: a shared lock on ENTRY/.in-use, which keeps
    _prune from removing it. The lock's descriptor is closed only when the
    tool exits."""
    try:
        fd = os.open(os.path.join(entry, ".in-use"), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    fcntl.flock(fd, fcntl.LOCK_SH)
    if _complete(entry):
        return True
    os.close(fd)
    return False


def _prune(cache: str, keep: str, source: str) -> None:
    """Removes every entry but KEEP that was made from SOURCE, except those
    a live run uses. The caller holds the lock."""
    for entry in glob.glob(os.path.join(glob.escape(cache), "kernels", "own-*")):
        if entry == keep or (ownkernel.text(os.path.join(entry, "source")) or "").strip() != source:
            continue
        try:
            fd = os.open(os.path.join(entry, ".in-use"), os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            proc.remove(entry)
        except BlockingIOError:
            pass  # a live run's
        finally:
            os.close(fd)
