#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Unit tests of the board tools (tools/board/). They cover:
#   - the tools' command lines;
#   - reading the board's tree through libfdt;
#   - the #include check over a file read in pieces;
#   - the sweep of work directories that killed runs left behind;
#   - the order in which the board loads modules;
#   - the initramfs writer;
#   - the tree that the kernel view boots.
# They are fast: nothing here starts a board, a build or a namespace.
#   /usr/bin/python3 -I tests/board_tools_test.py
import contextlib
import fcntl
import gzip
import os
import re
import struct
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from board import cells, checks, commands, files, initramfs, kernel, proc, qemu, tree  # noqa: E402
from board.commands import Asked  # noqa: E402

import libfdt  # noqa: E402


class CommandLines(unittest.TestCase):
    def refused(self, parse, args, line):
        with self.assertRaises(proc.Fatal) as e:
            parse(args)
        self.assertEqual((e.exception.message, e.exception.status), (line, 2), args)

    def test_run_board(self):
        parse = commands.parse_run_board
        for args, asked in [
            (["B", "I", "ls", "-l"], Asked("run", "B", "I", "ls -l")),
            (["--", "-B", "I", "a  b", "c"], Asked("run", "-B", "I", "a  b c")),
            (["B", "I", "printf", "%s", "--kernel", "--"], Asked("run", "B", "I", "printf %s --kernel --")),
            (["--kernel", "--with", "f", "--with=g", "--dump-dtb", "d", "B", "I", "x"],
             Asked("boot", "B", "I", "x", extra=["f", "g"], dump="d")),
            (["--kernel", "--verbose", "B", "I", "x"], Asked("boot", "B", "I", "x", verbose=True)),
            (["--help", "B", "I", "x"], Asked("help")),
            (["--kernel", "-h"], Asked("help")),
        ]:
            self.assertEqual(parse(args), asked, args)
        for args, line in [
            (["B", "I", "--kernel", "x"], "--kernel must come before BOARD and IMAGE (see --help)"),
            (["B", "--kernel", "I", "x"], "--kernel must come before BOARD and IMAGE (see --help)"),
            (["B", "I", "--with=f", "x"], "--with must come before BOARD and IMAGE (see --help)"),
            (["--", "B", "I", "--help"], "--help must come before BOARD and IMAGE (see --help)"),
            (["B", "I", "-x"], "COMMAND starts with -x, which sh -c would take as an option of its own"),
            (["--kernal", "B", "I", "x"], "unknown option --kernal (see --help)"),
            (["--ker", "B", "I", "x"], "unknown option --ker (see --help)"),
            (["B", "-I", "x"], "unknown option -I (see --help)"),
            (["--with", "f", "B", "I", "x"], "--with needs --kernel (see --help)"),
            (["--verbose", "B", "I", "x"], "--verbose needs --kernel (see --help)"),
            (["--kernel", "--with"], "--with needs a FILE (see --help)"),
            (["--kernel=1", "B", "I", "x"], "--kernel takes no value (see --help)"),
            (["B", "I"], "usage: run-board [--kernel [--verbose] [--with FILE]... [--dump-dtb FILE]] BOARD IMAGE COMMAND..."),
            ([], "usage: run-board [--kernel [--verbose] [--with FILE]... [--dump-dtb FILE]] BOARD IMAGE COMMAND..."),
            (["--kernel", "B", "I"], "usage: run-board --kernel [--verbose] [--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND..."),
            (["--kernel", "--check"], "unknown option --check (see --help)"),
        ]:
            self.refused(parse, args, line)

    def test_boot_board(self):
        parse = commands.parse_boot_board
        self.assertEqual(parse(["--check"]), Asked("check"))
        self.assertEqual(parse(["--kernels"]), Asked("kernels"))
        self.assertEqual(parse(["--help", "--check"]), Asked("help"))
        self.assertEqual(parse(["--with", "f", "B", "I", "x", "-y"]), Asked("boot", "B", "I", "x -y", extra=["f"]))
        self.assertEqual(parse(["--verbose", "B", "I", "x"]), Asked("boot", "B", "I", "x", verbose=True))
        for args, line in [
            (["--check", "extra", "words"], "--check takes nothing else (see --help)"),
            (["--kernels", "--check"], "--check takes nothing else (see --help)"),
            (["--with", "f", "--kernels"], "--kernels takes nothing else (see --help)"),
            (["--check", "--verbose"], "--check takes nothing else (see --help)"),
            (["B", "I", "--check"], "--check must come before BOARD and IMAGE (see --help)"),
            (["B", "I"], "usage: boot-board [--verbose] [--with FILE]... [--dump-dtb FILE] BOARD IMAGE COMMAND... | --check | --kernels"),
        ]:
            self.refused(parse, args, line)

    def test_lay_out_board_and_run_on_device(self):
        self.assertEqual(commands.parse_lay_out_board(["B", "I", "D"]), Asked("lay-out", "B", "I", device="D"))
        self.assertEqual(commands.parse_run_on_device(["D", "ls", "-l", "--help"]),
                         Asked("device", device="D", argv=["ls", "-l", "--help"]))
        for parse, args, line in [
            (commands.parse_lay_out_board, ["B", "I"], "usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE"),
            (commands.parse_lay_out_board, ["B", "I", "D", "E"], "usage: lay-out-board BOARD.dts|BOARD.dtb IMAGE DEVICE"),
            (commands.parse_lay_out_board, ["-B", "I", "D"], "unknown option -B (see --help)"),
            (commands.parse_run_on_device, [], "usage: run-on-device DEVICE COMMAND [ARG...]"),
            (commands.parse_run_on_device, ["D"], "usage: run-on-device DEVICE COMMAND [ARG...]"),
            (commands.parse_run_on_device, ["D", "--help"], "--help must come before DEVICE (see --help)"),
        ]:
            self.refused(parse, args, line)


