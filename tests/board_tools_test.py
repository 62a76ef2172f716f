#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Unit tests of the board tools' pure parts (tools/board/), which need no
# kernel, qemu or network: the order the board loads modules in. Run by
# CTest (board_tools_test), or by hand: tests/board_tools_test.py -v
import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from board import kernel, proc  # noqa: E402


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
        # The kernel writes a module's name with - or _ alike.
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
    """A 64-bit little-endian ELF relocatable object with SECTIONS, a list
    of (name, bytes), as _depends reads a module."""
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


if __name__ == "__main__":
    unittest.main()
