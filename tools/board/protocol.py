# SPDX-License-Identifier: MIT
"""The lines of the kernel view's status port, between board-relay on the
board and the tool on the PC. protocol.def lists each line once, with its
fields; board-relay includes the same file, so the two sides cannot
differ."""

from __future__ import annotations

import dataclasses
import os
import re

PROTOCOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "protocol.def")


@dataclasses.dataclass(frozen=True)
class LineKind:
    sender: str  # "BOARD" or "PC"
    fields: int
    rest: bool  # whether the last field takes the rest of the line


def read_protocol(path: str = PROTOCOL) -> dict[str, LineKind]:
    """Returns the lines that protocol.def lists, by their words."""
    with open(path) as f:
        text = f.read()
    kinds = {}
    for entry in re.findall(r"^FROM_.*", text, re.M):
        m = re.fullmatch(r'FROM_(BOARD|PC)\((\w+), "([^"]*)"\)', entry)
        if not m:
            raise ValueError(f"{path}: not an entry: {entry}")
        names = m[3].split()
        kinds[m[2]] = LineKind(m[1], len(names), bool(names) and names[-1].endswith("..."))
    return kinds


LINES = read_protocol()


def line(word: str, *fields: object) -> bytes:
    """Returns the line WORD with FIELDS that this side sends, with its
    newline."""
    kind = LINES.get(word)
    if kind is None or kind.sender != "PC" or len(fields) != kind.fields:
        raise ValueError(f"protocol.def has no line {word!r} of {len(fields)} fields from the PC")
    return " ".join([word, *map(str, fields)]).encode() + b"\n"


def heard(text: str) -> tuple[str, list[str]] | None:
    """Reads a line from the board. Returns its word and fields, or None
    for a line that protocol.def does not list as the board's with that
    many fields."""
    word = text.split(" ", 1)[0]
    kind = LINES.get(word)
    if kind is None or kind.sender != "BOARD":
        return None
    parts = text.split(" ", kind.fields if kind.rest else -1)
    if len(parts) != kind.fields + 1:
        return None
    return word, parts[1:]


def numbers(fields: list[str]) -> list[int] | None:
    return [int(f) for f in fields] if all(f.isascii() and f.isdigit() for f in fields) else None
