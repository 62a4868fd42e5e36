#!/usr/bin/env python3
"""check-terminal-unlock.py APFS_LS IMAGE PASSWORD HINT

apfs-ls on a terminal of its own (a pseudo-terminal) with an encrypted volume: it must show the
volume's hint, take the password with echo off (the typed text never comes back), say "wrong
password" and ask again after a wrong one, and list the volume once the right one is typed.
"""
import os
import pty
import select
import sys
import time


def read_until(fd, wanted, seconds=120):
    seen = b""
    end = time.time() + seconds
    while wanted not in seen and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def main():
    tool, image, password, hint = sys.argv[1:5]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(tool, [tool, image])
    failures = []
    first = read_until(fd, b"Password: ")
    if ("Hint: " + hint).encode() not in first:
        failures.append("no hint in the prompt: %r" % first)
    wrong = b"not-" + password.encode()
    os.write(fd, wrong + b"\n")
    second = read_until(fd, b"Password: ")
    if b"wrong password" not in second:
        failures.append("no 'wrong password' after a wrong one: %r" % second)
    os.write(fd, password.encode() + b"\n")
    rest = read_until(fd, b"hello.txt")
    rest += read_until(fd, b"\x00", seconds=30)  # to its end
    _, status = os.waitpid(pid, 0)
    if os.WEXITSTATUS(status) != 0 or b" hello.txt xattrs=" not in rest:
        failures.append("no listing after the right password (exit %d): %r" % (os.WEXITSTATUS(status), rest[-400:]))
    for text in (first, second, rest):
        if password.encode() in text or wrong in text:
            failures.append("a typed password came back on the terminal")
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