def blob(build, reserve=()):
    """Returns a blob whose root node BUILD fills through libfdt's
    sequential writer. RESERVE's (address, size) pairs are its memory
    reservations."""
    sw = libfdt.FdtSw()
    for entry in reserve:
        sw.add_reservemap_entry(*entry)
    sw.finish_reservemap()
    sw.begin_node("")
    build(sw)
    sw.end_node()
    sw.resize(sw.totalsize() + 4)  # room for the END tag, which the writer does not make
    return bytes(sw.as_fdt().as_bytearray())


def node(sw, name, *children, props=()):
    sw.begin_node(name)
    for key, value in props:
        sw.property(key, value)
    for child in children:
        child(sw)
    sw.end_node()


class Tree(unittest.TestCase):
    def test_the_efuse_node_is_the_roots_child_of_that_exact_name(self):
        for children, found in [
            ([lambda sw: node(sw, "cpus"), lambda sw: node(sw, "efuse", props=[("x", b"1")])], True),
            ([lambda sw: node(sw, "efuse@10")], False),
            ([lambda sw: node(sw, "efuse-x")], False),
            ([lambda sw: node(sw, "soc", lambda s: node(s, "efuse"))], False),
            ([], False),
        ]:
            fdt = tree.load(blob(lambda sw: [c(sw) for c in children]))
            at = tree.efuse_node(fdt)
            self.assertEqual(at is not None, found, children)
            if found:
                self.assertEqual(fdt.getprop(at, "x"), b"1")

    @unittest.skipIf(sys.version_info >= (3, 12), "None is never freed here, so nothing can be lost")
    def test_a_missing_property_costs_none_no_reference(self):
        # On Debian 12's Python 3.11, each lookup that lost a reference
        # brought a crash nearer.
        fdt = tree.load(blob(lambda sw: node(sw, "efuse", lambda s: node(s, "f@0", props=[("reg", b"12345678")]))))
        field = fdt.first_subnode(tree.efuse_node(fdt))
        before = sys.getrefcount(None)
        for _ in range(1000):
            self.assertIsNone(tree.prop(fdt, field, "bits"))
        self.assertEqual(tree.prop(fdt, field, "reg"), b"12345678")
        self.assertGreater(sys.getrefcount(None), before - 100)

    def test_bytes_that_are_no_blob_are_invalid(self):
        with self.assertRaises(tree.Invalid):
            tree.load(b"not a blob, and longer than a header would be")


class IncludeCheck(unittest.TestCase):
    def test_a_line_that_starts_with_include_is_found(self):
        for text, found in [
            (b'#include "soc.dtsi"\n', True),
            (b"/dts-v1/;\n  \t# include <x.h>\n/ { };\n", True),
            (b"/dts-v1/;\n/ { s = \"#include\"; };\n", False),
            (b"/dts-v1/;\n// #include <x.h>\n", False),
            (b"x" * 30 + b"\n#include", True),
        ]:
            self.assertEqual(checks._has_include(text), found, text)


