# SPDX-License-Identifier: MIT
"""Fetches the kernel that the kernel view boots, and keeps it in a cache.

Each kernel is fetched once, through the machine's own apt sources and
settings, with an arm64 state and cache of its own. It is kept in
CACHE/kernels/PACKAGE: the kernel image, busybox, the modules the guest
loads, and the nvmem driver that serves the image. The kernel is unpacked
in a staging directory and moved into kernels/ only when it is complete,
so kernels/ only ever holds complete kernels. A fetch takes CACHE/.lock.
The run that holds the lock removes what a killed run left behind: a
staging directory or package lists."""

import contextlib
import glob
import gzip
import lzma
import os
import re
import shutil
import struct
import subprocess
import tempfile

from . import cells, proc

# The modules the guest needs besides its nvmem driver. They make the
# console ports.
_PORT_MODULES = ("virtio_mmio", "virtio_console")


def cache_dir():
    base = os.environ.get("EFUSE_GET_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "efuse-get")
    return os.path.join(base, "arm64")


def _apt_env(cache):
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
def _locked(cache, say):
    """Holds CACHE's lock while the block runs. First clears the cache of
    what a run that was killed outright left behind."""
    os.makedirs(cache, exist_ok=True)
    with proc.locked(os.path.join(cache, ".lock"), say, "waiting for another run's fetch"):
        for stale in glob.glob(os.path.join(glob.escape(cache), ".staging.*")):
            proc.remove(stale)
        _drop_lists(cache)
        yield


def _drop_lists(cache):
    # The package lists are large, and a fetch reads them afresh anyway, so
    # they are not kept.
    proc.remove(os.path.join(cache, "apt/state/lists"))


def _version_key(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


_SERIES = re.compile(r"linux-image-(\d+\.\d+)[.-].*-arm64")


@contextlib.contextmanager
def _package_lists(cache, say):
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


def _write_atomically(path, text):
    fd, tmp = tempfile.mkstemp(prefix=".new.", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(tmp, path)
    except BaseException:
        proc.remove(tmp)
        raise


def _offered(cache):
    """Returns {series: package} from CACHE/offered. One of the series is
    "default"."""
    try:
        with open(os.path.join(cache, "offered")) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
    except FileNotFoundError:
        return {}


def offered_series(cache, say):
    """Returns the lines that --kernels prints, from fresh package
    lists."""
    with _locked(cache, say), _package_lists(cache, say):
        pass
    return [f"{s} {p}" for s, p in _offered(cache).items() if s != "default"]


def _resolve(cache, wanted):
    """Returns the package that WANTED names, or None. WANTED is either a
    package name or a series. A series is looked up in CACHE/offered and
    compared as text, so 6.10 does not match 6.1."""
    if wanted.startswith("linux-image-"):
        return wanted
    return _offered(cache).get(wanted)


def chosen_series():
    """Returns the series of the kernel that the kernel view boots, such as
    (6, 12), without a fetch. The PC view uses it to apply that kernel's
    rules. The series comes from the first of these that gives one:

    - the kernel that EFUSE_GET_KERNEL names;
    - the default kernel that the cache noted when it last read the
      package lists;
    - the default kernel of this machine's own architecture, which is of
      the same series in one release.

    Returns None when none of them gives a series."""
    wanted = os.environ.get("EFUSE_GET_KERNEL")
    if wanted:
        return cells.series_of(wanted)
    default = _offered(cache_dir()).get("default")
    if default:
        return cells.series_of(default)
    arch = (proc.output(["dpkg", "--print-architecture"]) or "").strip()
    depends = proc.output(["apt-cache", "depends", f"linux-image-{arch}"]) if arch else None
    found = re.search(r"^ *Depends: (linux-image-\S+)$", depends or "", re.MULTILINE)
    return cells.series_of(found.group(1)) if found else None


# The layout of a kernel entry in the cache. An entry with another layout
# is fetched again. The versions:
#   2: modules/order lists each module after the modules it needs.
#   3: mtk-efuse serves the image where the kernel has it.
_LAYOUT = "3"


def _complete(cache, package):
    if not package:
        return False
    with contextlib.suppress(OSError), open(os.path.join(cache, "kernels", package, "layout")) as f:
        return f.read().strip() == _LAYOUT
    return False


def prepare(say):
    """Returns the directory of the chosen kernel: EFUSE_GET_KERNEL when it
    is set, otherwise the default. Fetches the kernel first if it is not in
    the cache."""
    cache = cache_dir()
    wanted = os.environ.get("EFUSE_GET_KERNEL") or "default"
    package = _resolve(cache, wanted)
    if not _complete(cache, package):
        with _locked(cache, say):
            # Another run may have fetched it while this one waited.
            package = _resolve(cache, wanted)
            if not _complete(cache, package):
                with _package_lists(cache, say) as env:
                    package = _resolve(cache, wanted)
                    if not package or not _offers(env, package):
                        shown = os.environ.get("EFUSE_GET_KERNEL", "")
                        raise proc.Fatal(f"the apt sources offer no kernel {shown} (boot-board --kernels lists them)")
                    if not _complete(cache, package):
                        _fetch(cache, package, env, say)
    return os.path.join(cache, "kernels", package)


def _offers(env, package):
    """Returns whether the package lists hold PACKAGE for arm64."""
    return "Package: " in (proc.output(["apt-cache", "show", "--no-all-versions", package], env=env) or "")


def _fetch(cache, package, env, say):
    """Fetches PACKAGE and busybox and unpacks them into
    CACHE/kernels/PACKAGE. The files go to a staging directory first, which
    is removed on every way out except a completed move."""
    staging = tempfile.mkdtemp(prefix=".staging.", dir=cache)
    try:
        info = proc.output(["apt-cache", "show", package], env=env) or ""
        size = re.search(r"^Size: (\d+)$", info, re.MULTILINE)
        version = re.search(r"^Version: (\S+)$", info, re.MULTILINE)
        say(f"fetching {package} ({f'{int(size.group(1)) // 1000000} MB ' if size else ''}and busybox), once")
        proc.run(["apt-get", "download", "-q", package, "busybox-static"],
                 f"cannot fetch {package} and busybox-static through the machine's apt sources", env=env, cwd=staging)
        root = os.path.join(staging, "root")
        for deb in glob.glob(os.path.join(glob.escape(staging), "*.deb")):
            proc.run(["dpkg-deb", "-x", deb, root], f"cannot unpack {os.path.basename(deb)}")
        _keep(root, staging, package)
        with open(os.path.join(staging, "version"), "w") as f:
            f.write(f"{version.group(1) if version else ''}\n")
        shutil.rmtree(root)
        for deb in glob.glob(os.path.join(glob.escape(staging), "*.deb")):
            os.unlink(deb)
        os.chmod(staging, 0o755)
        kernels = os.path.join(cache, "kernels")
        os.makedirs(kernels, exist_ok=True)
        with proc.stops_held():
            shutil.rmtree(os.path.join(kernels, package), ignore_errors=True)
            os.rename(staging, os.path.join(kernels, package))
    except BaseException:
        proc.remove(staging)
        raise


def _keep(root, staging, package):
    """Copies what the guest needs from the unpacked packages in ROOT into
    STAGING."""
    busybox = next((p for p in (os.path.join(root, "usr/bin/busybox"), os.path.join(root, "bin/busybox"))
                    if os.path.isfile(p)), None)
    if not busybox:
        raise proc.Fatal("busybox-static holds no busybox")
    shutil.copy(busybox, os.path.join(staging, "busybox"))
    kernel = glob.glob(os.path.join(glob.escape(root), "boot/vmlinuz-*"))
    config = glob.glob(os.path.join(glob.escape(root), "boot/config-*"))
    if not kernel or not config:
        raise proc.Fatal(f"{package} holds no kernel image and configuration")
    shutil.copy(kernel[0], os.path.join(staging, "vmlinuz"))
    with open(config[0]) as f:
        text = f.read()
    # Look for mtk-efuse first, because the qfprom of 6.12 reads whole
    # words (see tree.COMPATIBLE).
    if re.search(r"^CONFIG_NVMEM_MTK_EFUSE=[ym]$", text, re.MULTILINE):
        driver, module = "mtk-efuse", "nvmem_mtk-efuse"
    elif re.search(r"^CONFIG_(NVMEM_)?QCOM_QFPROM=[ym]$", text, re.MULTILINE):
        driver, module = "qfprom", "nvmem_qfprom"
    else:
        raise proc.Fatal(f"{package} has neither mtk-efuse nor qfprom to serve the image")
    trees = glob.glob(os.path.join(glob.escape(root), "usr/lib/modules/*")) + \
        glob.glob(os.path.join(glob.escape(root), "lib/modules/*"))
    if not trees:
        raise proc.Fatal(f"{package} holds no modules")
    os.mkdir(os.path.join(staging, "modules"))
    order = _copy_modules(os.path.join(staging, "modules"), trees[0], [*_PORT_MODULES, module])
    with open(os.path.join(staging, "modules/order"), "w") as f:
        f.write("".join(f"{m}\n" for m in order))
    with open(os.path.join(staging, "driver"), "w") as f:
        f.write(f"{driver}\n")
    with open(os.path.join(staging, "release"), "w") as f:
        f.write(f"{os.path.basename(trees[0])}\n")
    with open(os.path.join(staging, "layout"), "w") as f:
        f.write(f"{_LAYOUT}\n")


def _module_name(name):
    # The kernel treats - and _ in a module's name as the same.
    return name.replace("-", "_")


def load_order(wanted, depends_of):
    """Returns WANTED and every module they need, each one after the
    modules it needs, in the order insmod must load them.
    DEPENDS_OF(name) returns the modules a module needs, with names as the
    kernel writes them (with - or _). It returns None for a module built
    into the kernel, which is left out."""
    order, visiting = [], []

    def visit(name):
        m = _module_name(name)
        if m in order:
            return
        if m in visiting:
            raise proc.Fatal(f"the kernel's modules need each other in a circle: {' '.join(visiting)} {m}")
        needs = depends_of(m)
        if needs is None:
            return
        visiting.append(m)
        for n in needs:
            visit(n)
        visiting.pop()
        order.append(m)

    for w in wanted:
        visit(w)
    return order


def _copy_modules(dest, tree, wanted):
    """Decompresses WANTED and every module they need from the module tree
    TREE into DEST, and skips built-in modules. Returns their names in the
    order they load in.

    The package ships no modules.dep, because depmod makes that file when
    the package is installed. So the modules a module needs are read from
    its .modinfo section."""
    with open(os.path.join(tree, "modules.builtin")) as f:
        builtin = {_module_name(os.path.basename(line).removesuffix(".ko")) for line in f.read().split()}
    files = {}
    for d, _, names in os.walk(os.path.join(tree, "kernel")):
        for n in names:
            stem = n.split(".ko")[0]
            if ".ko" in n:
                files.setdefault(_module_name(stem), os.path.join(d, n))

    def depends_of(m):
        if m in builtin:
            return None
        if m not in files:
            raise proc.Fatal(f"the kernel has no module {m}, built in or not")
        data = _decompressed(files[m])
        with open(os.path.join(dest, f"{m}.ko"), "wb") as f:
            f.write(data)
        return _depends(data)

    return load_order(wanted, depends_of)


def _decompressed(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        p = proc.start(["zstd", "-qdc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        data = p.communicate(data)[0]
        if p.returncode != 0:
            raise proc.Fatal(f"cannot decompress {path}")
    return data


def _depends(ko):
    """Returns the modules that a module needs, from the depends= line of
    its .modinfo section."""
    shoff, = struct.unpack_from("<Q", ko, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", ko, 0x3A)

    def section(i):
        name, _type, _flags, _addr, offset, size = struct.unpack_from("<IIQQQQ", ko, shoff + i * shentsize)
        return name, ko[offset:offset + size]

    names = section(shstrndx)[1]
    for i in range(shnum):
        name, data = section(i)
        if names[name:names.index(b"\0", name)] == b".modinfo":
            for entry in data.split(b"\0"):
                if entry.startswith(b"depends="):
                    return [d for d in entry[8:].decode().split(",") if d]
    return []
