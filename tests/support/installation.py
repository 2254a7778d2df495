"""What the process-level tests share about an installation: its files, the program's lines, and
a test case that gives each test an installation of its own."""

import calendar
import contextlib
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import sandbox

# The update server's packages are dated here; local copies are made older or newer than this.
PACKAGE_TIME = calendar.timegm((2024, 1, 1, 12, 0, 0))
CHECKING = b"running update...\nnew appserver version detected\n"
# Another local account, for what someone with fewer rights than the run can do.
NOBODY = 65534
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


def as_account(account, command):
    """`command` run as the user and group id `account` (None: as it is)."""
    if account is None:
        return command
    return ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups", *command]


def traced(command, options, env=None):
    """`command` run under strace with `options` (a fault to inject, say), the trace itself
    discarded, and the environment for it (env defaults to clean_env()): LeakSanitizer cannot
    work under ptrace, so in the sanitizer build such a run goes without it (AddressSanitizer
    itself stays on)."""
    env = dict(sandbox.clean_env() if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return ["strace", "-qq", "-f", "-o", "/dev/null", *options, *command], env


@contextlib.contextmanager
def umask(mask):
    """This process's umask is `mask` meanwhile, and so that of every program it starts."""
    previous = os.umask(mask)
    try:
        yield
    finally:
        os.umask(previous)


def modes(paths):
    """Each path with its permission bits."""
    return {path: stat.S_IMODE(os.stat(path).st_mode) for path in paths}


def wait_for(condition, what, timeout=60):
    """Polls `condition` until it holds; fails the test naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)


class InstallationTest(unittest.TestCase):
    """A test with a fresh directory tree of its own, removed afterwards with whatever was mounted
    in it: `self.updater`, the program's working directory (UPDATER below `self.top`, made empty),
    and `self.docroot`, the update server's document root (made empty)."""

    UPDATER = "updater"

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix=f"keelpost-{type(self).__name__.lower()}-")
        self.updater = os.path.join(self.top, *self.UPDATER.split("/"))
        os.makedirs(self.updater)
        self.docroot = os.path.join(self.top, "www")
        os.makedirs(self.docroot)
        self.mounts = []

    def tearDown(self):
        self.unmount_all()
        shutil.rmtree(self.top, ignore_errors=True)

    def path(self, name):
        """A file of the installation, by its name relative to the updater directory."""
        return os.path.join(self.updater, name)

    def serve(self, name, content, mtime=None):
        """Puts a file on the update server."""
        write(os.path.join(self.docroot, name), content, mtime)

    def mount(self, *args):
        """`mount` with these arguments, undone at the end of the test."""
        subprocess.run(["mount", *args], check=True, capture_output=True)
        self.mounts.append(args[-1])

    def unmount_all(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], capture_output=True)
        self.mounts.clear()

    def run_keelpost(self, *args, env=None, timeout=120, account=None, strace=None):
        """Runs the program to its end in the updater directory; env defaults to clean_env().
        `account`: the user and group id to run it as, with no other groups. `strace`: options
        of strace to run it under (see traced)."""
        command = as_account(account, [sandbox.KEELPOST_BIN, *args])
        if strace is not None:
            command, env = traced(command, strace, env)
        return sandbox.run(command, cwd=self.updater, env=env, timeout=timeout)

    def start_keelpost(self, *args, strace=None, **popen):
        """Starts the program in the updater directory, its output piped unless told otherwise;
        `strace` as for run_keelpost."""
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        command = [sandbox.KEELPOST_BIN, *args]
        if strace is not None:
            command, popen["env"] = traced(command, strace, popen.get("env"))
        popen.setdefault("env", sandbox.clean_env())
        return subprocess.Popen(command, cwd=self.updater, **popen)
