#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Unit tests of the board tools (tools/board/). They cover:
#   - the tools' command lines;
#   - reading the board's tree through libfdt;
#   - the #include check over a file read in pieces;
#   - the sweep of work directories that killed runs left behind;
#   - the order in which the board loads modules;
#   - the initramfs writer;
#   - the tree that the kernel view boots;
#   - a kernel given by path: its forms, the bad inputs, what it lacks of
#     what the kernel view needs (from its config or its modules), and its
#     copy in the cache;
#   - which nvmem rules a kernel series takes;
#   - the status port's lines, from protocol.def, and the PC's half of
#     the streams against a stand-in board;
#   - what a run does to the caller's terminal settings, on a pty.
# They are fast: nothing here starts a board, a build, a fetch or a
# namespace.
#   /usr/bin/python3 -I tests/board_tools_test.py
import contextlib
import fcntl
import gzip
import lzma
import os
import pathlib
import re
import struct
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import tty
import unittest
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from board import (cells, checks, commands, files, initramfs, kernel, needs, ownkernel, proc, protocol, qemu,  # noqa: E402
                   streams, terminal, tree, workdirs)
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
             Asked("boot", "B", "I", "x", extra=("f", "g"), dump="d")),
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
        self.assertEqual(parse(["--with", "f", "B", "I", "x", "-y"]), Asked("boot", "B", "I", "x -y", extra=("f",)))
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
                         Asked("device", device="D", argv=("ls", "-l", "--help")))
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


class Keepers(unittest.TestCase):
    def test_kill_ends_the_program_as_well_as_its_keeper(self) -> None:
        # The program is not the tool's child, so a kill that ended only
        # the keeper would leave it running.
        p = proc.start(["sleep", "60"])
        below = proc.processes_below(p.pid)
        self.assertEqual(len(below), 1)
        p.kill()
        self.assertEqual(p.wait(), -signal.SIGKILL)
        for pid in below:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), f"the program {pid} runs on")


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
            workdirs.sweep_workdirs(tmp)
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
        for wanted, graph, want in self.CASES:
            with self.subTest(wanted=wanted, graph=graph):
                asked = []

                def depends_of(m, graph=graph):
                    asked.append(m)
                    return graph[m]

                if isinstance(want, str):
                    with self.assertRaises(proc.Fatal) as e:
                        needs.load_order(wanted, depends_of)
                    self.assertEqual(e.exception.message, want)
                    continue
                self.assertEqual(needs.load_order(wanted, depends_of), want)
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
                self.assertEqual(needs._depends(ko), want)

    def test_a_module_without_modinfo_needs_nothing(self):
        self.assertEqual(needs._depends(_module([(".text", b"\0" * 8)])), [])


def _read_newc(archive):
    """Returns the entries of a newc cpio archive as (name, mode, links,
    data). Checks the padding after each header, name and file."""
    raw, at, entries = archive, 0, []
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
        # In another order, and with no time in them: every entry's owner
        # and time is 0.
        files = {"init": initramfs.program(b"#!/bin/sh\n"), "bin": initramfs.DIRECTORY,
                 "bin/x": initramfs.plain(b"x")}
        made = initramfs.archive(files)
        self.assertEqual(made, initramfs.archive(dict(reversed(files.items()))))
        raw = made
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


