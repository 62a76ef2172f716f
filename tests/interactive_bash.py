#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Types keys into a real interactive bash and reads back what readline did.

usage: interactive_bash.py [--source FILE]... KEYS

Starts `bash -i` on a pseudo-terminal of its own, with an rc file that
sources each FILE (bash-completion, a completion script), waits for the
first prompt, types KEYS as a person would, and then a key bound to print
the line readline holds. Prints that line as "line: LINE", then each
choice readline listed (a second Tab, say) as "shown: CHOICE", one a line.
Status 1, with what the terminal showed, when bash does not get that far
within a minute: a hang is a failure, not a wait.
"""

import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time

PROMPT = b"<prompt> "
LINE_KEY = b"\x18\x10"  # C-x C-p
LINE_START, LINE_END = b"<line>", b"</line>"

RC = r"""
PS1='<prompt> '
bind 'set bell-style none'
bind 'set completion-display-width 0'
bind 'set page-completions off'
_print_line() { printf '\n<line>%s</line>\n' "$READLINE_LINE"; }
bind -x '"\C-x\C-p": _print_line'
"""


def fail(why, seen):
    sys.stderr.write("interactive_bash: %s; the terminal showed:\n%r\n" % (why, seen))
    sys.exit(1)


def read_until(fd, end_mark, seen, deadline):
    """Reads the terminal until `end_mark` has come; returns all read so far."""
    while end_mark not in seen:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            fail("no %r within a minute" % end_mark, seen)
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: bash is gone
            chunk = b""
        if not chunk:
            fail("bash ended before %r" % end_mark, seen)
        seen += chunk
    return seen


def main():
    args = [os.fsencode(a) for a in sys.argv[1:]]
    sources = []
    while len(args) > 2 and args[0] == b"--source":
        sources.append(args[1])
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__.split("\n\n")[1])
    keys = args[0]

    with tempfile.NamedTemporaryFile("wb", suffix=".rc") as rc:
        rc.write(RC.encode())
        for s in sources:
            rc.write(b". '" + s.replace(b"'", b"'\\''") + b"'\n")
        rc.flush()
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "dumb"
            os.execvp("bash", ["bash", "--noprofile", "--rcfile", rc.name, "-i"])
        # Wide enough that no line wraps.
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
        deadline = time.monotonic() + 60
        try:
            read_until(fd, PROMPT, b"", deadline)
            os.write(fd, keys + LINE_KEY)
            seen = read_until(fd, LINE_END, b"", deadline)
        finally:
            os.close(fd)  # bash gets SIGHUP
            os.waitpid(pid, 0)

    head, _, rest = seen.rpartition(LINE_START)
    line = rest[: rest.index(LINE_END)]
    out = [b"line: " + line]
    # What readline listed: whole lines between the echo of the keys and
    # the prompt it draws again after them.
    for shown in head.split(b"\r\n")[1:]:
        if shown and not shown.startswith(PROMPT):
            out.append(b"shown: " + shown)
    sys.stdout.buffer.write(b"\n".join(out) + b"\n")


if __name__ == "__main__":
    main()
