# SPDX-License-Identifier: MIT
"""The checks that both views make on a board before they run anything,
with the same messages; doc/board-tools.md lists them. The blob passes
the project's own bounded walk (dtb-to-sysfs, in a child process) before
libfdt reads a byte of it here: in the kernel view its --check, and in
the PC view the layout itself, which makes nothing before every check
has passed.

The board and the image are read once, bounded (files.read_input), and
only those bytes are used: dtc compiles the source that was read, and the
blob that the check passed is the one libfdt reads. The files that a .dts
names are checked to be regular files (those it includes are read,
bounded, for the files they name in turn), and dtc reads them itself."""

from __future__ import annotations

import os
import re
import stat
import typing

from . import files, proc, tree

# The largest eFuse image that either view accepts. It is the size of the
# kernel view's region.
MAX_IMAGE = 65536
# The largest blob: the largest tree the arm64 kernel takes (MAX_FDT_SIZE),
# as dtb-to-sysfs --check says.
MAX_BLOB = 2 << 20
# The largest device-tree source, and the largest file it may /include/.
MAX_SOURCE = 64 << 20
# The largest file that --with puts on the board.
MAX_EXTRA = 64 << 20
# The address space dtc may take. An /incbin/ of a huge file ends there.
DTC_MEMORY = 256 << 20

_INCLUDE = re.compile(rb"(?:^|\n)[ \t]*#[ \t]*include")


def read_board(board: str) -> bytes:
    """Returns the board file's bytes: a blob of at most MAX_BLOB bytes, or
    source of at most MAX_SOURCE."""
    if board.endswith(".dtb"):
        return files.read_input(board, "board", MAX_BLOB,
                                lambda _: f"{board}: more than 2 MiB, the largest device tree the arm64 kernel takes")
    return files.read_input(board, "board", MAX_SOURCE,
                            lambda size: f"{board}: {size}; a board's source holds at most {MAX_SOURCE >> 20} MiB")


def read_extra(path: str) -> bytes:
    """Returns the bytes of a --with file, of at most MAX_EXTRA."""
    return files.read_input(path, "file", MAX_EXTRA, lambda size: f"{path}: {size}; a --with file holds at most {MAX_EXTRA >> 20} MiB")


def read_image(image: str) -> bytes:
    """Returns the image's bytes, 1 to MAX_IMAGE of them."""
    def said(size: str) -> str:
        return f"{image}: {size}; an eFuse image holds 1 to {MAX_IMAGE}"

    data = files.read_input(image, "image", MAX_IMAGE, said)
    if not data:
        raise proc.Fatal(said("0 bytes"))
    return data


def _has_include(text: bytes) -> bool:
    """Returns whether a line of TEXT starts with #include, after any
    blanks."""
    return _INCLUDE.search(text) is not None


# What dtc's lexer takes as one token, where a file name may follow
# /include/ or /incbin/. The rest of the text cannot hold a quote, so a
# search for these tokens from left to right finds what dtc finds.
_COMMENT = rb"/\*(?:[^*]|\*+[^*/])*\*+/|//[^\n]*"
_TOKEN = re.compile(rb'(?P<comment>' + _COMMENT + rb')|/include/\s*"(?P<include>(?:[^\\"]|\\.)*)"'
                    rb'|(?P<incbin>/incbin/)|"(?:[^\\"]|\\.)*"' + rb"|'(?:[^']|\\')*'")
_INCBIN_NAME = re.compile(rb'(?:\s|' + _COMMENT + rb')*\((?:\s|' + _COMMENT + rb')*"((?:[^\\"]|\\.)*)"')
_ESCAPES = {ord("a"): 7, ord("b"): 8, ord("t"): 9, ord("n"): 10, ord("v"): 11, ord("f"): 12, ord("r"): 13}
_NUMBER = re.compile(rb"[0-7]{1,3}|x[0-9a-fA-F]{1,2}")


def _unescaped(raw: bytes) -> bytes:
    """Returns the bytes that dtc makes of a string's text, up to its first
    NUL, as a file name."""
    out, i = bytearray(), 0
    while i < len(raw):
        c = raw[i]
        i += 1
        if c != ord("\\") or i == len(raw):
            out.append(c)
            continue
        number = _NUMBER.match(raw, i)
        if number:
            digits = number.group()
            out.append(int(digits[1:], 16) if digits[:1] == b"x" else int(digits, 8) & 0xFF)
            i = number.end()
        else:
            out.append(_ESCAPES.get(raw[i], raw[i]))
            i += 1
    return bytes(out).split(b"\0", 1)[0]