class BoundedRead(unittest.TestCase):
    def refused(self, path, limit=10):
        with self.assertRaises(proc.Fatal) as e:
            files.read_input(path, "image", limit, lambda size: f"too large: {size}")
        return e.exception.message

    def test_a_file_is_read_to_its_limit_and_refused_one_byte_past_it(self):
        old = files.PIECE
        files.PIECE = 3  # so that the limit falls at every place in a piece
        self.addCleanup(setattr, files, "PIECE", old)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "f")
            for size in range(15):
                with self.subTest(size=size):
                    data = bytes(range(size))
                    with open(path, "wb") as f:
                        f.write(data)
                    if size <= 10:
                        self.assertEqual(files.read_input(path, "image", 10, str), data)
                    else:
                        self.assertEqual(self.refused(path), f"too large: {size} bytes")
            # A file whose size says nothing of what it holds is still read
            # no further than its limit.
            self.assertEqual(os.stat("/proc/self/maps").st_size, 0)
            self.assertEqual(self.refused("/proc/self/maps"), "too large: more than 10 bytes")

    def test_what_is_not_a_regular_file_is_refused_without_a_wait(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            for path, line in [(fifo, f"{fifo}: not a regular file"), ("/dev/zero", "/dev/zero: not a regular file"),
                               (tmp, f"{tmp}: is a directory"), (f"{tmp}/none", f"no such image: {tmp}/none")]:
                self.assertEqual(self.refused(path), line)


class KeptLogs(unittest.TestCase):
    def test_a_failed_boot_s_log_is_kept_with_the_newest_of_its_kind(self):
        with tempfile.TemporaryDirectory() as tmp:
            old = os.environ.get("TMPDIR")
            os.environ["TMPDIR"] = tmp
            self.addCleanup(lambda: os.environ.pop("TMPDIR") if old is None else os.environ.update(TMPDIR=old))
            for n in range(qemu.KEPT_LOGS + 2):
                path = os.path.join(tmp, f"{qemu.KEPT_PREFIX}old{n:02}")
                with open(path, "w") as f:
                    f.write(f"log {n}")
                os.utime(path, ns=(n * 10**9, n * 10**9))  # old01 is older than old02
            # Nothing else of TMPDIR goes: a work directory, another file.
            os.mkdir(os.path.join(tmp, "efuse-boot.x"))
            os.mkdir(os.path.join(tmp, f"{qemu.KEPT_PREFIX}dir"))
            with open(os.path.join(tmp, "other"), "w"):
                pass
            log = os.path.join(tmp, "efuse-boot.x", "boot.log")
            with open(log, "w") as f:
                f.write("the boot")
            kept = qemu._keep_log(log)
            self.assertEqual(os.path.dirname(kept), tmp)
            with open(kept) as f:
                self.assertEqual(f.read(), "the boot")
            self.assertFalse(os.path.exists(log))
            self.assertEqual(sorted(os.listdir(tmp)),
                             sorted([os.path.basename(kept), "efuse-boot.x", f"{qemu.KEPT_PREFIX}dir", "other"] +
                                    [f"{qemu.KEPT_PREFIX}old{n:02}" for n in range(3, qemu.KEPT_LOGS + 2)]))


class NamedFiles(unittest.TestCase):
    def test_the_files_a_source_names_are_found_as_dtc_finds_them(self):
        for text, found in [
            (b'/ { a = /incbin/("x.bin"); };', [("/incbin/", b"x.bin")]),
            (b'/ { a = /incbin/ /* c */ ( // c\n "x.bin", 4, 8); };', [("/incbin/", b"x.bin")]),
            (b'/include/   "soc.dtsi"\n/include/"b c.dtsi"', [("/include/", b"soc.dtsi"), ("/include/", b"b c.dtsi")]),
            # dtc undoes escapes in an /incbin/ name, and stops at a NUL.
            (b'/ { a = /incbin/("\\x2fdev/\\172ero\\0rest"); };', [("/incbin/", b"/dev/zero")]),
            (b'/include/ "a\\"b"', [("/include/", b'a\\"b')]),
            # What strings, characters and comments hold names no file.
            (b'/ { s = "/incbin/(\\"x\\")"; c = \'"\'; t = "\\"/include/ \\"y\\""; };', []),
            (b'/* /incbin/("x") */ // /include/ "y"\n', []),
            (b'/ { a = /incbin/(x); };', []),
        ]:
            with self.subTest(text=text):
                self.assertEqual(list(checks.named_files(text)), found)

    def test_a_name_is_looked_for_beside_the_file_that_names_it(self):
        for holder, name, path in [(None, b"a.dtsi", b"a.dtsi"), (b"sub/x.dtsi", b"a.dtsi", b"sub/a.dtsi"),
                                   (b"sub/x.dtsi", b"/abs", b"/abs"), (b"x.dtsi", b"a", b"a"),
                                   (b"/x.dtsi", b"a", b"a")]:  # dtc's own join drops a directory of ""
            self.assertEqual(checks._dtc_path(holder, name), path)


class WorkdirSweep(unittest.TestCase):
    def test_only_unlocked_work_directories_of_this_user_go(self):
        with tempfile.TemporaryDirectory() as tmp:
            def make(name, lock=True):
                path = os.path.join(tmp, name)
                os.mkdir(path)
                with open(os.path.join(path, "board.dtb"), "w"):
                    pass
                if lock:
                    with open(os.path.join(path, ".lock"), "w"):
                        pass
                return path

            killed = make("efuse-board.killed")
            make("efuse-boot.older", lock=False)  # made by an older tool, which takes no lock
            os.mkdir(os.path.join(tmp, "efuse-boot.new"))  # its lock is not made yet, or never will be
            live = make("efuse-board.live")
            held = os.open(os.path.join(live, ".lock"), os.O_RDONLY)
            self.addCleanup(os.close, held)
            fcntl.flock(held, fcntl.LOCK_EX)
            other = make("efuse-other.x")
            os.symlink(killed, os.path.join(tmp, "efuse-board.link"))
            proc.sweep_workdirs(tmp)
            self.assertEqual(sorted(os.listdir(tmp)),
                             ["efuse-board.link", "efuse-board.live", "efuse-boot.older", "efuse-other.x"])
            self.assertTrue(os.path.exists(os.path.join(live, "board.dtb")))
            self.assertTrue(os.path.exists(os.path.join(other, "board.dtb")))


class ModuleOrder(unittest.TestCase):
    # (wanted, what each module needs (None: built in), the load order, or the error)
    CASES = [
        (["a"], {"a": []}, ["a"]),
        (["a"], {"a": ["b"], "b": ["c"], "c": []}, ["c", "b", "a"]),
        (["a"], {"a": ["b", "c"], "b": ["d"], "c": ["d"], "d": []}, ["d", "b", "c", "a"]),
        (["a", "b"], {"a": ["c"], "b": ["c"], "c": []}, ["c", "a", "b"]),
        (["a", "b"], {"a": [], "b": ["a"]}, ["a", "b"]),
        (["b", "a"], {"a": [], "b": ["a"]}, ["a", "b"]),
        (["a"], {"a": ["b"], "b": None}, ["a"]),
        (["a"], {"a": None}, []),
        # The kernel writes a module's name with - or _, and both mean the
        # same.
        (["virtio-console", "nvmem-rmem"], {"virtio_console": ["virtio_ring"], "virtio_ring": [], "nvmem_rmem": []},
         ["virtio_ring", "virtio_console", "nvmem_rmem"]),
        (["a"], {"a": ["b"], "b": ["a"]}, "the kernel's modules need each other in a circle: a b a"),
        (["a"], {"a": ["a"]}, "the kernel's modules need each other in a circle: a a"),
    ]

    def test_each_module_comes_after_what_it_needs(self):
        for wanted, needs, want in self.CASES:
            with self.subTest(wanted=wanted, needs=needs):
                asked = []

                def depends_of(m, needs=needs):
                    asked.append(m)
                    return needs[m]

                if isinstance(want, str):
                    with self.assertRaises(proc.Fatal) as e:
                        kernel.load_order(wanted, depends_of)
                    self.assertEqual(e.exception.message, want)
                    continue
                self.assertEqual(kernel.load_order(wanted, depends_of), want)
                # Each module is read once, however many need it.
                self.assertEqual(len(asked), len(set(asked)))


def _module(sections):
    """Returns a 64-bit little-endian ELF relocatable object with SECTIONS,
    a list of (name, bytes). _depends reads it as it reads a module."""
    names = b"\0" + b"".join(n.encode() + b"\0" for n, _ in sections) + b".shstrtab\0"
    data, offsets = b"", []
    for _, body in [*sections, (".shstrtab", names)]:
        offsets.append(64 + len(data))
        data += body
    shoff = 64 + len(data)
    head = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 1, 183, 1, 0, 0, shoff, 0, 64, 0, 0, 64,
                                                           len(sections) + 2, len(sections) + 1)
    table, at = bytes(64), 1
    for (name, body), offset in zip([*sections, (".shstrtab", names)], offsets):
        table += struct.pack("<IIQQQQIIQQ", at, 1, 0, 0, offset, len(body), 0, 0, 1, 0)
        at += len(name) + 1
    return head + data + table


