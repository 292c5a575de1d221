#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and types the password it reads from
standard input at the command's "Password" prompt, once the terminal's echo
is off, so that a script can sign in the way a person at a terminal does.
Everything the command writes is passed on; its exit status is returned.

Ctrl+C ends it as it ends any command a shell runs: by the signal, silently.
Started with SIGINT ignored (as `env --ignore-signal=INT` does), Python sets
up no handler of its own, so that no traceback is printed while it starts;
the signal's default action is then put back before anything else runs."""
import signal

signal.signal(signal.SIGINT, signal.SIG_DFL)

import os
import pty
import select
import sys
import termios


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: answer_password.py COMMAND [ARG]...", file=sys.stderr)
        return 2
    password = sys.stdin.readline().rstrip("\n")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    seen = b""
    typed = False
    while True:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            os.write(sys.stdout.fileno(), data)
            seen += data
        if not typed and b"Password" in seen:
            try:
                echo_on = termios.tcgetattr(fd)[3] & termios.ECHO
            except termios.error:
                break
            if not echo_on:
                os.write(fd, password.encode() + b"\n")
                typed = True
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
