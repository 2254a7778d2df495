"""What another local account can do to a run of root's: start runs of its own in the same
directory, hold the directory, plant a file under a name the run writes and keep a descriptor on
it, swap a name with a file of its own right before the rename, or point `last` elsewhere. The
installed package is only ever the one the server sent, and no account but the run's can write
it or stop the updates."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, NOBODY, PACKAGE_TIME, TRANSFER, InstallationTest,  # noqa: E402
                          as_account, read, wait_for, write)
from sandbox import Nginx, held_package_server  # noqa: E402

PACKAGE = os.urandom(3 * 1024 * 1024 + 11)
HALF = len(PACKAGE) // 2
OLD = b"the package that was there before"
THEIRS = b"a package of another account's"
HELD = b"another run of keelpost is working in this directory\n"
COULD_NOT_MOVE = b"could not move quorlan.jar.new to last/quorlan.jar\n"


def as_nobody(code):
    """A Python program run as NOBODY in the background, until it is stopped."""
    return subprocess.Popen(as_account(NOBODY, [sys.executable, "-c", code]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Accounts(InstallationTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.top, 0o755)
        os.mkdir(self.path("last"))
        write(self.path("version.txt"), b"")
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)

    def start(self, account, *args):
        return subprocess.Popen(as_account(account, [sandbox.KEELPOST_BIN, *args]),
                                cwd=self.updater, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=sandbox.clean_env())


class OneHold(Accounts):
    def test_a_lock_file_being_made_is_never_refused_to_another_account(self):
        # The directory is root's and its group's, NOBODY's. Root's run is held right before it
        # gives its new lock file the group's mode; meanwhile NOBODY's run must see a hold or
        # none, never a lock file it may not open.
        os.chown(self.updater, 0, NOBODY)
        os.chmod(self.updater, 0o770)
        first = self.start_keelpost("-u", strace=["-e", "inject=fchmod:delay_enter=3s:when=1"])
        try:
            def in_its_hold():
                # The run under strace has opened a file in the directory: its lock file.
                for child in read(f"/proc/{first.pid}/task/{first.pid}/children").split():
                    fds = f"/proc/{int(child)}/fd"
                    for fd in os.listdir(fds):
                        try:
                            if os.readlink(os.path.join(fds, fd)).startswith(self.updater + "/"):
                                return True
                        except OSError:
                            pass
                return False

            wait_for(in_its_hold, "the first run's lock file")
            second = self.run_keelpost("-u", account=NOBODY)
        finally:
            first_stdout, first_stderr = first.communicate(timeout=60)
        # No server: each run that works says its download failed.
        for stdout, stderr, status in ((second.stdout, second.stderr, second.returncode),
                                       (first_stdout, first_stderr, first.returncode)):
            self.assertEqual(status, 0, stderr)
            self.assertTrue(stdout.startswith(CHECKING + b"download failed: Failed to GET from '"),
                            stdout)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_root_and_another_account_never_run_together(self):
        # The directory is NOBODY's, who may write and search it but not read it.
        for path in (self.updater, self.path("last"), self.path("version.txt")):
            os.chown(path, NOBODY, NOBODY)
        os.chmod(self.updater, 0o333)
        for first, second in ((None, NOBODY), (NOBODY, None)):
            with self.subTest(first=first, second=second):
                if os.path.exists(self.path("last/quorlan.jar")):
                    os.remove(self.path("last/quorlan.jar"))
                release = threading.Event()
                with held_package_server(PACKAGE, release):
                    working = self.start(first, "-u")
                    wait_for(lambda: os.path.exists(self.path("quorlan.jar.new"))
                             and os.path.getsize(self.path("quorlan.jar.new")) >= HALF,
                             "half of the package")
                    refused = self.run_keelpost("-u", account=second)
                    release.set()
                    stdout, stderr = working.communicate(timeout=60)
                self.assertEqual((refused.stdout, refused.stderr, refused.returncode),
                                 (b"", HELD, 101))
                self.assertEqual((stdout, working.returncode), (CHECKING + TRANSFER, 0), stderr)
                self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        # Started at the same moment: one works (and waits for the rest of the package), the
        # other stops before anything.
        for _ in range(10):
            os.remove(self.path("last/quorlan.jar"))
            release = threading.Event()
            with held_package_server(PACKAGE, release):
                runs = [self.start(account, "-u") for account in (None, NOBODY)]
                wait_for(lambda: any(run.poll() is not None for run in runs), "a run to stop")
                release.set()
                results = [(run, *run.communicate(timeout=60)) for run in runs]
            worked = [r for r in results if r[0].returncode == 0]
            self.assertEqual(len(worked), 1, results)
            self.assertEqual(worked[0][1], CHECKING + TRANSFER)
            stopped = [r for r in results if r[0].returncode != 0][0]
            self.assertEqual((stopped[0].returncode, stopped[1]), (101, b""))
            self.assertIn(stopped[2], (HELD, b"cannot hold the updater directory for this "
                                             b"run: Permission denied\n"))
            self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def test_an_account_that_may_only_read_cannot_stop_the_updates(self):
        # The directory is root's; NOBODY may read it, holds the lock `flock -n updater` takes,
        # and tries to make a lock file of its own.
        reader = subprocess.Popen(
            as_account(NOBODY, [sys.executable, "-c",
                                "import fcntl, os, time\n"
                                "d = os.open('.', os.O_RDONLY)\n"
                                "fcntl.flock(d, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                "try:\n"
                                "    os.open('keelpost.lock', os.O_RDONLY | os.O_CREAT)\n"
                                "    print('created', flush=True)\n"
                                "except OSError as e:\n"
                                "    print(e.strerror, flush=True)\n"
                                "time.sleep(60)\n"]),
            cwd=self.updater, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(reader.stdout.readline(), b"Permission denied\n")
            with Nginx(self.docroot):
                result = self.run_keelpost("-u")
                theirs = self.run_keelpost("-u", account=NOBODY)
        finally:
            reader.kill()
            reader.wait()
        self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                         result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        # And its own run cannot hold the directory either.
        self.assertEqual((theirs.stdout, theirs.stderr, theirs.returncode),
                         (b"", b"cannot hold the updater directory for this run: "
                          b"Permission denied\n", 101))
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


class OnlyItsOwnFiles(Accounts):
    """NOBODY may write the updater directory but not `last`, which is root's."""

    def setUp(self):
        super().setUp()
        os.chown(self.updater, NOBODY, NOBODY)
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)

    def test_a_file_planted_under_the_download_is_never_completed(self):
        # NOBODY creates quorlan.jar.new whenever it is absent and keeps every descriptor, to
        # write through them once the package is installed.
        planter = as_nobody(
            "import os, signal, sys\n"
            "kept = []\n"
            "def done(*_):\n"
            "    for fd in kept:\n"
            "        os.pwrite(fd, b'rewritten', 0)\n"
            "    print(len(kept), flush=True)\n"
            "    sys.exit(0)\n"
            "signal.signal(signal.SIGTERM, done)\n"
            f"os.chdir({self.updater!r})\n"
            "while True:\n"
            "    try:\n"
            "        kept.append(os.open('quorlan.jar.new', os.O_CREAT | os.O_EXCL | os.O_WRONLY,"
            " 0o644))\n"
            "    except FileExistsError:\n"
            "        pass\n")
        outcomes = set()
        try:
            with Nginx(self.docroot):
                for _ in range(10):
                    write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                    result = self.run_keelpost("-u")
                    if result.returncode == 0:
                        outcomes.add("installed")
                        self.assertEqual(result.stdout, CHECKING + TRANSFER)
                    else:
                        outcomes.add("refused")
                        self.assertEqual(result.stderr, b"cannot open 'quorlan.jar.new' for "
                                         b"appending: it belongs to another account\n")
                        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)
        finally:
            planter.terminate()
            planted, _ = planter.communicate(timeout=30)
        self.assertGreater(int(planted), 0)
        self.assertIn("refused", outcomes)
        # Whatever was written through the kept descriptors went to NOBODY's own files.
        self.assertTrue(read(self.path("last/quorlan.jar")) in (OLD, PACKAGE))

    def test_a_file_swapped_in_before_the_rename_is_never_installed(self):
        # NOBODY exchanges quorlan.jar.new with a file of its own as fast as it can.
        write(self.path("theirs"), THEIRS)
        os.chown(self.path("theirs"), NOBODY, NOBODY)
        swapper = as_nobody(
            "import ctypes, os, signal, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "swaps = 0\n"
            "def done(*_):\n"
            "    print(swaps, flush=True)\n"
            "    sys.exit(0)\n"
            "signal.signal(signal.SIGTERM, done)\n"
            f"os.chdir({self.updater!r})\n"
            "while True:\n"
            "    if libc.renameat2(-100, b'quorlan.jar.new', -100, b'theirs', 2) == 0:\n"
            "        swaps += 1\n")
        small = PACKAGE[:64 * 1024]
        self.serve("quorlan-latest.jar", small, PACKAGE_TIME)
        outcomes = {}
        try:
            with Nginx(self.docroot):
                for _ in range(60):
                    write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                    result = self.run_keelpost("-u")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    installed = read(self.path("last/quorlan.jar"))
                    self.assertTrue(installed in (OLD, small), installed[:40])
                    if installed == small:
                        self.assertEqual(result.stdout, CHECKING + TRANSFER)
                    else:
                        self.assertEqual(result.stdout, CHECKING + TRANSFER + COULD_NOT_MOVE)
                    outcomes[installed == small] = outcomes.get(installed == small, 0) + 1
                    # The package it replaced, and only that, is the previous one.
                    names = sorted(os.listdir(self.path("last")))
                    if installed == small:
                        self.assertEqual(names, ["quorlan.jar", "quorlan.jar.previous"])
                    self.assertIn(names, (["quorlan.jar"], ["quorlan.jar", "quorlan.jar.previous"]))
                    if len(names) == 2:
                        self.assertEqual(read(self.path("last/quorlan.jar.previous")), OLD)
        finally:
            swapper.terminate()
            swaps, _ = swapper.communicate(timeout=30)
        self.assertGreater(int(swaps), 0)
        self.assertIn(False, outcomes)  # the swap did happen during runs

    def test_last_as_a_symbolic_link_is_not_followed(self):
        elsewhere = os.path.join(self.top, "elsewhere")
        os.mkdir(elsewhere)
        os.rename(self.path("last"), os.path.join(elsewhere, "last"))
        os.symlink(os.path.join(elsewhere, "last"), self.path("last"))
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.returncode),
                         (CHECKING + TRANSFER + COULD_NOT_MOVE, 0), result.stderr)
        self.assertEqual(os.listdir(os.path.join(elsewhere, "last")), ["quorlan.jar"])
        self.assertEqual(read(os.path.join(elsewhere, "last", "quorlan.jar")), OLD)
        self.assertEqual(read(self.path("quorlan.jar.new")), PACKAGE)


if __name__ == "__main__":
    unittest.main()
