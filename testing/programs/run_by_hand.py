#!/usr/bin/env python3
"""The README's run by hand against the stand-in provider, as a person does
it: `./scripts/provider` in one terminal, then the daemon and the
command-line client with the commands it prints, each pasted into a shell of
its own: the sign-in on a terminal with the account it names (user name at
the "Email/ID" prompt, password at the hidden "Password" prompt), a connect,
then Ctrl+C in the daemon's terminal and in the provider's. Both end as they
say, and nothing that ran is left running.

    run_by_hand.py <source folder>

The provider's folder is one of the test's own (`--ca-dir`), so that runs
beside each other, or a person's own run, never share one. Skips, printing
"skipped: <reason>", where the printed daemon command needs sudo."""
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from programs_support import left_running, read_until

LIMIT = 120  # seconds for any one thing a person would wait for; a build may come first
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def plain(data):
    return ANSI.sub("", data.decode(errors="replace"))


def read_plain(path):
    with open(path, "rb") as f:
        return plain(f.read())


def printed_commands(text):
    """The daemon's command and the client's, as `./scripts/provider` prints them."""
    daemon = re.search(r"with folders of its own:\n(.*?)\nand in a third", text, re.S)
    clients = re.findall(r"^  (\S.*qorvane_client .*)$", text, re.M)
    account = re.search(r"^Demo account: (\S+), password (\S+)$", text, re.M)
    if not daemon or not account:
        return None
    return daemon.group(1).strip(), clients, account.group(1), account.group(2)


def sign_in(command, user, password):
    """Runs `command` in a shell on a pseudo-terminal and answers its prompts as
    a person does: the user name at "Email/ID", the password at "Password" once
    the terminal's echo is off. Returns (exit status, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("bash", ["bash", "-c", command])
    out = read_until(fd, b"", "Email/ID", LIMIT)
    os.write(fd, user.encode() + b"\n")
    typed = False
    ended = None  # the wait status, once the command has ended before its password prompt
    deadline = time.monotonic() + LIMIT
    while not typed and ended is None and time.monotonic() < deadline:
        out = read_until(fd, out, "Password", 1)
        if "Password" in plain(out) and not termios.tcgetattr(fd)[3] & termios.ECHO:
            os.write(fd, password.encode() + b"\n")
            typed = True
            continue
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ended = status
        elif "Password" in plain(out):
            time.sleep(0.01)  # the prompt is out, the echo not yet off
    out = read_until(fd, out, "\0", LIMIT)  # to the end
    os.close(fd)
    if ended is None:
        _, ended = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(ended), plain(out)


def interrupt(proc, name, faults):
    """Ctrl+C in the terminal of `proc`: SIGINT to its process group. Returns its status."""
    os.killpg(proc.pid, signal.SIGINT)
    try:
        return proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        faults.append(f"{name} did not end within {LIMIT} s of Ctrl+C")
        os.killpg(proc.pid, signal.SIGKILL)
        return proc.wait()


def main():
    source = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="qv-run-by-hand.")
    faults = []
    provider = daemon = None
    try:
        provider_out = os.path.join(folder, "scripts-provider.out")
        with open(provider_out, "wb") as out:
            provider = subprocess.Popen(["./scripts/provider", "--ca-dir", folder], cwd=source,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + 600  # scripts/provider builds what is missing first
        text = ""
        while "Ctrl+C stops the provider" not in text and provider.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
            text = read_plain(provider_out)
        commands = printed_commands(text)
        if commands is None:
            faults.append(f"./scripts/provider printed no daemon command or account:\n{text}")
            return 1
        daemon_command, client_commands, user, password = commands
        if daemon_command.startswith("sudo "):
            print("skipped: the printed daemon command needs sudo (not run as root)")
            return 0
        login = next((c for c in client_commands if c.endswith(" account login")), None)
        connect = next((c for c in client_commands if c.endswith(" connect")), None)
        if not login or not connect:
            faults.append(f"no `account login` and `connect` command printed:\n{text}")
            return 1

        daemon_log = os.path.join(folder, "daemon.log")
        with open(daemon_log, "wb") as log:
            daemon = subprocess.Popen(["bash", "-c", daemon_command], stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + LIMIT
        while "Daemon ready" not in read_plain(daemon_log) and time.monotonic() < deadline:
            if daemon.poll() is not None:
                break
            time.sleep(0.1)
        if "Daemon ready" not in read_plain(daemon_log):
            faults.append("the daemon did not get ready")
            return 1

        status, signed_in = sign_in(login, user, password)
        if status != 0 or "Login successful" not in signed_in:
            faults.append(f"signing in as {user} failed (status {status}):\n{signed_in}")
        connected = subprocess.run(["bash", "-c", connect], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=LIMIT)
        if connected.returncode != 0:
            faults.append(f"`connect` failed (status {connected.returncode}):\n{plain(connected.stdout)}")

        code = interrupt(daemon, "the daemon", faults)
        if code != 0 or "Daemon stopped" not in read_plain(daemon_log):
            faults.append(f"the daemon ended with status {code} after Ctrl+C, or without \"Daemon stopped\"")
        code = interrupt(provider, "./scripts/provider", faults)
        if code != 130 or "provider: stopped" not in read_plain(provider_out):
            faults.append(f"./scripts/provider ended with status {code} after Ctrl+C, or without \"provider: stopped\"")
        if pids := left_running(folder):
            faults.append(f"processes left running: {pids}")
            for pid in pids:
                os.kill(int(pid), signal.SIGKILL)
        if not faults:
            print(f"signed in as {user}, connected, and stopped both with Ctrl+C, as the README says")
        return 1 if faults else 0
    finally:
        for proc in (daemon, provider):
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        for f in faults:
            print(f)
        if faults:
            for name in ("scripts-provider.out", "daemon.log"):
                path = os.path.join(folder, name)
                if os.path.exists(path):
                    print(f"--- {name}:\n{read_plain(path)}")
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
