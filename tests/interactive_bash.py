#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Types keys into a real interactive bash and reads back what readline did.

usage: interactive_bash.py [--source FILE]... KEYS

Starts `bash -i` on a terminal of its own (tests/on-terminal drives it),
with an rc file that sources each FILE (bash-completion, a completion
script). It waits for the first prompt, types KEYS as a person would, and
then a key bound to print the line readline holds. It prints that line as
"line: LINE", then each choice readline listed (after a second Tab, say)
as "shown: CHOICE", one a line. When bash does not get that far within a
minute, it fails with status 1 and what the terminal showed: a hang is a
failure, not a wait.
"""

import os
import subprocess
import sys
import tempfile

PROMPT = b"<prompt> "
LINE_KEY = b"\x18\x10"  # C-x C-p
LINE_START, LINE_END = b"<line>", b"</line>"
END_KEYS = b"\x05\x15exit\r"  # C-e C-u: the line readline still holds goes

RC = r"""
PS1='<prompt> '
bind 'set bell-style none'
bind 'set completion-display-width 0'
bind 'set page-completions off'
_print_line() { printf '\n<line>%s</line>\n' "$READLINE_LINE"; }
bind -x '"\C-x\C-p": _print_line'
"""


def escaped(data):
    """DATA as on-terminal's steps spell bytes: every byte as \\xNN."""
    return "".join(f"\\x{b:02x}" for b in data)


def main():
    args = [os.fsencode(a) for a in sys.argv[1:]]
    sources = []
    while len(args) > 2 and args[0] == b"--source":
        sources.append(args[1])
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__.split("\n\n")[1])
    keys = args[0]

    on_terminal = os.path.join(os.path.dirname(os.path.realpath(__file__)), "on-terminal")
    steps = (f"expect {escaped(PROMPT)}\nsend {escaped(keys + LINE_KEY)}\n"
             f"expect {escaped(LINE_END)}\nsend {escaped(END_KEYS)}\n")
    with tempfile.TemporaryDirectory() as tmp:
        rc, transcript = os.path.join(tmp, "rc"), os.path.join(tmp, "screen")
        with open(rc, "wb") as f:
            f.write(RC.encode())
            for s in sources:
                f.write(b". '" + s.replace(b"'", b"'\\''") + b"'\n")
        # Wide enough that no line wraps.
        env = dict(os.environ, TERM="dumb", ON_TERMINAL_SECONDS="60")
        done = subprocess.run([on_terminal, "--transcript", transcript, "--size", "50", "400",
                               "bash", "--noprofile", "--rcfile", rc, "-i"],
                              input=steps.encode(), stdout=subprocess.PIPE, env=env)
        if done.returncode != 0:
            sys.exit(done.returncode)  # on-terminal has said why, with the terminal
        if not done.stdout.startswith(b"status 0\n"):
            sys.exit("interactive_bash: bash did not end well: " + done.stdout.decode(errors="replace"))
        with open(transcript, "rb") as f:
            seen = f.read()

    seen = seen[seen.index(PROMPT) + len(PROMPT):]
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