def named_files(text: bytes) -> typing.Iterator[tuple[str, bytes]]:
    """Yields each file that device-tree source TEXT names, as dtc reads
    it: ("/include/", name) and ("/incbin/", name), in order."""
    for m in _TOKEN.finditer(text):
        if m.group("include") is not None:
            yield "/include/", m.group("include")  # dtc takes this name as written
        elif m.group("incbin"):
            name = _INCBIN_NAME.match(text, m.end())
            if name:
                yield "/incbin/", _unescaped(name.group(1))


def _dtc_path(holder: bytes | None, name: bytes) -> bytes:
    """Returns the path that dtc opens for NAME, named in the file HOLDER
    (as dtc names that file; None for the board itself). dtc looks next to
    HOLDER, or in its own working directory for the board, which it reads
    on its standard input."""
    if holder is None or b"/" not in holder or name.startswith(b"/"):
        return name
    at = holder.rindex(b"/")
    return holder[:at] + (b"/" if at else b"") + name


def _check_named_files(board: str, source: bytes) -> dict[bytes, str]:
    """Checks that every file the board's source names, and every file
    those name in turn, is a regular file, so that dtc can neither hang on
    a FIFO nor read /dev/zero without end. A file that does not exist is
    left to dtc, whose message is plain. Returns the included files: the
    name dtc gives each in its messages, and the path to show instead."""
    here = os.path.dirname(board)
    included: dict[bytes, str] = {}
    todo: list[tuple[bytes | None, str, bytes]] = [(None, board, source)]
    while todo:
        holder, shown, text = todo.pop()
        for directive, name in named_files(text):
            path = _dtc_path(holder, name)
            where = os.path.join(here, os.fsdecode(path))
            said = f"{shown}: {directive} names {os.fsdecode(name)}"
            if name == b"-":
                raise proc.Fatal(f"{said}, dtc's standard input, not a regular file")
            try:
                mode = os.stat(where).st_mode
            except OSError:
                continue
            if not stat.S_ISREG(mode):
                raise proc.Fatal(f"{said}, which is not a regular file")
            if directive == "/include/" and path not in included:
                included[path] = where
                todo.append((path, where, files.read_input(
                    where, "file", MAX_SOURCE, lambda size: f"{where}: {size}; a source file holds at most {MAX_SOURCE >> 20} MiB")))
    return included


def check_blob(dtb: str, board: str, dtb_to_sysfs: str) -> None:
    """Checks the blob in the file DTB with DTB_TO_SYSFS --check, in a child
    process. The check covers the header, the bounded walk of the structure
    block, libfdt's own checks, and every check the layout makes. A refusal
    names BOARD as the user gave it: "BOARD: what is wrong, at which
    offset"."""
    host_tool([dtb_to_sysfs, "--check", dtb, board],
              lambda how: f"{board}: the check of its blob failed ({dtb_to_sysfs} --check ended with {how})", quiet=True)


def host_tool(argv: list[str], failed: typing.Callable[[str], str], quiet: bool = False) -> None:
    """Runs the host tool ARGV, such as dtb-to-sysfs. When it fails, its last
    line of its own ("dtb-to-sysfs: ...") becomes the board tool's own, with
    status 1; any other line is shown as it came. A tool that ends
    otherwise fails with failed(how it ended). When it succeeds, its
    messages are shown unless QUIET."""
    p = proc.start(argv, stdin=proc.DEVNULL, stdout=proc.DEVNULL, stderr=proc.PIPE)
    err = p.communicate()[1]
    status = p.wait()
    if status == 0:
        if not quiet:
            files.write_all(2, err)
        return
    prefix = os.fsencode(os.path.basename(argv[0])) + b": "
    lines = err.splitlines(keepends=True)
    said = [i for i, line in enumerate(lines) if line.startswith(prefix)]
    if status == 1 and said:
        files.write_all(2, b"".join(lines[:said[-1]] + lines[said[-1] + 1:]))
        raise proc.Fatal(lines[said[-1]][len(prefix):].rstrip(b"\n").decode(errors="surrogateescape"))
    files.write_all(2, err)
    raise proc.Fatal(failed(f"status {status}" if status > 0 else f"signal {-status}"))


