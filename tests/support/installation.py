"""What the process-level tests share about an installation: its files and the program's lines."""

import calendar
import os
import time

# The update server's packages are dated here; local copies are made older or newer than this.
PACKAGE_TIME = calendar.timegm((2024, 1, 1, 12, 0, 0))
CHECKING = b"running update...\nnew appserver version detected\n"
REFUSAL = b"can be run only in 'updater' directory of application server\n"


def help_text(name=b"keelpost"):
    """The help, with the name the program was invoked by in its usage line."""
    return (b"Orvane Appserver update tool\n"
            b"\n"
            b"Usage: " + name + b" [OPTIONS]\n"
            b"\n"
            b"Options:\n"
            b"  -u, --update...  Update appserver\n"
            b"  -h, --help       Print help\n"
            b"  -V, --version    Print version\n")


def transfer_lines(fresh=True):
    """The step lines a transfer prints, for an absent (fresh) or a present target."""
    return (b"Seeking in file.\n" + (b"Fresh file..\n" if fresh else b"File exists. Resuming.\n")
            + b"Commencing transfer\n")


TRANSFER = transfer_lines()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content, mtime=None):
    """Writes a file, making its directories, and sets its last-write time when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def wait_for(condition, what, timeout=60):
    """Polls `condition` until it holds; fails the test naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)
