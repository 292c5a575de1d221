"""What the programs tests share: reading a program's output until a text
shows, and finding the processes a run left behind."""
import os
import select
import time


def read_until(fd, out, text, limit):
    """Reads from `fd` onto `out` until `text` shows in it, the output ends or
    `limit` seconds pass; returns what was read in all."""
    deadline = time.monotonic() + limit
    while text not in out.decode(errors="replace") and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # a pseudo-terminal whose other side is closed
                break
            if not data:
                break
            out += data
    return out


def left_running(folder):
    """Processes whose command line names `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if folder.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found
