#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Unit tests of the board tools (tools/board/): their command lines, the
# board's tree read through libfdt, the #include check over a file read in
# pieces, and the sweep of work directories that killed runs left. Fast:
# nothing here starts a board, a build or a namespace.
#   /usr/bin/python3 -I tests/board_tools_test.py
import fcntl
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from board import checks, commands, proc, tree  # noqa: E402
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
            (["--kernel", "--with"], "--with needs a FILE (see --help)"),
            (["--kernel=1", "B", "I", "x"], "--kernel takes no value (see --help)"),
            (["B", "I"], f"usage: {commands._RUN_USAGE}"),
            ([], f"usage: {commands._RUN_USAGE}"),
            (["--kernel", "B", "I"], f"usage: {commands._KERNEL_USAGE}"),
            (["--kernel", "--check"], "unknown option --check (see --help)"),
        ]:
            self.refused(parse, args, line)

    def test_boot_board(self):
        parse = commands.parse_boot_board
        self.assertEqual(parse(["--check"]), Asked("check"))
        self.assertEqual(parse(["--kernels"]), Asked("kernels"))
        self.assertEqual(parse(["--help", "--check"]), Asked("help"))
        self.assertEqual(parse(["--with", "f", "B", "I", "x", "-y"]), Asked("boot", "B", "I", "x -y", extra=["f"]))
        for args, line in [
            (["--check", "extra", "words"], "--check takes nothing else (see --help)"),
            (["--kernels", "--check"], "--check takes nothing else (see --help)"),
            (["--with", "f", "--kernels"], "--kernels takes nothing else (see --help)"),
            (["B", "I", "--check"], "--check must come before BOARD and IMAGE (see --help)"),
            (["B", "I"], f"usage: {commands._BOOT_USAGE}"),
        ]:
            self.refused(parse, args, line)

    def test_lay_out_board_and_run_on_device(self):
        self.assertEqual(commands.parse_lay_out_board(["B", "I", "D"]), Asked("lay-out", "B", "I", device="D"))
        self.assertEqual(commands.parse_run_on_device(["D", "ls", "-l", "--help"]),
                         Asked("device", device="D", argv=["ls", "-l", "--help"]))
        for parse, args, line in [
            (commands.parse_lay_out_board, ["B", "I"], f"usage: {commands._LAY_OUT_USAGE}"),
            (commands.parse_lay_out_board, ["B", "I", "D", "E"], f"usage: {commands._LAY_OUT_USAGE}"),
            (commands.parse_lay_out_board, ["-B", "I", "D"], "unknown option -B (see --help)"),
            (commands.parse_run_on_device, [], f"usage: {commands._DEVICE_USAGE}"),
            (commands.parse_run_on_device, ["D"], f"usage: {commands._DEVICE_USAGE}"),
            (commands.parse_run_on_device, ["D", "--help"], "--help must come before DEVICE (see --help)"),
        ]:
            self.refused(parse, args, line)


def blob(build):
    """A blob whose root BUILD fills through libfdt's sequential writer."""
    sw = libfdt.FdtSw()
    sw.finish_reservemap()
    sw.begin_node("")
    build(sw)
    sw.end_node()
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

    def test_bytes_that_are_no_blob_are_invalid(self):
        with self.assertRaises(tree.Invalid):
            tree.load(b"not a blob, and longer than a header would be")


class IncludeCheck(unittest.TestCase):
    def test_a_line_that_starts_with_include_is_found_across_pieces(self):
        old = checks._PIECE
        checks._PIECE = 7  # a line, even "#include", falls across pieces
        self.addCleanup(setattr, checks, "_PIECE", old)
        for text, found in [
            (b'#include "soc.dtsi"\n', True),
            (b"/dts-v1/;\n  \t# include <x.h>\n/ { };\n", True),
            (b"/dts-v1/;\n/ { s = \"#include\"; };\n", False),
            (b"/dts-v1/;\n// #include <x.h>\n", False),
            (b"x" * 30 + b"\n#include", True),
        ]:
            with tempfile.NamedTemporaryFile() as f:
                f.write(text)
                f.flush()
                self.assertEqual(checks._has_include(f.name), found, text)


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
            make("efuse-boot.older", lock=False)  # an older tool's, which takes no lock
            os.mkdir(os.path.join(tmp, "efuse-boot.new"))  # a lock not made yet, or never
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


if __name__ == "__main__":
    unittest.main()
