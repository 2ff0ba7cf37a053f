#!/usr/bin/env python3
"""Ctrl-C as a terminal sends it.

    ctrl_c.py LOG READY -- COMMAND...

Runs COMMAND on a pseudo-terminal of its own (a new session, whose foreground process group
the command's is), copies what it writes to LOG, and a second after a line holds READY types
Ctrl-C, as a person would once the command says it serves:
the terminal sends SIGINT to the foreground process group, as it does to `make serve` in a
shell. Prints the command's exit status ("status N", or "signal N"), and "timeout" when it has
not ended 60 s after the Ctrl-C (or started within 120 s; then it is killed).
"""
import os
import pty
import select
import signal
import sys
import time

log_path, ready = sys.argv[1], sys.argv[2].encode()
command = sys.argv[sys.argv.index("--") + 1:]

pid, master = pty.fork()
if pid == 0:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.execvp(command[0], command)

seen = b""
ready_at = None
sent_at = None
status = None
deadline = time.monotonic() + 120
with open(log_path, "wb") as log:
    while status is None:
        if ready_at is None and ready in seen:
            ready_at = time.monotonic()
        if sent_at is None and ready_at is not None and time.monotonic() > ready_at + 1:
            os.write(master, b"\x03")
            sent_at = time.monotonic()
            deadline = sent_at + 60
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("timeout")
            sys.exit(0)
        readable, _, _ = select.select([master], [], [], 0.2)
        data = b""
        if readable:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every writer of the terminal has gone
                data = b""
            log.write(data)
            log.flush()
            seen = (seen + data)[-65536:]
        if not data:
            done, wait_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = wait_status
if os.WIFEXITED(status):
    print("status %d" % os.WEXITSTATUS(status))
else:
    print("signal %d" % os.WTERMSIG(status))
