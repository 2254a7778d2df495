"""Runs a program with standard error, and standard output unless piped, on a new
pseudo-terminal of a given size, and collects what the terminal received."""

import fcntl
import os
import pty
import struct
import subprocess
import termios
from collections import namedtuple

Ran = namedtuple("Ran", "received piped status")


def plain_env(base=None, **extra):
    """`base` (this process's environment by default) without the variables that force colour on
    or off, plus `extra`: whether a run is coloured is then the test's choice alone."""
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if not k.startswith(("CLICOLOR", "NO_COLOR"))}
    env.update(extra)
    return env


def run_on_pty(args, cwd=None, env=None, stdout_on_pty=True, stderr_on_pty=True,
               columns=80, rows=24, timeout=120, started=None):
    """Returns Ran(received: the terminal's bytes, piped: the bytes of the piped stream, status).
    With both streams on the pty, `piped` is empty. `started(proc)`, when given, is called once
    the program runs, before its output is read."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=slave if stdout_on_pty else subprocess.PIPE,
                            stderr=slave if stderr_on_pty else subprocess.PIPE)
    os.close(slave)
    if started is not None:
        started(proc)
    received = bytearray()
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every holder of the pty's other end has gone
            break
        if not data:
            break
        received += data
    os.close(master)
    pipe = proc.stdout or proc.stderr
    piped = pipe.read() if pipe else b""
    if pipe:
        pipe.close()
    return Ran(bytes(received), piped, proc.wait(timeout=timeout))
