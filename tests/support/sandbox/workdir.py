"""The scratch directory of one test script, and the checked run of a set-up command."""

import atexit
import shutil
import socket
import subprocess
import tempfile
import time

_workdir = None


def workdir():
    """A directory of this script's own, removed when it exits."""
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="keelpost-sandbox-")
        atexit.register(shutil.rmtree, _workdir, True)
    return _workdir


def check(args, **kwargs):
    """Runs a set-up command; raises with its error output when it fails."""
    result = subprocess.run(args, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({result.returncode}): "
                           f"{result.stderr.decode(errors='replace')}")
    return result


def wait_port(port, proc=None, timeout=10.0):
    """Waits until something accepts connections on 127.0.0.1:port (and `proc` still runs)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")