class ModuleNeeds(unittest.TestCase):
    CASES = [
        (b"license=GPL\0depends=virtio,virtio_ring\0name=virtio_console\0", ["virtio", "virtio_ring"]),
        (b"depends=\0name=nvmem_rmem\0", []),
        (b"name=alone\0", []),
    ]

    def test_what_a_module_needs_comes_from_its_modinfo(self):
        for modinfo, want in self.CASES:
            with self.subTest(modinfo=modinfo):
                ko = _module([(".text", b"\0" * 8), (".modinfo", modinfo)])
                self.assertEqual(kernel._depends(ko), want)

    def test_a_module_without_modinfo_needs_nothing(self):
        self.assertEqual(kernel._depends(_module([(".text", b"\0" * 8)])), [])


def _read_newc(archive):
    """Returns the entries of a gzipped newc cpio archive as (name, mode,
    links, data). Checks the padding after each header, name and file."""
    raw, at, entries = gzip.decompress(archive), 0, []
    while True:
        if raw[at:at + 6] != b"070701":
            raise AssertionError(f"no newc header at {at}")
        fields = [int(raw[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, links, size, namesize = fields[1], fields[4], fields[6], fields[11]
        name_end = at + 110 + namesize
        if raw[name_end - 1] != 0:
            raise AssertionError("a name without its NUL")
        name = raw[at + 110:name_end - 1].decode()
        data_at = name_end + (-name_end % 4)
        if raw[name_end:data_at].strip(b"\0"):
            raise AssertionError("padding after a name that is not NULs")
        data = raw[data_at:data_at + size]
        at = data_at + size + (-size % 4)
        if name == "TRAILER!!!":
            if raw[at:].strip(b"\0"):
                raise AssertionError("bytes after the trailer")
            return entries
        entries.append((name, mode, links, data))


class Initramfs(unittest.TestCase):
    def test_every_entry_reads_back_whole_and_padded(self):
        # Names and sizes of every length modulo 4, so that every padding
        # case occurs.
        files = {"bin": initramfs.DIRECTORY, "bin/a": initramfs.program(b"\x7fELF"),
                 "bin/ab": initramfs.plain(b"x"), "bin/abc": initramfs.plain(b"xy"),
                 "bin/abcd": initramfs.plain(b"xyz"), "e": initramfs.plain(b""),
                 "lib": initramfs.DIRECTORY, "lib/modules": initramfs.DIRECTORY,
                 "lib/modules/m.ko": initramfs.plain(bytes(range(256)) * 5)}
        entries = _read_newc(initramfs.archive(files))
        self.assertEqual([e[0] for e in entries], sorted(files))
        for name, mode, links, data in entries:
            with self.subTest(name=name):
                want_mode, want_data = files[name]
                if want_mode is None:
                    self.assertEqual((mode, links, data), (0o040755, 2, b""))
                else:
                    self.assertEqual((mode, links, data), (want_mode, 1, want_data))

    def test_the_same_files_make_the_same_bytes(self):
        # In another order, and with no time in them: the gzip header's
        # MTIME is 0, as is every entry's owner and time.
        files = {"init": initramfs.program(b"#!/bin/sh\n"), "bin": initramfs.DIRECTORY,
                 "bin/x": initramfs.plain(b"x")}
        made = initramfs.archive(files)
        self.assertEqual(made, initramfs.archive(dict(reversed(files.items()))))
        self.assertEqual(made[4:8], bytes(4))
        raw = gzip.decompress(made)
        for at in (m.start() for m in re.finditer(b"070701", raw)):
            fields = [raw[at + 6 + 8 * i:at + 14 + 8 * i] for i in (2, 3, 5)]  # uid, gid, mtime
            self.assertEqual(fields, [b"0" * 8] * 3)

    def test_board_holds_what_board_init_reads(self):
        work = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"board-tools-test.{os.getpid()}")
        os.makedirs(os.path.join(work, "kernel/modules"))
        try:
            def put(path, data):
                with open(os.path.join(work, path), "wb") as f:
                    f.write(data)

            for path, data in (("kernel/busybox", b"busybox"), ("kernel/driver", b"mtk-efuse\n"),
                               ("kernel/modules/order", b"nvmem_mtk_efuse\n"),
                               ("kernel/modules/nvmem_mtk_efuse.ko", b"ko"),
                               ("efuse-get", b"efuse-get"), ("relay", b"relay"),
                               ("init", b"init")):
                put(path, data)
            j = os.path.join
            entries = {e[0]: e for e in _read_newc(initramfs.board(
                j(work, "kernel"), j(work, "efuse-get"), j(work, "relay"), {"tool": b"tool"}, "efuse-get mac",
                "24 80\n1 2\n", "xterm", "50000000.nvmem", "nvmem no\nlog nvmem: invalid reg on /nvmem@50000000/short@70\n",
                j(work, "init")))}
            for name, data in (("bin/busybox", b"busybox"), ("bin/efuse-get", b"efuse-get"),
                               ("bin/board-relay", b"relay"), ("bin/tool", b"tool"), ("init", b"init"),
                               ("provider", b"50000000.nvmem\n"),
                               ("expected", b"nvmem no\nlog nvmem: invalid reg on /nvmem@50000000/short@70\n"),
                               ("lib/modules/order", b"nvmem_mtk_efuse\n"),
                               ("lib/modules/nvmem_mtk_efuse.ko", b"ko"), ("command", b"efuse-get mac"),
                               ("terminal", b"24 80\n1 2\n"), ("term", b"xterm\n")):
                with self.subTest(name=name):
                    self.assertEqual(entries[name][3], data)
            for program in ("bin/busybox", "bin/efuse-get", "bin/board-relay", "bin/tool", "init"):
                self.assertEqual(entries[program][1], 0o100755)
            without = {e[0] for e in _read_newc(initramfs.board(
                j(work, "kernel"), j(work, "efuse-get"), j(work, "relay"), {}, "true", None, None, "50000000.nvmem",
                "nvmem yes\n", j(work, "init")))}
            self.assertIn("init", without)
            self.assertFalse({"terminal", "term"} & without)
        finally:
            proc.remove(work)


def _tree(build):
    return libfdt.Fdt(blob(build, reserve=[(0x48000000, 0x1000)]))


def _virt(sw):
    sw.property_u32("#address-cells", 2)
    sw.property_u32("#size-cells", 2)
    sw.property_string("compatible", "linux,dummy-virt")
    sw.begin_node("memory@40000000")
    sw.property("reg", struct.pack(">4I", 0, 0x40000000, 0, 0x40000000))
    sw.end_node()


def _board(sw):
    sw.property_u32("#address-cells", 1)
    sw.property_u32("#size-cells", 1)
    sw.begin_node("soc")
    sw.begin_node("efuse")  # not the root's child, so not the efuse node
    sw.end_node()
    sw.end_node()
    sw.begin_node("efuse")
    sw.property_string("compatible", "qcom,qfprom")
    sw.property_u32("#address-cells", 1)
    sw.property_u32("#size-cells", 1)
    sw.property("empty", b"")
    for name, reg, extra in (("usid@0", (0, 32), {}), ("mac@20", (0x20, 6), {"bits": struct.pack(">2I", 0, 4)}),
                             ("id@30", (0x30, 2), {"name": b"board-id\0"})):
        sw.begin_node(name)
        sw.property("reg", struct.pack(">2I", *reg))
        for k, v in extra.items():
            sw.property(k, v)
        if name == "mac@20":
            sw.property_u32("phandle", 7)  # a consumer's reference to the cell
        if name == "usid@0":
            sw.begin_node("deeper")
            sw.property("x", b"\1")
            sw.end_node()
        sw.end_node()
    sw.end_node()


def _node(fdt, path):
    """Returns the node at PATH: its properties, in order, and its
    children's names."""
    off = fdt.path_offset(path)
    props = []
    p = fdt.first_property_offset(off, libfdt.QUIET_NOTFOUND)
    while p >= 0:
        prop = fdt.get_property_by_offset(p)
        props.append((prop.name, bytes(prop)))
        p = fdt.next_property_offset(p, libfdt.QUIET_NOTFOUND)
    children = []
    c = fdt.first_subnode(off, libfdt.QUIET_NOTFOUND)
    while c >= 0:
        children.append(fdt.get_name(c))
        c = fdt.next_subnode(c, libfdt.QUIET_NOTFOUND)
    return props, children


class BootTree(unittest.TestCase):
    def test_the_device_takes_the_fields_and_the_efuse_node_is_the_board_s(self):
        virt, board = _tree(_virt), _tree(_board)
        for driver, compatible in (("qfprom", b"qcom,qfprom\0"), ("mtk-efuse", b"mediatek,efuse\0")):
            with self.subTest(driver=driver):
                booted = libfdt.Fdt(tree.boot_tree(virt, board, driver, 256))
                # The efuse node and all below it, property by property, in order.
                todo = ["/efuse"]
                while todo:
                    path = todo.pop()
                    self.assertEqual(_node(booted, path), _node(board, path), path)
                    todo += [f"{path}/{c}" for c in _node(board, path)[1]]
                # The device's children are the board's fields, unchanged
                # except for their phandle, which stays with the efuse
                # node.
                todo = [""]
                while todo:
                    path = todo.pop()
                    props, children = _node(board, "/efuse" + path)
                    if path:
                        props = [p for p in props if p[0] != "phandle"]
                        self.assertEqual(_node(booted, "/nvmem@50000000" + path), (props, children), path)
                    todo += [f"{path}/{c}" for c in children]
                device = dict(_node(booted, "/nvmem@50000000")[0])
                self.assertEqual(device, {"compatible": compatible, "reg": struct.pack(">4I", 0, 0x50000000, 0, 256),
                                          "#address-cells": struct.pack(">I", 1), "#size-cells": struct.pack(">I", 1)})
                # qemu's own tree and reservations are kept as they are.
                for path in ("/", "/memory@40000000"):
                    props, children = _node(booted, path)
                    self.assertEqual(props, _node(virt, path)[0])
                self.assertEqual(_node(booted, "/")[1], ["memory@40000000", "reserved-memory", "nvmem@50000000", "efuse"])
                self.assertEqual([booted.get_mem_rsv(i) for i in range(booted.num_mem_rsv())],
                                 [virt.get_mem_rsv(i) for i in range(virt.num_mem_rsv())])
                region = dict(_node(booted, "/reserved-memory/efuse-image@50000000")[0])
                self.assertEqual(region, {"reg": struct.pack(">4I", 0, 0x50000000, 0, 0x10000), "no-map": b""})


    def test_a_tree_of_any_length_is_finished(self):
        # pylibfdt's writer grows its buffer in steps of 1 KiB, for nodes
        # and properties only. Finishing the tree needs 4 bytes more. These
        # boards make boot trees of every length over more than two steps:
        # each one is one byte longer than the one before, through the
        # length of a property's name and the size of its value.
        virt = _tree(_virt)
        for driver in tree.COMPATIBLE:
            lengths = set()
            for n in range(2 * 1024 + 16):
                name, value = "sweep-" + "z" * (n % 4), bytes(4 * (n // 4))
                board = tree.load(blob(lambda sw: node(sw, "efuse", lambda s: node(s, "f@0", props=[("reg", reg(0, 4))]),
                                                       props=[(name, value)])))
                with self.subTest(driver=driver, n=n):
                    booted = libfdt.Fdt(tree.boot_tree(virt, board, driver, 256))
                    self.assertEqual(dict(_node(booted, "/efuse")[0]), {name: value})
                    lengths.add(booted.totalsize())
            self.assertEqual(len(lengths), 2 * 1024 + 16)


OLD, NEW = (6, 1), (6, 12)


def reg(*v):
    return struct.pack(f">{len(v)}I", *v)


def said(refused):
    return refused and refused.text()


# Fields around the one under test, as in the measurements. A refused field
# keeps the whole device from registering, wherever the field is.
FIRST, LAST = ("first@0", reg(0, 4), None), ("mac@20", reg(0x20, 6), None)


class KernelRefusals(unittest.TestCase):
    """The fields of a board that the kernel's nvmem core refuses, as
    measured on Debian's 6.1 and 6.12 kernels. The kernel suite checks the
    same cases on the booted kernels."""

    def test_each_field_on_each_series(self):
        invalid_reg = "the kernel refuses this cell: invalid reg"
        invalid_bits = "the kernel refuses this cell: invalid bits"
        cases = [
            # what, the fields, what 6.1 says, what 6.12 says
            ("ordinary", [], None, None),
            ("reg of one cell", [("short@70", reg(0x70), None)], f"short@70: {invalid_reg}", f"short@70: {invalid_reg}"),
            ("empty reg", [("empty@70", b"", None)], f"empty@70: {invalid_reg}", f"empty@70: {invalid_reg}"),
            ("reg of seven bytes", [("odd@0", reg(0) + b"\0\0\6", None)], f"odd@0: {invalid_reg}", f"odd@0: {invalid_reg}"),
            ("reg of three cells", [("three@50", reg(0x50, 4, 9), None)], None, None),
            ("no reg", [("none", None, None)], None, None),
            ("bits that fit", [("ver@1c", reg(0x1c, 1), reg(3, 3))], None, None),
            ("bits past the byte", [("bad@50", reg(0x50, 1), reg(6, 4))], None, f"bad@50: {invalid_bits}"),
            ("bits on no bytes", [("z@30", reg(0x30, 0), reg(0, 1))], None, f"z@30: {invalid_bits}"),
            ("no bits at all", [("n@40", reg(0x40, 2), reg(1, 0))], None, f"n@40: {invalid_bits}"),
            # 8 * 0x20000000 is 0 in 32 bits, as in the kernel.
            ("bytes whose bit count wraps", [("w@40", reg(0x40, 0x20000000), reg(0, 1))], None, f"w@40: {invalid_bits}"),
            ("an offset past every bit", [("v@40", reg(0x40, 2), reg(0xfffffff8, 9))], None, f"v@40: {invalid_bits}"),
            ("bits of one cell are ignored", [("b1@1c", reg(0x1c, 1), reg(30))], None, None),
            ("bits of three cells are ignored", [("t@40", reg(0x40, 1), reg(6, 4, 1))], None, None),
            ("past the image", [("far@1000", reg(0x1000, 4), None)], None, None),
            ("one name, one offset", [("same@10", reg(0x10, 2), None), ("same", reg(0x10, 3), None)],
             None, "same: the kernel refuses this cell: duplicate name same@10,0"),
            # The cell's name stops at the node name's first "@".
            ("a name with two @", [("a@b@10", reg(0x10, 2), None), ("a", reg(0x10, 1), None)],
             None, "a: the kernel refuses this cell: duplicate name a@10,0"),
            ("one name, two bit offsets", [("s@10", reg(0x10, 2), reg(0, 4)), ("s", reg(0x10, 2), reg(4, 4))], None, None),
            ("one name, two offsets", [("mac@10", reg(0x10, 6), None)], None, None),
            # The core finds a bad reg while it takes the cells. It finds a
            # shared name only when it makes their files, after every cell.
            ("a bad reg after a shared name",
             [("d@10", reg(0x10, 2), None), ("d", reg(0x10, 2), None), ("short@70", reg(0x70), None)],
             f"short@70: {invalid_reg}", f"short@70: {invalid_reg}"),
        ]
        for what, middle, old, new in cases:
            entries = [FIRST, *middle, LAST]
            with self.subTest(what):
                self.assertEqual(said(cells.refusal(entries, OLD)), old)
                self.assertEqual(said(cells.refusal(entries, NEW)), new)

    def test_the_series_is_looked_up_only_where_the_rules_differ(self):
        for fields, differ in [([("mac@20", reg(0x20, 6), None)], False),
                               ([("short@70", reg(0x70), None)], False),
                               ([("bad@50", reg(0x50, 1), reg(6, 4))], True)]:
            children = [lambda sw, n=n, props=[("reg", r)] + ([("bits", b)] if b else []): node(sw, n, props=props)
                        for n, r, b in fields]
            fdt = tree.load(blob(lambda sw: node(sw, "efuse", *children)))
            asked = []
            with self.subTest(fields[0][0]):
                found = cells.board_cells(fdt, lambda: asked.append(OLD) or OLD, 256)
                self.assertEqual(found, cells.board_cells(fdt, OLD, 256))
                self.assertEqual(bool(asked), differ)

    def test_the_first_refused_field_is_named(self):
        entries = [("a@0", reg(0), None), ("b@4", reg(4), None)]
        self.assertEqual(said(cells.refusal(entries, OLD)), "a@0: the kernel refuses this cell: invalid reg")

    def test_what_the_kernel_logs(self):
        for refused, logged in [
            (cells.Refused("short@70", "invalid reg"), "nvmem: invalid reg on /nvmem@50000000/short@70"),
            (cells.Refused("bad@50", "invalid bits"), "nvmem: invalid bits on /nvmem@50000000/bad@50"),
            (cells.Refused("same", "duplicate name", "same@10,0"), "/cells/same@10,0'"),
        ]:
            self.assertEqual(refused.kernel_says("/nvmem@50000000"), logged)


def _efuse(legacy, layout=None, compatible=b"fixed-layout\0"):
    """Returns the tree of a board whose efuse node has the fields LEGACY,
    (name, reg, bits) each, and a child nvmem-layout with the fields LAYOUT
    when LAYOUT is not None."""
    def fields(sw, entries):
        for name, r, b in entries:
            node(sw, name, props=[p for p in (("reg", r), ("bits", b)) if p[1] is not None])

    def efuse(sw):
        fields(sw, legacy)
        if layout is not None:
            props = [("compatible", compatible)] if compatible is not None else []
            node(sw, "nvmem-layout", lambda s: fields(s, layout), props=props)

    return tree.load(blob(lambda sw: node(sw, "efuse", efuse)))


LAYOUT_SAID = "nvmem-layout: its fields are cells of the kernel, which no efuse-get query reaches"
NO_LAYOUT_SAID = "nvmem-layout: the kernel takes no cells from it, and no efuse-get query reaches its fields"
SERIAL, SHORT, SAME = ("serial@40", reg(0x40, 8), None), ("short@70", reg(0x70), None), ("same", reg(0x10, 3), None)


class LayoutCells(unittest.TestCase):
    """The cells of an nvmem-layout, as measured on Debian's 6.1 and 6.12.
    The kernel suite boots the same cases."""

    def test_each_layout_on_each_series(self):
        mac, usid, same = ("mac@20", reg(0x20, 6), None), ("usid@0", reg(0, 0x20), None), ("same@10", reg(0x10, 2), None)
        cut = "the kernel takes none of the layout's cells from this one on"
        cases = [
            # what, legacy fields, layout fields (None: no layout), its compatible,
            # what 6.12 says after LAYOUT_SAID, whether it has an nvmem file, its cells
            ("ordinary", [usid, mac], [SERIAL, ("calib@50", reg(0x50, 2), None)], b"fixed-layout\0", [], True,
             ["usid@0,0", "mac@20,0", "serial@40,0", "calib@50,0"]),
            ("a layout alone", [], [SERIAL], b"fixed-layout\0", [], True, ["serial@40,0"]),
            ("a one-cell reg", [usid, mac], [SERIAL, SHORT, ("calib@50", reg(0x50, 2), None)], b"fixed-layout\0",
             [f"nvmem-layout/short@70: the kernel refuses this cell: invalid reg; {cut}"], True,
             ["usid@0,0", "mac@20,0", "serial@40,0"]),
            ("bits that do not fit", [mac], [("bad@50", reg(0x50, 1), reg(6, 4)), SERIAL], b"fixed-layout\0",
             [f"nvmem-layout/bad@50: the kernel refuses this cell: invalid bits; {cut}"], True, ["mac@20,0"]),
            ("a field's name and offset again", [usid, mac], [SERIAL, mac], b"fixed-layout\0",
             ["nvmem-layout/mac@20: the kernel refuses this cell: duplicate name mac@20,0; the board has no cell files"],
             True, []),
            # Two fields of one cell name keep the device from registering,
            # unless a layout made the cells' files first.
            ("the efuse node's shared name, with a layout", [same, SAME], [SERIAL], b"fixed-layout\0",
             ["same: the kernel refuses this cell: duplicate name same@10,0; the board has no cell files"], True, []),
            ("the efuse node's shared name, with a layout cut short", [same, SAME], [SERIAL, SHORT], b"fixed-layout\0",
             [f"nvmem-layout/short@70: the kernel refuses this cell: invalid reg; {cut}",
              "same: the kernel refuses this cell: duplicate name same@10,0; the board has no nvmem file"], False, None),
            ("a refused field of the efuse node", [SHORT], [SERIAL], b"fixed-layout\0",
             ["short@70: the kernel refuses this cell: invalid reg; the board has no nvmem file"], False, None),
            ("compatible among others", [mac], [SERIAL], b"onie,tlv-layout\0fixed-layout\0", [], True,
             ["mac@20,0", "serial@40,0"]),
        ]
        for what, legacy, layout, compatible, new, nvmem, made in cases:
            with self.subTest(what):
                fdt = _efuse(legacy, layout, compatible)
                old = cells.decide(fdt, OLD, 256)
                # 6.1 has no layouts: only the efuse node's own fields
                # count, and it takes two of one name.
                refused = ["short@70: the kernel refuses this cell: invalid reg; the board has no nvmem file"]
                self.assertEqual(old.lines(), [NO_LAYOUT_SAID] + (refused if SHORT in legacy else []))
                self.assertEqual((old.nvmem, old.cells), (SHORT not in legacy, None))
                got = cells.decide(fdt, NEW, 256)
                self.assertEqual(got.lines(), [LAYOUT_SAID, *new])
                self.assertEqual(got.nvmem, nvmem)
                self.assertEqual(got.cells and [c.name for c in got.cells], made)

    def test_a_layout_the_kernel_view_has_no_driver_for_gives_no_cells(self):
        for compatible in (None, b"onie,tlv-layout\0"):
            got = cells.decide(_efuse([("same@10", reg(0x10, 2), None), SAME], [SERIAL], compatible), NEW, 256)
            self.assertEqual(got.lines(), [NO_LAYOUT_SAID, "same: the kernel refuses this cell: duplicate name "
                                                           "same@10,0; the board has no nvmem file"])
            self.assertFalse(got.nvmem)

    def test_what_board_init_checks(self):
        fdt = _efuse([("mac@20", reg(0x20, 6), None)], [SERIAL, SHORT])
        self.assertEqual(cells.decide(fdt, NEW, 256).expected("/nvmem@50000000"),
                         "nvmem yes\ncells 2\nlog nvmem: invalid reg on /nvmem@50000000/nvmem-layout/short@70\n")
        self.assertEqual(cells.decide(fdt, OLD, 256).expected("/nvmem@50000000"), "nvmem yes\n")
        fdt = _efuse([("same@10", reg(0x10, 2), None), SAME])
        self.assertEqual(cells.decide(fdt, NEW, 256).expected("/nvmem@50000000"), "nvmem no\nlog /cells/same@10,0'\n")


class FaultingCells(unittest.TestCase):
    """On 6.12, a cell that reads past the end of the image's last 4 KiB
    page faults the kernel."""

    def test_the_cells_past_the_image_s_last_page(self):
        said = "the kernel faults when its cell {} is read, and kills the reader with SIGSEGV: " \
               "the cell ends past the image's last 4 KiB page"
        for image, field, faulting in [
            (4096, ("b@1000", reg(0x1000, 1), None), "b@1000,0"),
            (4096, ("in@fff", reg(0xfff, 1), None), None),
            (4096, ("edge@ffe", reg(0xffe, 4), None), "edge@ffe,0"),
            (100, ("in@f00", reg(0xf00, 4), None), None),
            (4097, ("b@1000", reg(0x1000, 4), None), None),
            (4097, ("over@1fff", reg(0x1fff, 2), None), "over@1fff,0"),
            # A read takes the bytes the bits span, and a cell of no bytes
            # reads none.
            (4097, ("bits@1fff", reg(0x1fff, 2), reg(0, 8)), None),
            (4097, ("bits@1fff", reg(0x1fff, 2), reg(4, 8)), "bits@1fff,4"),
            (256, ("zero@3000", reg(0x3000, 0), None), None),
            (256, ("far@fffffff0", reg(0xfffffff0, 0x20), None), "far@fffffff0,0"),
        ]:
            with self.subTest(image=image, field=field):
                fdt = _efuse([field])
                self.assertEqual(cells.decide(fdt, NEW, image).lines(),
                                 [f"{field[0]}: " + said.format(faulting)] if faulting else [])
                self.assertEqual(cells.decide(fdt, OLD, image).lines(), [])
        # A layout's cells fault too; lost cells do not.
        fdt = _efuse([], [("far@2000", reg(0x2000, 1), None)])
        self.assertEqual(cells.decide(fdt, NEW, 256).lines(),
                         [LAYOUT_SAID, "nvmem-layout/far@2000: " + said.format("far@2000,0")])
        fdt = _efuse([("far@2000", reg(0x2000, 1), None), ("far", reg(0x2000, 2), None)])
        self.assertFalse(cells.decide(fdt, NEW, 256).faults)


class Streams(unittest.TestCase):
    def test_a_port_that_ends_short_fails_the_run_and_lets_the_board_go(self):
        # A stand-in board: it sends 5 of the 9 bytes it says it sent on
        # "out", closes that port, and powers off once it hears "done".
        ports = {name: qemu._Port(name) for name in ("status", "out", "err", "in")}
        board = {name: p.theirs for name, p in ports.items()}
        board["status"].sendall(b"run\nexit 0 9 0 0\n")
        board["out"].sendall(b"12345")
        board["out"].close()

        def power_off_on_done():
            # Without a "done" it powers off after a while anyway, so that
            # a fault fails the test instead of hanging it.
            board["status"].settimeout(10)
            heard = b""
            with contextlib.suppress(OSError):
                while b"done\n" not in heard:
                    heard += board["status"].recv(64)
            for name in ("status", "err", "in"):
                board[name].close()

        saved = [os.dup(fd) for fd in (0, 1)]
        null = os.open(os.devnull, os.O_RDWR)
        watch = threading.Thread(target=power_off_on_done, daemon=True)
        try:
            os.dup2(null, 0)
            out = tempfile.TemporaryFile()
            os.dup2(out.fileno(), 1)
            watch.start()
            ended, failed = qemu._relay(None, ports, None)
        finally:
            for fd, old in zip((0, 1), saved):
                os.dup2(old, fd)
                os.close(old)
            os.close(null)
        watch.join(10)
        self.assertIsNone(ended)
        self.assertEqual(failed, "the command's output was cut short: 4 of 9 bytes on out never came")
        out.seek(0)
        self.assertEqual(out.read(), b"12345")


class KernelSeries(unittest.TestCase):
    def test_what_names_a_series(self):
        for text, want in [("6.1", OLD), ("6.12", NEW), ("linux-image-6.12.121+deb12-arm64", NEW),
                           ("linux-image-6.1.0-59-arm64", OLD), ("6.1.0-59-arm64", OLD), ("6.10", (6, 10)),
                           ("default", None), ("", None), (None, None), ("6", None)]:
            with self.subTest(text):
                self.assertEqual(cells.series_of(text), want)

    def test_series_between_take_the_older_rules(self):
        bad_bits = [("bad@50", reg(0x50, 1), reg(6, 4))]
        self.assertIsNone(cells.refusal(bad_bits, (6, 6)))
        self.assertIsNotNone(cells.refusal(bad_bits, (7, 0)))


if __name__ == "__main__":
    unittest.main()