def _dtc(board: str, source: bytes) -> bytes:
    """Compiles SOURCE, the bytes of the .dts file BOARD, and returns the
    blob. dtc reads SOURCE itself on its standard input, in BOARD's
    directory, so that the files it names are found where dtc would find
    them next to BOARD. It writes the blob to a pipe, read here up to
    MAX_BLOB and one byte, and its messages are shown naming BOARD as the
    user gave it. dtc runs with a limit on its memory. dtc's name_properties
    check is off, because a field may have a property called `name`, which
    that check would refuse."""
    if _has_include(source):
        raise proc.Fatal(f"{board}: dtc does not run the C preprocessor: run cpp -nostdinc -undef "
                         "-x assembler-with-cpp on it first, or pass the .dtb")
    names = {b"<stdin>": board, b"<stdout>": board, **_check_named_files(board, source)}
    p = proc.start(["dtc", "-E", "no-name_properties", "-I", "dts", "-O", "dtb", "-o", "-", "-"],
                   stdin=proc.PIPE, stdout=proc.PIPE, stderr=proc.PIPE, cwd=os.path.dirname(board) or ".",
                   memory=DTC_MEMORY)
    messages = _Messages(names)
    # A dtc that fails may stop reading its input; it says why.
    blob = p.communicate(source, limit=MAX_BLOB + 1, errors=messages.extend)[0]
    messages.flush()
    if len(blob) > MAX_BLOB:
        raise proc.Fatal(f"{board}: dtc makes more than 2 MiB of it, the largest device tree the arm64 kernel takes")
    if p.wait() != 0:
        if messages.out_of_memory:
            raise proc.Fatal(f"{board}: dtc ran out of memory, at its limit of {DTC_MEMORY >> 20} MiB")
        raise proc.Fatal(f"{board}: dtc cannot compile it (its messages above)")
    if len(blob) < 8 or blob[:4] != b"\xd0\x0d\xfe\xed" or int.from_bytes(blob[4:8], "big") != len(blob):
        raise proc.Fatal(f"{board}: dtc ended well, but wrote {len(blob)} bytes that are not a whole blob")
    return blob


class _Messages:
    """dtc's messages, shown a line at a time. dtc names the board
    "<stdin>" and its blob "<stdout>"; a line that starts with either, or
    with a file that the board includes, names that file as the user
    would instead."""

    def __init__(self, names: dict[bytes, str]) -> None:
        self.names = {k + b":": os.fsencode(v) + b":" for k, v in names.items()}
        self.partial = b""
        self.out_of_memory = False

    def extend(self, data: bytes) -> None:
        *lines, self.partial = (self.partial + data).split(b"\n")
        for line in lines:
            self._show(line + b"\n")
        if len(self.partial) > files.PIECE:
            self.flush()

    def flush(self) -> None:
        if self.partial:
            self._show(self.partial)
            self.partial = b""

    def _show(self, line: bytes) -> None:
        # dtc's own words when xmalloc or xrealloc fails.
        self.out_of_memory |= line.startswith(b"FATAL ERROR: ") and b"alloc() failed" in line
        name = next((k for k in self.names if line.startswith(k)), None)
        files.write_all(2, self.names[name] + line[len(name):] if name else line)


def board_blob(board: str, source: bytes) -> bytes:
    """Returns the blob of BOARD, whose file holds SOURCE: the file itself
    for a .dtb, dtc's output for a .dts."""
    return source if board.endswith(".dtb") else _dtc(board, source)


def checked_tree(board: str, source: bytes, dtb: str, dtb_to_sysfs: str, base: str | None = None
                 ) -> tuple[bytes, tree.Fdt]:
    """Writes the blob of BOARD, whose file holds SOURCE, to the file DTB,
    and checks that file with DTB_TO_SYSFS. Only then does libfdt read the
    blob. With BASE, the check is the layout itself: dtb-to-sysfs lays the
    tree out in BASE, as run-on-device stages it, after every check and
    only then. Returns the blob and its tree."""
    blob = board_blob(board, source)
    files.write_file(dtb, blob)
    if base is None:
        check_blob(dtb, board, dtb_to_sysfs)
    else:
        host_tool([dtb_to_sysfs, dtb, base, board],
                  lambda how: f"{board}: {dtb_to_sysfs} cannot lay it out (it ended with {how})")
    try:
        return blob, tree.load(blob)
    except tree.Invalid:
        raise proc.Fatal(f"{board}: not a valid device tree blob") from None


class Board(typing.NamedTuple):
    blob: bytes
    fdt: tree.Fdt
    image: bytes


def check_board(board: str, image: str, dtb: str, dtb_to_sysfs: typing.Callable[[], str],
                base: str | None = None) -> Board:
    """Makes the checks in order, and returns the board's blob, its tree and
    the image. The blob is written to DTB, and with BASE, laid out there
    (checked_tree). DTB_TO_SYSFS is a function that returns the checker's
    path, and builds the checker first if needed. It is called only when a
    board gets that far."""
    source = read_board(board)
    data = read_image(image)
    blob, fdt = checked_tree(board, source, dtb, dtb_to_sysfs(), base)
    if tree.efuse_node(fdt) is None:
        raise proc.Fatal(f"{board}: no efuse node under the root")
    return Board(blob, fdt, data)
