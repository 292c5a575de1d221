#!/usr/bin/env python3
"""Ctrl+C during ./scripts/demo, at several moments of its walk: the demo says
it was interrupted and ends with status 130, as a shell does, leaving no
program it started running and no demo folder behind, and nothing of it
prints a traceback. The moments are found by the commands the demo prints,
as a person types them.

    demo_interrupt.py <source folder> <build folder>

The demo runs the programs of the build folder as they are (QV_DEMO_BUILD_DIR).
Ctrl+C is SIGINT to the demo's whole process group, as a terminal sends it."""
import os
import re
import signal
import subprocess
import sys

from programs_support import left_running, read_until

# The moment is the first output line holding the text.
MOMENTS = [
    ("the provider starting", "Demo folder: "),
    ("the daemon just ready", "Daemon running"),
    ("the sign-in on its terminal", "$ qorvane_client account login"),
    ("the sign-in with its password typed", "Logging in as:"),
    ("a command of the walk", "$ qorvane_client servers"),
]


def run(source, build, name, text):
    env = dict(os.environ, QV_DEMO_BUILD_DIR=build)
    env.pop("QV_DEMO_KEEP", None)
    proc = subprocess.Popen([os.path.join(source, "scripts", "demo")], cwd=source, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    out = read_until(proc.stdout.fileno(), b"", text, 120)
    if text not in out.decode(errors="replace"):
        proc.kill()
        return [f"{name}: the demo never printed {text!r}:\n{out.decode(errors='replace')}"]
    os.killpg(proc.pid, signal.SIGINT)
    try:
        rest, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        rest, _ = proc.communicate()
    text_out = (out + rest).decode(errors="replace")
    faults = []
    if proc.returncode != 130:
        faults.append(f"status {proc.returncode}, not 130")
    if "demo: interrupted" not in text_out:
        faults.append('no "demo: interrupted"')
    if "Traceback" in text_out:
        faults.append("a traceback")
    folder = re.search(r"Demo folder: (\S+)", text_out)
    if folder:
        # What the demo started is stopped before it exits: nothing to wait for.
        if os.path.exists(folder.group(1)):
            faults.append(f"{folder.group(1)} is left")
        if pids := left_running(folder.group(1)):
            faults.append(f"processes left running: {pids}")
            for pid in pids:
                os.kill(int(pid), signal.SIGKILL)
    return [f"{name}: " + "; ".join(faults) + f"\n--- output:\n{text_out}"] if faults else []


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = []
    for name, text in MOMENTS:
        failures += run(source, build, name, text)
    for f in failures:
        print(f)
    print(f"{len(MOMENTS) - len(failures)} of {len(MOMENTS)} interrupts ended the demo as a shell ends")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
