#!/usr/bin/python3 -I
# SPDX-License-Identifier: MIT
# Measures the kernel view's streams: how fast bytes move through
# tools/run-board --kernel in each direction, how fast the board's terminal
# shows them, and how long the board takes to give a shell its prompt. Each
# run measures one kernel, the one EFUSE_GET_KERNEL names, as the tool
# reads it. Prints "key=value" lines.
#
#   bench/board.py [--runs N] [--pipe-bytes N] [--terminal-bytes N] TOP
#
# Each figure is the median of N runs. A stream is timed inside one run,
# from a marker that the command prints on the other stream to the last
# byte, so the boot is not part of the time. The bytes into the board are
# sent only after the command says it reads them. A command that writes
# bytes out first copies them to a file in the guest's memory, so that
# only the stream is timed. Every run counts the bytes that arrived;
# "KIND_lost=N" says that N bytes of a stream never arrived.
import fcntl
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import termios
import time

BOARD = "examples/sample.dts"
IMAGE = "examples/sample.img"
SECONDS = 600


def argv(top, command):
    """The kernel view's command line for COMMAND on the sample board."""
    return [os.path.join(top, "tools/run-board"), "--kernel", os.path.join(top, BOARD), os.path.join(top, IMAGE),
            command]


def tool(top, command, **kw):
    return subprocess.Popen(argv(top, command), **kw)


def wait_for(fd, want, got=b"", deadline=None):
    """Reads FD until GOT holds WANT. Returns GOT and the time when WANT
    arrived."""
    deadline = deadline or time.monotonic() + SECONDS
    looked = 0  # WANT does not start in GOT before this offset
    while want not in got[looked:]:
        looked = max(0, len(got) - len(want))
        if not select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
            raise SystemExit(f"board.py: never saw {want!r}")
        try:
            chunk = os.read(fd, 1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            raise SystemExit(f"board.py: ended before {want!r}: {got[-300:]!r}")
        got += chunk
    return got, time.monotonic()


def into_board(top, size):
    """Returns the MB/s of standard input into the command. The time runs
    from the first byte sent, after the command has said that it reads, to
    dd's count of the blocks it read, in whole megabytes. dd counts,
    because busybox's wc would be slower than the stream."""
    p = tool(top, "echo start >&2; dd of=/dev/null bs=1000000 iflag=fullblock", stdin=subprocess.PIPE,
             stderr=subprocess.PIPE)
    err, _ = wait_for(p.stderr.fileno(), b"start\n")
    start = time.monotonic()
    block = bytes(1 << 20)
    left = size
    while left:
        left -= os.write(p.stdin.fileno(), block[:min(left, len(block))])
    p.stdin.close()
    err, end = wait_for(p.stderr.fileno(), f"{size // 1000000}+0 records in\n".encode(), err)
    p.stderr.close()
    if p.wait() != 0:
        raise SystemExit("board.py: the stdin run failed")
    return size / (end - start) / 1e6


def out_of_board(top, size, stream):
    """Returns the MB/s of STREAM (1 or 2) out of the command, and the bytes
    lost. The time runs from the marker on the other stream to the last
    byte."""
    other = 3 - stream
    command = f"head -c {size} /dev/zero >/tmp/f; echo start >&{other}; cat /tmp/f >&{stream}"
    p = tool(top, command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fds = {1: p.stdout.fileno(), 2: p.stderr.fileno()}
    wait_for(fds[other], b"start\n")
    start = time.monotonic()
    got = 0
    while True:
        chunk = os.read(fds[stream], 1 << 20)
        if not chunk:
            break
        got += len(chunk)
        end = time.monotonic()
    p.stdout.close()
    p.stderr.close()
    # More bytes than the command wrote is a fault too: it would hide a loss.
    if p.wait() != 0 or not got or got > size:
        raise SystemExit(f"board.py: stream {stream}: {got} of {size} bytes, status {p.returncode}")
    return got / (end - start) / 1e6, size - got


def on_terminal(top, command):
    """Starts the tool on a pty of its own, 40 rows of 120 columns. Returns
    (pid, master)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execv(argv(top, command)[0], argv(top, command))
        finally:
            os._exit(127)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    return pid, master


def finish(pid, master, screen):
    """Reads the pty to its end, then waits for the tool. Its status must
    be 0."""
    while True:
        try:
            chunk = os.read(master, 1 << 20)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        raise SystemExit(f"board.py: a terminal run ended with {status}: {screen[-300:]!r}")


def terminal(top, size):
    """Returns the KB/s of text shown on the terminal. The board cats a
    file of SIZE bytes of 80-column lines, and the time runs from the line
    before the file to the line after it."""
    line = "0123456789" * 7 + "abcdefghi\n"
    command = (f"yes {line[:-1]} | head -c {size} >/tmp/f; echo START; cat /tmp/f; echo END")
    pid, master = on_terminal(top, command)
    screen, start = wait_for(master, b"START\r\n")
    screen, end = wait_for(master, b"END\r\n", screen)
    finish(pid, master, screen)
    return size / (end - start) / 1e3


def prompt(top):
    """Returns the seconds from the start of 'sh -i' to the board's
    prompt."""
    start = time.monotonic()
    pid, master = on_terminal(top, "sh -i")
    screen, shown = wait_for(master, b"# ")
    os.write(master, b"exit\r")
    finish(pid, master, screen)
    return shown - start


def main():
    args = sys.argv[1:]
    runs, pipe_bytes, terminal_bytes = 3, 100_000_000, 1_000_000
    while len(args) > 1:
        if args[0] == "--runs":
            runs = int(args[1])
        elif args[0] == "--pipe-bytes":
            pipe_bytes = int(args[1])
        elif args[0] == "--terminal-bytes":
            terminal_bytes = int(args[1])
        else:
            break
        args = args[2:]
    if len(args) != 1 or pipe_bytes % 1000000:
        raise SystemExit("usage: board.py [--runs N] [--pipe-bytes N] [--terminal-bytes N] TOP (N whole megabytes)")
    top = args[0]
    cases = [("stdin_mbps", lambda: into_board(top, pipe_bytes)),
             ("stdout_mbps", lambda: out_of_board(top, pipe_bytes, 1)),
             ("stderr_mbps", lambda: out_of_board(top, pipe_bytes, 2)),
             ("terminal_kbps", lambda: terminal(top, terminal_bytes)),
             ("prompt_s", lambda: prompt(top))]
    print(f"pipe_bytes={pipe_bytes}\nterminal_bytes={terminal_bytes}\nruns={runs}")
    for key, measure in cases:
        values, lost = [], 0
        for _ in range(runs):
            value = measure()
            if isinstance(value, tuple):
                value, missing = value
                lost = max(lost, missing)
            values.append(value)
        print(f"{key}={statistics.median(values):.3f}", flush=True)
        if lost:
            print(f"{key.split('_')[0]}_lost={lost}", flush=True)


main()
