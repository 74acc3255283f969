#!/usr/bin/env python3
"""Records what real programs write to a pseudo-terminal, as fixtures for the screen tests.

Each session runs in a fresh pseudo-terminal of 80 x 24 with TERM=xterm-256color; keys are
typed after pauses, and the recording stops while the program still shows its screen.
Usage: scripts/capture-vt-fixtures.py core/tests/data/vt
"""
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

ROWS, COLS = 24, 80

SESSIONS = {
    "ls_color.bin": (["ls", "--color=auto", "-l", "/usr/share/common-licenses", "/etc/ssl", "/usr/bin/tmux"], []),
    "top_batch.bin": (["top", "-b", "-n1", "-w", "120"], []),
    "less.bin": (["less", "/usr/share/common-licenses/GPL-3"], [b" ", b"/free\r", b"n"]),
    "vim.bin": (
        ["vim", "-u", "DEFAULTS", "-i", "NONE", "-n", "/usr/share/common-licenses/Apache-2.0"],
        [b":set cursorline\r", b"\x04", b"\x04", b"Go\xe4\xb8\xad\xe6\x96\x87 text \xf0\x9f\x98\x80 end\x1b", b":split\r", b"\x15"],
    ),
}


def record(argv, keys):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.environ["LANG"] = "C.UTF-8"
        os.environ["LC_ALL"] = "C.UTF-8"
        os.execvp(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    out = bytearray()

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                out.extend(data)
        return True

    drain(1.0)
    for k in keys:
        os.write(fd, k)
        drain(0.6)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    return bytes(out)


def main():
    target = sys.argv[1]
    for name, (argv, keys) in SESSIONS.items():
        data = record(argv, keys)
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()