def refused_first(entries, series):
    """Returns the first field that the kernel of SERIES refuses on a board
    whose efuse node holds ENTRIES, (name, reg, bits) each, or None."""
    return next(iter(cells.decide(_efuse(entries), series, 256).refused), None)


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
            ("two bad regs", [("a@0", reg(0), None), ("b@4", reg(4), None)], f"a@0: {invalid_reg}", f"a@0: {invalid_reg}"),
        ]
        for what, middle, old, new in cases:
            entries = [FIRST, *middle, LAST]
            with self.subTest(what):
                self.assertEqual(said(refused_first(entries, OLD)), old)
                self.assertEqual(said(refused_first(entries, NEW)), new)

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
    The kernel suite boots each case here, but a layout alone and a refused
    field of the efuse node, whose rules it boots in other cases."""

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


class StatusLines(unittest.TestCase):
    def test_every_line_from_the_board_has_its_handler(self):
        board = {word for word, kind in protocol.LINES.items() if kind.sender == "BOARD"}
        self.assertEqual(set(streams.Relay.HEARD), board)
        self.assertEqual(board, {"ready", "stop", "exit", "signal", "fail"})

    def test_lines_are_read_and_made_as_the_table_says(self):
        for text, want in [
            ("exit 5 1 2 3", ("exit", ["5", "1", "2", "3"])),
            ("ready", ("ready", [])),
            ("fail board-init: cannot load module x: insmod: y", ("fail", ["board-init: cannot load module x: insmod: y"])),
            ("exit 5 1 2", None),
            ("exit 5 1 2 3 4", None),
            ("ready now", None),
            ("fail", None),
            ("done", None),  # the PC's own line
            ("run", None),
        ]:
            self.assertEqual(protocol.heard(text), want, text)
        for args, want in [(("fg",), b"fg\n"), (("bg", 1), b"bg 1\n"), (("size", 24, 80), b"size 24 80\n"),
                           (("closed", "out"), b"closed out\n")]:
            self.assertEqual(protocol.line(*args), want, args)
        for args in [("stop", 19, 0, 0, 0), ("bg",), ("size", 24), ("nonsense",)]:
            with self.assertRaises(ValueError, msg=args):
                protocol.line(*args)

    def test_the_table_names_each_line_once_with_its_fields(self):
        with tempfile.NamedTemporaryFile("w", suffix=".def") as f:
            f.write('// FROM_PC(commented, "")\nFROM_BOARD(say, "A B...")\nFROM_PC(ask, "")\n'
                    'FROM_PC(tell, "ROWS COLS")\n')
            f.flush()
            self.assertEqual(protocol.read_protocol(f.name), {
                "say": protocol.LineKind("BOARD", 2, True), "ask": protocol.LineKind("PC", 0, False),
                "tell": protocol.LineKind("PC", 2, False)})
            # An entry that the relay would take and this side would miss.
            f.write('FROM_PC(odd,"")\n')
            f.flush()
            with self.assertRaises(ValueError):
                protocol.read_protocol(f.name)


class Streams(unittest.TestCase):
    def relay(self, board_side, stdout=None):
        """Runs the PC's relay against BOARD_SIDE, a stand-in board that
        runs in a thread with the board's ends of the ports. Standard input
        is /dev/null, and standard output STDOUT, or else a temporary file.
        Returns what streams.relay returns."""
        ports = {name: streams.Port(name) for name in ("status", "out", "err", "in")}
        board = {name: p.theirs for name, p in ports.items()}
        saved = [os.dup(fd) for fd in (0, 1)]
        null = os.open(os.devnull, os.O_RDWR)
        watch = threading.Thread(target=board_side, args=(board,), daemon=True)
        try:
            os.dup2(null, 0)
            os.dup2(self.out.fileno() if stdout is None else stdout, 1)
            watch.start()
            return streams.relay(None, ports, None)
        finally:
            for fd, old in zip((0, 1), saved):
                os.dup2(old, fd)
                os.close(old)
            os.close(null)
            watch.join(10)
            for p in ports.values():
                p.ours.close()

    def setUp(self):
        self.out = tempfile.TemporaryFile()
        self.addCleanup(self.out.close)

    @staticmethod
    def hear(sock, want):
        """Reads the status port until WANT has come, and returns what
        came. It gives up after a while, so that a fault fails the test
        instead of hanging it."""
        sock.settimeout(10)
        heard = b""
        with contextlib.suppress(OSError):
            while want not in heard:
                heard += sock.recv(64)
        return heard

    @staticmethod
    def power_off(board):
        for sock in board.values():
            sock.close()

    def test_a_port_that_ends_short_fails_the_run_and_lets_the_board_go(self):
        # A stand-in board: it sends 5 of the 9 bytes it says it sent on
        # "out", closes that port, and powers off once it hears "done".
        def board_side(board):
            board["status"].sendall(b"ready\nexit 0 9 0 0\n")
            board["out"].sendall(b"12345")
            board["out"].close()
            self.hear(board["status"], b"done\n")
            self.power_off(board)

        ended, failed = self.relay(board_side)
        self.assertIsNone(ended)
        self.assertEqual(failed, "the command's output was cut short: 4 of 9 bytes on out never came")
        self.out.seek(0)
        self.assertEqual(self.out.read(), b"12345")

    def test_a_reader_that_goes_away_ends_only_its_stream(self):
        # The board goes on after the PC says that the reader of "out" has
        # gone, and the PC still counts what comes on that port.
        said = []

        def board_side(board):
            board["status"].sendall(b"ready\n")
            said.append(self.hear(board["status"], b"fg\n"))
            board["out"].sendall(b"x" * 70000)
            said.append(self.hear(board["status"], b"closed out\n"))
            board["out"].sendall(b"y" * 100)
            board["err"].sendall(b"after\n")
            board["status"].sendall(b"exit 5 70100 6 0\n")
            said.append(self.hear(board["status"], b"done\n"))
            self.power_off(board)

        r, w = os.pipe()
        os.close(r)
        self.addCleanup(os.close, w)
        with _stderr() as err:
            ended, failed = self.relay(board_side, w)
        self.assertEqual((ended, failed), (5, None))
        self.assertEqual(b"".join(said), b"fg\nclosed out\ndone\n")
        self.assertEqual(err, ["after\n"])

    def test_a_key_that_another_reader_took_first_is_no_wait(self):
        # poll said that a key had come, and a pager read it first.
        master, pty = os.openpty()
        tty.setraw(pty)
        saved = os.dup(0)

        def waited(*_):
            raise AssertionError("the read of standard input waited")

        old = signal.signal(signal.SIGALRM, waited)
        try:
            os.dup2(pty, 0)
            keys = streams._Input()
            os.write(master, b"q")
            self.assertEqual(os.read(pty, 1), b"q")
            signal.alarm(5)
            self.assertIsNone(keys.read(64))
            signal.alarm(0)
            keys.close()
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)
            os.dup2(saved, 0)
            for fd in (saved, master, pty):
                os.close(fd)

    def test_a_stop_waits_for_the_bytes_from_before_it(self):
        ports = {name: streams.Port(name) for name in ("status", "out", "err", "in")}
        relay = streams.Relay(ports, None)
        stops = []
        with mock.patch.object(terminal, "stop_as", lambda signum, group: stops.append((signum, group)) or True):
            relay.lines.lines = ["ready", "stop 19 6 2 0"]
            for moved, want in [((0, 0), []), ((5, 2), []), ((6, 1), []), ((6, 2), [(signal.SIGSTOP, False)])]:
                relay.outputs["out"].moved, relay.outputs["err"].moved = moved
                relay.follow()
                relay.settle()
                self.assertEqual(stops, want, moved)
        # The board hears where the run stands once it has started, before
        # the stop, and again once the run is continued: the command goes on.
        sent = ports["status"].theirs.recv(64, socket.MSG_DONTWAIT)
        self.assertEqual((sent, b"".join(relay.said.chunks)), (b"fg\n", b"fg\n"))
        relay.close()
        for p in ports.values():
            p.ours.close()
            p.theirs.close()


    def test_a_stop_that_the_kernel_drops_off_the_terminal_leaves_the_command_stopped(self):
        # The run's process group is orphaned, so the kernel drops its stop:
        # the board must not continue a command that would only stop again.
        class HeldByAnotherJob:
            def foreground(self):
                return False

            def tostop(self):
                return False

            def give_back(self):
                pass

        master, pty = os.openpty()
        saved = [os.dup(fd) for fd in (0, 1)]
        ports = {name: streams.Port(name) for name in ("status", "out", "err", "term")}
        try:
            for fd in (0, 1):
                os.dup2(pty, fd)
            relay = streams.Relay(ports, HeldByAnotherJob())

            def told():
                with contextlib.suppress(BlockingIOError):
                    relay.said.chunks.appendleft(ports["status"].theirs.recv(64, socket.MSG_DONTWAIT))
                return b"".join(relay.said.chunks)

            with mock.patch.object(terminal, "stop_as", lambda signum, group: False):
                for lines in (["ready"], ["stop 21 0 0 0"], []):
                    relay.lines.lines = lines
                    relay.follow()
                    relay.settle()
                self.assertEqual(told(), b"bg 0\n")
                relay.woken(bytes([signal.SIGCONT]))  # kill -CONT, say
                relay.settle()
                self.assertEqual(told(), b"bg 0\nbg 0\n")
            relay.close()
        finally:
            for fd, old in zip((0, 1), saved):
                os.dup2(old, fd)
                os.close(old)
            for fd in (master, pty):
                os.close(fd)
            for p in ports.values():
                p.ours.close()
                p.theirs.close()


class CallersTerminal(unittest.TestCase):
    """What a run does to the caller's terminal: a pty here, with a
    stand-in for a pager that sets its own settings and puts back those it
    found, as less does."""

    def setUp(self):
        self.master, self.fd = os.openpty()
        self.start = termios.tcgetattr(self.fd)
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.fd)

    def attrs(self):
        return terminal.plain(termios.tcgetattr(self.fd))

    def lflag(self):
        return termios.tcgetattr(self.fd)[3]

    def play(self, steps, raw_output=True):
        """Plays STEPS on the terminal: boot, run (the tools take it quiet,
        or raw), back (they give it back), pager and unpager, vmin (another
        program sets VMIN to 5) and tostop (the user's stty tostop)."""
        term, pager = terminal.Terminal(raw_output, self.fd), []
        for step in steps.split():
            if step in ("boot", "run"):
                term.take(running=step == "run")
            elif step == "back":
                term.give_back()
            elif step == "pager":
                pager.append(termios.tcgetattr(self.fd))
                a = termios.tcgetattr(self.fd)
                a[3] &= ~(termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK)
                a[6][termios.VMIN], a[6][termios.VTIME] = 1, 0
                termios.tcsetattr(self.fd, termios.TCSANOW, a)
            elif step == "unpager":
                termios.tcsetattr(self.fd, termios.TCSANOW, pager.pop())
            else:
                a = termios.tcgetattr(self.fd)
                if step == "vmin":
                    a[6][termios.VMIN] = 5
                else:
                    a[3] |= termios.TOSTOP
                termios.tcsetattr(self.fd, termios.TCSANOW, a)

    def test_the_tools_put_back_only_what_they_set_and_still_holds(self):
        start = terminal.plain(self.start)
        with_tostop = terminal.plain(self.start)
        with_tostop[3] |= termios.TOSTOP
        for steps, want in [
            ("boot run back", start),
            ("boot back", start),
            ("boot run back boot run back", start),  # a stop, then fg
            ("pager boot run unpager back", start),  # a pager that starts first
            ("boot pager run unpager back", start),  # one that starts during the boot
            ("boot run tostop back", with_tostop),
        ]:
            with self.subTest(steps):
                termios.tcsetattr(self.fd, termios.TCSANOW, self.start)
                self.play(steps)
                self.assertEqual(self.attrs(), want)
        termios.tcsetattr(self.fd, termios.TCSANOW, self.start)
        self.play("boot run vmin back")
        self.assertEqual(self.attrs()[6][termios.VMIN], 5)

    def test_the_boot_turns_off_local_echo_and_the_run_takes_raw_input(self):
        for steps, raw_output, on, off in [
            ("boot", True, termios.ICANON | termios.ISIG, termios.ECHO),
            ("boot run", True, 0, termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN),
            ("pager boot run", True, 0, termios.ISIG | termios.IEXTEN),
        ]:
            with self.subTest(steps):
                termios.tcsetattr(self.fd, termios.TCSANOW, self.start)
                self.play(steps, raw_output)
                self.assertEqual((self.lflag() & on, self.lflag() & off), (on, 0))
        for raw_output, opost in [(True, 0), (False, termios.OPOST)]:
            termios.tcsetattr(self.fd, termios.TCSANOW, self.start)
            self.play("boot run", raw_output)
            a = termios.tcgetattr(self.fd)
            self.assertEqual((a[1] & termios.OPOST, a[0] & termios.ICRNL, a[2], a[6][termios.VMIN]),
                             (opost, 0, self.start[2], 1), raw_output)

    def test_the_pc_view_takes_a_terminal_that_is_not_its_own(self):
        # The pty is no controlling terminal here, as after setsid, so it
        # has no foreground group to ask for.
        with terminal.terminal_kept(self.fd) as kept:
            self.assertTrue(kept)
        self.assertEqual(self.attrs(), terminal.plain(self.start))


# The options of a kernel that has all the kernel view needs: the
# console ports and both nvmem providers as modules, the rest built in.
_NEEDED = {"BLK_DEV_INITRD": "y", "BINFMT_ELF": "y", "BINFMT_SCRIPT": "y", "PRINTK": "y",
           "PROC_FS": "y", "SYSFS": "y", "DEVTMPFS": "y", "SHMEM": "y", "TMPFS": "y", "UNIX98_PTYS": "y",
           "SIGNALFD": "y", "VIRTIO_MMIO": "m", "VIRTIO_CONSOLE": "m", "NVMEM": "y", "NVMEM_SYSFS": "y",
           "NVMEM_MTK_EFUSE": "m", "NVMEM_QCOM_QFPROM": "m"}
_FILES = {"virtio_mmio", "virtio_console", "nvmem_mtk_efuse", "nvmem_qfprom"}


class OwnKernelNeeds(unittest.TestCase):
    """What the kernel view needs of a kernel, checked in its config, or
    in its modules when it has no config."""

    def check(self, config, builtin=frozenset(), files=_FILES, series=OLD):
        return needs.needs(config, builtin, files, series, " (make modules)")

    def test_a_kernel_with_every_need_loads_its_modules(self):
        self.assertEqual(self.check(_NEEDED), ("mtk-efuse", ["virtio_mmio", "virtio_console", "nvmem_mtk_efuse"], []))
        built_in = dict(_NEEDED, VIRTIO_MMIO="y", VIRTIO_CONSOLE="y", NVMEM_MTK_EFUSE="y")
        self.assertEqual(self.check(built_in, files=set()), ("mtk-efuse", [], []))

    def test_each_need_that_is_missing_is_a_line_that_names_its_options(self):
        for off, value, line in [
            (["BLK_DEV_INITRD"], None, "no initramfs: build it with CONFIG_BLK_DEV_INITRD=y"),
            (["BINFMT_ELF"], None, "no ELF programs: build it with CONFIG_BINFMT_ELF=y"),
            # /init is a script, and it runs before any module loads.
            (["BINFMT_SCRIPT"], "m", "no #! scripts, which board-init is: build it with CONFIG_BINFMT_SCRIPT=y"),
            (["PRINTK"], None, "no kernel log: build it with CONFIG_PRINTK=y"),
            (["PROC_FS"], None, "no /proc: build it with CONFIG_PROC_FS=y"),
            (["SYSFS"], None, "no sysfs: build it with CONFIG_SYSFS=y"),
            (["DEVTMPFS"], None, "no devtmpfs: build it with CONFIG_DEVTMPFS=y"),
            (["TMPFS"], None, "no tmpfs: build it with CONFIG_TMPFS=y"),
            (["UNIX98_PTYS"], None, "no ptys: build it with CONFIG_UNIX98_PTYS=y"),
            (["SIGNALFD"], None, "no signalfd: build it with CONFIG_SIGNALFD=y"),
            (["VIRTIO_CONSOLE"], "n", "no console ports: build it with CONFIG_VIRTIO_CONSOLE (y or m)"),
            (["VIRTIO_MMIO", "VIRTIO_CONSOLE"], None,
             "no console ports: build it with CONFIG_VIRTIO_MMIO and CONFIG_VIRTIO_CONSOLE (y or m)"),
            (["NVMEM_SYSFS"], None, "no nvmem file: build it with CONFIG_NVMEM_SYSFS=y"),
            (["NVMEM_MTK_EFUSE", "NVMEM_QCOM_QFPROM"], None,
             "no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE or CONFIG_NVMEM_QCOM_QFPROM (y or m)"),
        ]:
            with self.subTest(off):
                config = {k: v for k, v in _NEEDED.items() if k not in off}
                if value:
                    config.update((o, value) for o in off)
                self.assertEqual(self.check(config)[2], [line])

    def test_without_shmem_tmpfs_is_ramfs_and_serves(self):
        config = {k: v for k, v in _NEEDED.items() if k not in ("SHMEM", "TMPFS")}
        self.assertEqual(self.check(config)[2], [])

    def test_a_module_the_config_names_must_be_there(self):
        _, wanted, problems = self.check(_NEEDED, files={"virtio_mmio", "nvmem_qfprom"})
        self.assertEqual(problems, ["no module virtio_console, though CONFIG_VIRTIO_CONSOLE=m (make modules)"])
        # A provider whose module is missing gives way to the next one.
        self.assertEqual(wanted, ["virtio_mmio", "nvmem_qfprom"])
        only_mtk = {k: v for k, v in _NEEDED.items() if k != "NVMEM_QCOM_QFPROM"}
        self.assertEqual(self.check(only_mtk, files={"virtio_mmio", "virtio_console"})[2],
                         ["no module nvmem_mtk_efuse, though CONFIG_NVMEM_MTK_EFUSE=m (make modules)"])

    def test_the_series_picks_the_provider(self):
        only_qfprom = {k: v for k, v in _NEEDED.items() if k != "NVMEM_MTK_EFUSE"}
        # Before 5.16 the options had no NVMEM_ prefix.
        old_names = dict({k: v for k, v in only_qfprom.items() if k != "NVMEM_QCOM_QFPROM"}, QCOM_QFPROM="y")
        for config, series, driver, problems in [
            (_NEEDED, OLD, "mtk-efuse", []), (_NEEDED, NEW, "mtk-efuse", []),
            (only_qfprom, OLD, "qfprom", []), (only_qfprom, (6, 5), "qfprom", []), (old_names, (5, 10), "qfprom", []),
            # qfprom reads whole words from 6.6 on, so it cannot serve.
            (only_qfprom, (6, 6), "", ["no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE (y or m); "
                                       "qfprom reads whole words from 6.6 on"]),
            (only_qfprom, NEW, "", ["no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE (y or m); "
                                    "qfprom reads whole words from 6.6 on"]),
            (dict(only_qfprom, MTK_EFUSE="y"), NEW, "mtk-efuse", []),
        ]:
            with self.subTest(series=series, config=sorted(set(_NEEDED) ^ set(config))):
                got = self.check(config, series=series)
                self.assertEqual((got[0], got[2]), (driver, problems))

    def test_without_a_config_its_modules_tell(self):
        for builtin, modules, driver, problems in [
            ({"virtio_mmio", "virtio_console", "nvmem_qfprom"}, set(), "qfprom", []),
            (set(), {"virtio_mmio", "virtio_console", "nvmem_mtk_efuse"}, "mtk-efuse", []),
            ({"virtio_mmio"}, {"nvmem_qfprom"}, "qfprom",
             ["no console ports: build it with CONFIG_VIRTIO_CONSOLE (y or m)"]),
            ({"virtio_mmio", "virtio_console"}, set(), "",
             ["no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE or CONFIG_NVMEM_QCOM_QFPROM (y or m)"]),
        ]:
            with self.subTest(builtin=builtin, modules=modules):
                got = self.check(None, builtin, modules)
                self.assertEqual((got[0], got[2]), (driver, problems))

    def test_a_config_is_read_as_the_kernel_writes_it(self):
        self.assertEqual(needs.parse_config('#\n# Linux/arm64 6.1.197 Kernel Configuration\nCONFIG_A=y\n'
                                             '# CONFIG_B is not set\nCONFIG_C=m\nCONFIG_D="text"\n'),
                         {"A": "y", "C": "m", "D": '"text"'})


class ModuleLookups(unittest.TestCase):
    def test_built_in_modules_come_from_modules_builtin(self):
        self.assertEqual(needs.builtin_modules("kernel/drivers/virtio/virtio_mmio.ko\nkernel/fs/binfmt_script.ko\n"
                                                "kernel/drivers/nvmem/nvmem_mtk-efuse.ko\n"),
                         {"virtio_mmio", "binfmt_script", "nvmem_mtk_efuse"})

    def test_module_files_compressed_or_not(self):
        self.assertEqual(needs.module_files([
            "k/drivers/char/virtio_console.ko.xz", "k/drivers/nvmem/nvmem_mtk-efuse.ko.zst",
            "k/drivers/nvmem/nvmem_qfprom.ko.gz", "k/drivers/virtio/virtio.ko", "k/drivers/virtio/virtio.ko.xz",
            "k/modules.order", "k/drivers/virtio/virtio_ring.o", "k/drivers/x.kobj"]),
            {"virtio_console": "k/drivers/char/virtio_console.ko.xz",
             "nvmem_mtk_efuse": "k/drivers/nvmem/nvmem_mtk-efuse.ko.zst",
             "nvmem_qfprom": "k/drivers/nvmem/nvmem_qfprom.ko.gz", "virtio": "k/drivers/virtio/virtio.ko"})

    def test_a_build_tree_lists_its_modules_in_modules_order(self):
        # Up to 6.1 the lines name the .ko, from 6.2 on the .o.
        self.assertEqual(needs.tree_module_paths("/t", "drivers/virtio/virtio.ko\ndrivers/char/virtio_console.o\n"),
                         ["/t/drivers/virtio/virtio.ko", "/t/drivers/char/virtio_console.ko"])


def _head(**at):
    """Returns 4096 bytes, zero but for the bytes AT gives: {"o56": b"ARMd"}
    puts ARMd at offset 56."""
    head = bytearray(4096)
    for where, value in at.items():
        head[int(where[1:]):int(where[1:]) + len(value)] = value
    return bytes(head)


class ModuleFiles(unittest.TestCase):
    def test_each_compression_decompresses_and_stops_at_the_limit(self):
        # A module file decompresses whole, or is refused in one line, and
        # no result grows far past the limit however large it would be.
        small, large = b"module " * 100, b"\0" * (3 << 20)
        compress = {"ko": lambda d: d, "ko.gz": gzip.compress, "ko.xz": lzma.compress,
                    "ko.zst": lambda d: subprocess.run(["zstd", "-qc"], input=d, stdout=subprocess.PIPE,
                                                       check=True).stdout}
        with tempfile.TemporaryDirectory() as d, mock.patch.object(ownkernel, "MAX_IMAGE", 1 << 20):
            for suffix, pack in compress.items():
                path = os.path.join(d, f"m.{suffix}")
                with self.subTest(suffix):
                    pathlib.Path(path).write_bytes(pack(small))
                    self.assertEqual(ownkernel.decompressed_file(path), small)
                    if suffix == "ko":
                        continue
                    self.assertLess(len(ownkernel.decompressed(pack(large), suffix.split(".")[1])), (1 << 20) + (1 << 16) + 1)
                    pathlib.Path(path).write_bytes(pack(large))
                    with self.assertRaises(proc.Fatal) as e:
                        ownkernel.decompressed_file(path)
                    self.assertEqual(e.exception.message,
                                     f"{path}: decompresses to more than 1 MiB, which no module does")
                    pathlib.Path(path).write_bytes(pack(small)[:-8])
                    with self.assertRaises(proc.Fatal) as e:
                        ownkernel.decompressed_file(path)
                    self.assertEqual(e.exception.message, f"cannot decompress {path}")


class ImageKinds(unittest.TestCase):
    def test_what_the_first_bytes_say(self):
        pe = {"o0": b"MZ", "o60": struct.pack("<I", 0x40), "o64": b"PE\0\0"}
        for head, kind in [
            (_head(o56=b"ARMd"), "arm64"),
            (_head(o0=b"MZ", o56=b"ARMd", o60=struct.pack("<I", 0x40), o64=b"PE\0\0\x64\xaa"), "arm64"),
            (_head(o0=b"MZ", o4=b"zimg"), "zboot"),
            (_head(o514=b"HdrS"), "x86"),
            (_head(o36=struct.pack("<I", 0x016F2818)), "32-bit arm"),
            (_head(o56=b"RSC\x05"), "riscv"),
            (_head(o0=b"\x7fELF\x02\x01", o18=struct.pack("<H", 183)), "vmlinux"),
            (_head(o0=b"\x7fELF\x02\x01", o18=struct.pack("<H", 62)), "x86"),
            (_head(**pe, o68=struct.pack("<H", 0x8664)), "x86"),
            (_head(**pe, o68=struct.pack("<H", 0x5064)), "riscv"),
            (_head(**pe, o68=struct.pack("<H", 0xAA64)), ""),
            (_head(), ""), (b"", ""), (b"MZ", ""),
        ]:
            with self.subTest(head=head[:80].rstrip(b"\0")):
                self.assertEqual(ownkernel.image_kind(head), kind)


_RELEASE = "6.1.197"


def _image(release=_RELEASE, config=None):
    """Returns an arm64 Image as far as the tools read one: its header,
    its banner, and the configuration built into it (CONFIG_IKCONFIG)."""
    built_in = b"IKCFG_ST" + gzip.compress(config.encode()) + b"IKCFG_ED" if config else b""
    return _head(o56=b"ARMd") + f"Linux version {release} (me@here) (gcc 12) #1 SMP\n".encode() + built_in


def _ko(name, depends="", release=_RELEASE):
    modinfo = f"name={name}\0depends={depends}\0vermagic={release} SMP mod_unload aarch64\0".encode()
    return _module([(".text", b"\0" * 8), (".modinfo", modinfo)])


def _config(options=_NEEDED):
    return "#\n# Linux/arm64 6.1.197 Kernel Configuration\n" + "".join(f"CONFIG_{k}={v}\n" for k, v in options.items())


# The modules of a build tree, where the build leaves them.
_MODULES = {"drivers/virtio/virtio_ring.ko": _ko("virtio_ring"), "drivers/virtio/virtio.ko": _ko("virtio", "virtio_ring"),
            "drivers/virtio/virtio_mmio.ko": _ko("virtio_mmio", "virtio,virtio_ring"),
            "drivers/char/virtio_console.ko": _ko("virtio_console", "virtio_ring,virtio"),
            "drivers/nvmem/nvmem_mtk-efuse.ko": _ko("nvmem_mtk-efuse"), "drivers/nvmem/nvmem_qfprom.ko": _ko("nvmem_qfprom")}
_ORDER = "virtio_ring\nvirtio\nvirtio_mmio\nvirtio_console\nnvmem_mtk_efuse\n"


def _files(top, files):
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    return top


def _build_tree(top, config=_config(), modules=_MODULES, image=_image()):
    return _files(top, {"arch/arm64/boot/Image": image, ".config": config, "include/config/kernel.release": _RELEASE,
                        "modules.order": "".join(f"{m[:-3]}.o\n" for m in modules),
                        "modules.builtin": "kernel/fs/binfmt_elf.ko\n", **modules})


def _root(top, config=_config(), image=_image(), release=_RELEASE, name=None):
    """Makes an installed root, as make install and make modules_install
    make it, with the modules compressed as Debian's are."""
    mods = {f"lib/modules/{release}/kernel/{p}.xz": lzma.compress(data) for p, data in _MODULES.items()}
    boot = {f"boot/{name or f'vmlinuz-{release}'}": image}
    if config is not None:
        boot[f"boot/config-{release}"] = config
    return _files(top, {**boot, **mods, f"lib/modules/{release}/modules.builtin": "kernel/fs/binfmt_elf.ko\n"})


def _package(out, root, package=f"linux-image-{_RELEASE}", arch="arm64"):
    """Makes a package of ROOT, as make bindeb-pkg does, in the file OUT."""
    _files(root, {"DEBIAN/control": f"Package: {package}\nVersion: {_RELEASE}-1\nArchitecture: {arch}\n"
                                     "Maintainer: me <me@here>\nDescription: a kernel\n"})
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", root, out], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def _described(given):
    try:
        return ownkernel.describe(given)
    except proc.Fatal as e:
        return e.message


class OwnKernels(unittest.TestCase):
    """The forms of a kernel given by path, and what each holds."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.chdir(self.tmp.name)
        self.addCleanup(os.chdir, "/")

    def test_each_form_gives_its_image_release_config_and_modules(self):
        t = os.path.abspath(_build_tree("t"))
        r = os.path.abspath(_root("r"))
        lone = _files("i", {"Image": _image("6.12.5", _config())})
        for given, form, path, image, what, modules in [
            ("./t", "tree", t, f"{t}/arch/arm64/boot/Image", "a build tree", t),
            ("t/arch/arm64/boot/Image", "tree", t, f"{t}/arch/arm64/boot/Image", "in a build tree", t),
            ("./r", "root", r, f"{r}/boot/vmlinuz-{_RELEASE}", "an installed root", f"{r}/lib/modules/{_RELEASE}"),
            (f"r/boot/vmlinuz-{_RELEASE}", "root", r, f"{r}/boot/vmlinuz-{_RELEASE}", "in an installed root",
             f"{r}/lib/modules/{_RELEASE}"),
        ]:
            with self.subTest(given):
                own = ownkernel.describe(given)
                self.assertEqual((own.form, own.path, own.image, own.release, own.what(), own.modules),
                                 (form, path, image, _RELEASE, what, modules))
                self.assertEqual(own.config, _config())
        own = ownkernel.describe(f"{lone}/Image")
        self.assertEqual((own.form, own.release, own.config, own.modules, own.what()),
                         ("image", "6.12.5", _config(), None, "a kernel image"))

    def test_a_root_s_boot_image_takes_the_release_of_its_modules(self):
        _root("r", name="Image")
        self.assertEqual(ownkernel.describe("./r").release, _RELEASE)
        os.rename(f"r/lib/modules/{_RELEASE}", "r/lib/modules-gone")
        self.assertEqual(ownkernel.describe("./r").release, _RELEASE)  # the banner's

    def test_a_package_is_read_from_its_control_fields(self):
        _package("k.deb", _root("pkg"))
        own = ownkernel.describe("./k.deb")
        self.assertEqual((own.form, own.release, own.package, own.what()),
                         ("package", _RELEASE, f"linux-image-{_RELEASE} {_RELEASE}-1",
                          f"the package linux-image-{_RELEASE} {_RELEASE}-1"))
        # A name that says no version: its boot/vmlinuz-R does.
        _package("custom.deb", "pkg", package="linux-image-custom")
        self.assertEqual(ownkernel.describe("./custom.deb").release, _RELEASE)

    def test_each_bad_input_is_one_line(self):
        _files(".", {"notes.txt": "hello\n", "bzImage": _head(o514=b"HdrS"), "vmlinux": _head(
            o0=b"\x7fELF\x02\x01", o18=struct.pack("<H", 183)), "x86/.config": "# Linux/x86 6.1.0 Kernel Configuration\n",
            "bare/.config": _config(), "empty/README": "", "rootless/boot/System.map-1": ""})
        _root("two")
        _root("two", release="6.12.5")
        _root("two", release="6.1.196", name="vmlinuz-6.1.196.old")
        _package("amd64.deb", _root("pkg"), package="linux-image-6.1.0-9-amd64", arch="amd64")
        _package("busybox.deb", "pkg", package="busybox-static")
        for given, line in [
            ("./nope", "no such kernel: ./nope"),
            ("./notes.txt", "./notes.txt: neither a kernel package (.deb) nor an arm64 kernel image"),
            ("/dev/null", "/dev/null: neither a kernel package (.deb) nor an arm64 kernel image"),
            ("./empty", "./empty: neither a build tree (arch/arm64/boot/Image) nor an installed root (boot/vmlinuz-R)"),
            ("./bare", "./bare: a build tree without arch/arm64/boot/Image: run make Image modules"),
            ("./rootless", "./rootless: an installed root without a kernel in boot/ (vmlinuz-R, vmlinux-R or Image)"),
            ("./bzImage", "./bzImage: a kernel image for x86, not arm64"),
            ("./x86", "./x86: a build tree for x86, not arm64"),
            ("./vmlinux", "./vmlinux: an ELF vmlinux, which qemu does not boot: give arch/arm64/boot/Image"),
            ("./amd64.deb", "./amd64.deb: a package for amd64, not arm64"),
            ("./busybox.deb", "./busybox.deb: busybox-static is not a kernel package (linux-image-R)"),
            ("./two", "./two: two kernels in boot/: vmlinuz-6.1.197 and vmlinuz-6.12.5; choose one, such as "
                      "EFUSE_GET_KERNEL=./two/boot/vmlinuz-6.12.5"),
        ]:
            with self.subTest(given):
                self.assertEqual(_described(given), line)
        self.assertEqual(ownkernel.describe("./two/boot/vmlinuz-6.12.5").release, "6.12.5")



class OwnKernelCache(unittest.TestCase):
    """The copy of a kernel given by path, in the cache, as boot-board
    --check makes it. Nothing here boots or fetches: busybox is in the
    cache already."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.chdir(self.tmp.name)
        self.addCleanup(os.chdir, "/")
        _files("cache/arm64/busybox", {"busybox": b"the busybox", "layout": f"{kernel._LAYOUT}\n"})

    def check(self, given):
        tool = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools", "boot-board")
        env = dict(os.environ, EFUSE_GET_CACHE=os.path.abspath("cache"), EFUSE_GET_KERNEL=given)
        return subprocess.run([tool, "--check"], env=env, capture_output=True, text=True)

    def entry(self, given):
        done = self.check(given)
        self.assertEqual(done.returncode, 0, done.stderr)
        return re.search(r"^unpacked: (.*)$", done.stdout, re.MULTILINE).group(1), done

    def entries(self):
        return sorted(os.listdir("cache/arm64/kernels"))

    @staticmethod
    def names(*entries):
        return sorted(os.path.basename(e) for e in entries)

    def test_a_kernel_is_copied_once_and_the_user_s_files_stay_as_they_are(self):
        _build_tree("t")

        def files():
            return sorted((d, n, os.stat(os.path.join(d, n)).st_mtime_ns, pathlib.Path(d, n).read_bytes())
                          for d, _, names in os.walk("t") for n in names)

        before = files()
        entry, done = self.entry("./t")
        self.assertEqual(done.stdout.splitlines()[:3], [
            f"kernel: ./t, a build tree (uname -r {_RELEASE})", "nvmem driver: mtk-efuse", "nvmem rules: those of 6.1"])
        self.assertEqual(done.stderr, "")
        read = {n: pathlib.Path(entry, n).read_bytes() for n in ("vmlinuz", "busybox", "driver", "release")}
        self.assertEqual(read, {"vmlinuz": _image(), "busybox": b"the busybox", "driver": b"mtk-efuse\n",
                                "release": f"{_RELEASE}\n".encode()})
        with open(os.path.join(entry, "modules/order")) as f:
            self.assertEqual(f.read(), _ORDER)
        with open(os.path.join(entry, "modules/virtio_mmio.ko"), "rb") as f:
            self.assertEqual(f.read(), _MODULES["drivers/virtio/virtio_mmio.ko"])
        made = os.stat(entry).st_mtime_ns
        self.assertEqual(self.entry("./t")[0], entry)
        self.assertEqual(os.stat(entry).st_mtime_ns, made)
        self.assertEqual(files(), before)

    def test_a_rebuilt_kernel_is_a_new_entry_and_the_one_before_goes_unless_in_use(self):
        _build_tree("t")
        _build_tree("other")
        first = self.entry("./t")[0]
        other = self.entry("./other")[0]
        self.assertEqual(first, other)  # the same bytes make the same entry
        _build_tree("other", image=_image() + b"other")
        other = self.entry("other/arch/arm64/boot/Image")[0]
        _build_tree("t", image=_image() + b"rebuilt 0")
        second = self.entry("./t")[0]
        self.assertNotEqual(second, first)
        self.assertEqual(self.entries(), self.names(second, other))
        # A live run boots the second build, so it stays.
        with open(os.path.join(second, ".in-use")) as live:
            fcntl.flock(live, fcntl.LOCK_SH)
            _build_tree("t", image=_image() + b"rebuilt 1")
            third = self.entry("./t")[0]
            self.assertEqual(self.entries(), self.names(second, third, other))
        _build_tree("t", image=_image() + b"rebuilt 2")
        entry = self.entry("./t")[0]
        self.assertEqual(self.entries(), self.names(entry, other))
        # So does a config or a module that changes.
        _build_tree("t", config=_config(dict(_NEEDED, DEBUG_INFO="y")), image=_image() + b"rebuilt 2")
        self.assertNotEqual(self.entry("./t")[0], entry)
        _build_tree("t")
        self.assertEqual(self.entry("./t")[0], first)
        _build_tree("t", modules=dict(_MODULES, **{"drivers/virtio/virtio.ko": _ko("virtio", "virtio_ring") + b"!"}))
        self.assertNotEqual(self.entry("./t")[0], first)
        self.assertEqual(len(self.entries()), 2)

    def test_a_package_is_unpacked_once(self):
        _package("k.deb", _root("pkg", image=gzip.compress(_image())))
        entry, done = self.entry("./k.deb")
        self.assertEqual(done.stderr, "boot-board: unpacking ./k.deb, once\n")
        self.assertEqual(done.stdout.splitlines()[0],
                         f"kernel: ./k.deb, the package linux-image-{_RELEASE} {_RELEASE}-1 (uname -r {_RELEASE})")
        with open(os.path.join(entry, "vmlinuz"), "rb") as f:
            self.assertEqual(f.read(), _image())  # decompressed, as qemu boots it
        with open(os.path.join(entry, "modules/order")) as f:
            self.assertEqual(f.read(), _ORDER)
        # The unpacked package is gone.
        self.assertEqual(sorted(os.listdir(entry)), [".in-use", "busybox", "driver", "layout", "modules", "release",
                                                     "source", "version", "vmlinuz"])
        again = self.entry("./k.deb")
        self.assertEqual((again[0], again[1].stderr), (entry, ""))

    def test_what_a_kernel_lacks_is_said_before_anything_is_made(self):
        lacking = {k: v for k, v in _NEEDED.items() if k not in ("DEVTMPFS", "NVMEM_MTK_EFUSE", "NVMEM_QCOM_QFPROM")}
        stale = dict(_MODULES, **{"drivers/virtio/virtio_mmio.ko": _ko("virtio_mmio", "virtio,virtio_ring", "6.1.196")})
        _package("k.deb", _root("pkg", config=_config(lacking)))
        for make, given, said in [
            (lambda: _build_tree("t", config=_config(lacking)), "./t",
             "boot-board: ./t: no devtmpfs: build it with CONFIG_DEVTMPFS=y\n"
             "boot-board: ./t: no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE or CONFIG_NVMEM_QCOM_QFPROM "
             "(y or m)\n"),
            (lambda: _build_tree("s", modules=stale), "./s",
             "boot-board: ./s: module virtio_mmio is built for 6.1.196, not 6.1.197 (make modules)\n"),
            (lambda: _files("i", {"Image": _image()}), "./i/Image",
             "boot-board: ./i/Image: neither a configuration nor modules to check it by: give its build tree or "
             "installed root, or build it with CONFIG_IKCONFIG\n"),
            (lambda: None, "./k.deb", "boot-board: unpacking ./k.deb, once\n"
             "boot-board: ./k.deb: no devtmpfs: build it with CONFIG_DEVTMPFS=y\n"
             "boot-board: ./k.deb: no nvmem provider: build it with CONFIG_NVMEM_MTK_EFUSE or CONFIG_NVMEM_QCOM_QFPROM "
             "(y or m)\n"),
        ]:
            with self.subTest(given):
                make()
                done = self.check(given)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", said))
                self.assertEqual(sorted(os.listdir("cache/arm64")), [".lock", "busybox"] if given == "./k.deb"
                                 else ["busybox"])


class KernelSeries(unittest.TestCase):
    def test_what_names_a_series(self):
        for text, want in [("6.1", OLD), ("6.12", NEW), ("linux-image-6.12.121+deb12-arm64", NEW),
                           ("linux-image-6.1.0-59-arm64", OLD), ("6.1.0-59-arm64", OLD), ("6.10", (6, 10)),
                           ("default", None), ("", None), (None, None), ("6", None)]:
            with self.subTest(text):
                self.assertEqual(cells.series_of(text), want)

    def test_series_between_take_the_older_rules(self):
        bad_bits = [("bad@50", reg(0x50, 1), reg(6, 4))]
        self.assertIsNone(refused_first(bad_bits, (6, 6)))
        self.assertIsNotNone(refused_first(bad_bits, (7, 0)))

    def test_a_series_without_rules_takes_the_nearest_older_ones_and_says_so(self):
        for series, taken, note in [
            (OLD, OLD, None), (NEW, NEW, None), (None, None, None),
            ((6, 6), OLD, "kernel 6.6: no nvmem rules of its own; it takes those of 6.1, the nearest older series"),
            ((6, 13), NEW, "kernel 6.13: no nvmem rules of its own; it takes those of 6.12, the nearest older series"),
            ((7, 0), NEW, "kernel 7.0: no nvmem rules of its own; it takes those of 6.12, the nearest older series"),
            ((5, 10), OLD, "kernel 5.10: no nvmem rules of its own; it takes those of 6.1, the oldest series with rules"),
        ]:
            with self.subTest(series):
                self.assertEqual(cells.rules_of(series), (taken, note))

    def test_the_rules_taken_are_said_once_and_only_when_looked_up(self):
        bits = tree.load(blob(lambda sw: node(sw, "efuse", lambda sw: node(sw, "bad@50", props=[
            ("reg", reg(0x50, 1)), ("bits", reg(6, 4))]))))
        plain = tree.load(blob(lambda sw: node(sw, "efuse", lambda sw: node(sw, "mac@20", props=[
            ("reg", reg(0x20, 6))]))))
        note = "run-board: kernel 7.0: no nvmem rules of its own; it takes those of 6.12, the nearest older series\n"
        refused = "run-board: bad@50: the kernel refuses this cell: invalid bits; the board has no nvmem file\n"
        for fdt, series, said in [(bits, (7, 0), note + refused), (bits, lambda: (7, 0), note + refused),
                                  (plain, lambda: (7, 0), ""), (plain, (7, 0), note), (bits, NEW, refused)]:
            with self.subTest(said=said, lazy=callable(series)):
                with _stderr() as err:
                    commands._kernel_cells("run-board", fdt, series, bytes(256))
                self.assertEqual(err, [said])


@contextlib.contextmanager
def _stderr():
    """Catches what is written to descriptor 2 while the block runs, into
    the list it yields, as one string after the block."""
    caught = []
    saved = os.dup(2)
    with tempfile.TemporaryFile("w+") as f:
        try:
            os.dup2(f.fileno(), 2)
            yield caught
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            f.seek(0)
            caught.append(f.read())


if __name__ == "__main__":
    unittest.main()
