"""What someone who may write the updater directory can plant there, met by a run that may have
more rights than they do: links, hard links and FIFOs under the names the program writes, a
staging file swapped before its rename, a directory the run cannot read, a hold that fails.
Nothing outside the directory changes, no link ends up under a real name, and a run that cannot
hold its directory does not work at all."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, NOBODY, PACKAGE_TIME, TRANSFER, InstallationTest,  # noqa: E402
                          as_account, read, transfer_lines, wait_for, write)
from sandbox import Nginx, held_package_server  # noqa: E402

PACKAGE = os.urandom(3 * 1024 * 1024 + 11)
SYNC = b"@echo off\r\nrem sync\r\n"
OLD = b"the package that was there before"
PRECIOUS = b"a file outside the updater directory\n"
STAGING = ["quorlan.jar.new", "sync.cmd.new", "version.txt.new"]


HALF = len(PACKAGE) // 2
COULD_NOT_MOVE = b"could not move quorlan.jar.new to last/quorlan.jar\n"


def half_written(path):
    wait_for(lambda: os.path.exists(path) and os.path.getsize(path) >= HALF,
             "half of the package in " + os.path.basename(path))


def snapshot(top):
    """Every file under `top` with its content, and every link with its target."""
    found = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                found[path] = read(path)
    return found


class PlantedNames(InstallationTest):
    """An installation with an old package, and files outside it that a planted link points to."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)
        self.serve("version.txt", b"2.4")
        self.serve("sync.cmd", SYNC)
        self.outside = os.path.join(self.top, "outside")
        os.mkdir(self.outside)
        write(os.path.join(self.outside, "empty"), b"")
        write(os.path.join(self.outside, "precious"), PRECIOUS)

    def plant(self, name, kind, target="precious"):
        path = self.path(name)
        if kind == "symlink":
            os.symlink(os.path.join(self.outside, target), path)
        elif kind == "dangling":
            os.symlink(os.path.join(self.outside, "nowhere"), path)
        elif kind == "hardlink":
            os.link(os.path.join(self.outside, target), path)
        elif kind == "fifo":
            os.mkfifo(path)
            os.chmod(path, 0o666)  # so that another account may open it, to find what it is
        elif kind == "file":
            write(path, b"someone else's")
            os.chmod(path, 0o666)

    def sticky(self):
        """The updater directory as one that every account may write but nobody may clear of
        another's files; the package's directory is NOBODY's, who runs the program. What root
        plants there stays, and NOBODY's run meets it."""
        os.chmod(self.top, 0o755)
        os.chmod(self.updater, 0o1777)
        os.chown(self.path("last"), NOBODY, NOBODY)
        os.chown(self.path("last/quorlan.jar"), NOBODY, NOBODY)

    def assertNoLinkUnderARealName(self):
        for name in ("last/quorlan.jar", "sync.cmd", "version.txt", "download_error.txt"):
            self.assertFalse(os.path.islink(self.path(name)), name)

    def test_links_planted_before_the_run_are_removed_not_followed(self):
        write(self.path("version.txt"), b"")
        for name in STAGING:
            self.plant(name, "symlink")
        outside = snapshot(self.outside)
        with Nginx(self.docroot):
            update = self.run_keelpost("-u")
            migration = self.run_keelpost()
        self.assertEqual((update.stdout, update.returncode), (CHECKING + TRANSFER, 0),
                         update.stderr)
        self.assertEqual((migration.stdout, migration.returncode), (TRANSFER, 0),
                         migration.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(read(self.path("sync.cmd")), SYNC)
        self.assertEqual(snapshot(self.outside), outside)
        self.assertNoLinkUnderARealName()

    def test_nothing_is_written_through_what_cannot_be_removed(self):
        # Planted by another account in a directory where the run cannot remove it (or mounted
        # over itself), a name stays, so the program meets it when it writes.
        resumed = CHECKING + transfer_lines(fresh=False).replace(b"Commencing transfer\n", b"")
        not_created = TRANSFER.replace(b"Commencing transfer\n", b"")
        cannot_use = b"cannot open 'quorlan.jar.new' for appending: "
        cases = [
            # the name, what is planted there, the run, its output, its status, why it stopped
            ("quorlan.jar.new", "symlink", ["-u"], resumed, 101,
             cannot_use + b"it is a symbolic link\n"),
            ("quorlan.jar.new", "hardlink", ["-u"], resumed, 101,
             cannot_use + b"another name refers to the same file\n"),
            ("quorlan.jar.new", "fifo", ["-u"], resumed, 101,
             cannot_use + b"it is not a regular file\n"),
            ("quorlan.jar.new", "file", ["-u"], resumed, 101,
             cannot_use + b"it belongs to another account\n"),
            ("quorlan.jar.new", "dangling", ["-u"],
             CHECKING + not_created + b"download failed: Failed to create file 'quorlan.jar.new'",
             0, b""),
            ("sync.cmd.new", "symlink", [], not_created, 101,
             b"Failed to create file 'sync.cmd': File exists\n"),
            ("sync.cmd.new", "dangling", [], not_created, 101,
             b"Failed to create file 'sync.cmd': File exists\n"),
            ("sync.cmd.new", "fifo", [], not_created, 101,
             b"Failed to create file 'sync.cmd': File exists\n"),
            ("version.txt.new", "symlink", [], not_created, 101,
             b"Failed to create file 'version.txt': File exists\n"),
        ]
        for name, kind, args, stdout, status, stderr in cases:
            with self.subTest(name=name, kind=kind):
                self.unmount_all()
                for leftover in os.listdir(self.updater):
                    if leftover != "last":
                        os.remove(self.path(leftover))
                if name != "version.txt.new":
                    write(self.path("version.txt"), b"")
                self.plant(name, kind, target="empty" if kind == "symlink" else "precious")
                account = None
                if kind == "hardlink":
                    # Mounted over itself, the name cannot be removed, yet it can be written.
                    self.mount("--bind", self.path(name), self.path(name))
                else:
                    self.sticky()
                    account = NOBODY
                outside = snapshot(self.outside)
                before = snapshot(self.updater)
                with Nginx(self.docroot):
                    result = self.run_keelpost(*args, timeout=60, account=account)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (stdout, stderr, status))
                self.assertEqual(snapshot(self.outside), outside)
                self.assertEqual(snapshot(self.updater), before)

    def test_links_planted_while_the_migration_runs(self):
        # A loop that plants sync.cmd.new -> a file outside as fast as it can, during runs.
        write(self.path("version.txt"), b"2.4")
        stop = threading.Event()
        planted = [0]

        def plant():
            while not stop.is_set():
                try:
                    os.symlink(os.path.join(self.outside, "precious"), self.path("sync.cmd.new"))
                    planted[0] += 1
                except FileExistsError:
                    pass
                time.sleep(0.0005)

        planter = threading.Thread(target=plant)
        outcomes = set()
        with Nginx(self.docroot):
            planter.start()
            try:
                for _ in range(30):
                    result = self.run_keelpost(timeout=60)
                    outcomes.add(result.returncode)
                    self.assertIn(result.returncode, (0, 101), result.stderr)
                    if result.returncode == 101:
                        self.assertIn(b"Failed to create file 'sync.cmd'", result.stderr)
                    self.assertEqual(read(os.path.join(self.outside, "precious")), PRECIOUS)
                    self.assertNoLinkUnderARealName()
            finally:
                stop.set()
                planter.join()
        self.assertGreater(planted[0], 0)
        self.assertEqual(read(os.path.join(self.outside, "precious")), PRECIOUS)

    def test_a_staging_file_swapped_before_its_rename_is_not_put_in_place(self):
        # The answer stops half way; meanwhile the staging file is moved away and something else
        # put under its name: another file, or a link to the run's own file, which would pass for
        # it if the check before the rename followed links. The run finishes writing its own
        # file, then refuses the rename.
        write(self.path("version.txt"), b"")
        moved = self.path("moved-away")
        cases = [
            # the staging name, the run, its output, its status, why it stopped
            ("quorlan.jar.new", ["-u"], CHECKING + TRANSFER + COULD_NOT_MOVE, 0, b""),
            ("sync.cmd.new", [], TRANSFER, 101,
             b"cannot put the fetched sync.cmd in place of the present one\n"),
        ]
        swaps = [
            ("another file", lambda staging: write(staging, b"planted by someone else")),
            ("a link to the run's own file", lambda staging: os.symlink(moved, staging)),
        ]
        for name, args, stdout, status, stderr in cases:
            for swap, put in swaps:
                with self.subTest(name=name, swap=swap):
                    staging = self.path(name)
                    for leftover in (staging, moved, self.path("last/quorlan.jar")):
                        if os.path.lexists(leftover):
                            os.remove(leftover)
                    write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                    release = threading.Event()
                    with held_package_server(PACKAGE, release):
                        run = self.start_keelpost(*args)
                        half_written(staging)
                        os.rename(staging, moved)
                        put(staging)
                        planted = snapshot(self.updater)[staging]
                        release.set()
                        out, err = run.communicate(timeout=60)
                    self.assertEqual((out, err, run.returncode), (stdout, stderr, status))
                    self.assertEqual(read(self.path("last/quorlan.jar")), OLD)
                    self.assertFalse(os.path.lexists(self.path("sync.cmd")))
                    self.assertNoLinkUnderARealName()
                    self.assertEqual(read(moved), PACKAGE)
                    # The package's download stays for the next run to clear; the migration
                    # clears its staging name at once.
                    if args:
                        self.assertEqual(snapshot(self.updater)[staging], planted)
                    else:
                        self.assertFalse(os.path.lexists(staging))


class HoldWithoutReading(InstallationTest):
    """Runs as an account that may write and search the updater directory but not read it."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        write(self.path("version.txt"), b"")
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)
        for path in (self.top, self.updater, self.path("last"), self.path("version.txt")):
            os.chown(path, NOBODY, NOBODY)
        os.chmod(self.top, 0o755)
        os.chmod(self.updater, 0o333)

    def as_nobody(self, *args):
        return as_account(NOBODY, [sandbox.KEELPOST_BIN, *args])

    def test_overlapping_runs_in_an_unreadable_directory(self):
        release = threading.Event()
        with held_package_server(PACKAGE, release):
            first = subprocess.Popen(self.as_nobody("-u"), cwd=self.updater,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=sandbox.clean_env())
            half_written(self.path("quorlan.jar.new"))
            second = subprocess.run(self.as_nobody("-u"), cwd=self.updater, capture_output=True,
                                    env=sandbox.clean_env(), timeout=60)
            release.set()
            stdout, stderr = first.communicate(timeout=60)
        self.assertEqual((second.stdout, second.stderr, second.returncode),
                         (b"", b"another run of keelpost is working in this directory\n", 101))
        self.assertEqual((stdout, first.returncode), (CHECKING + TRANSFER, 0), stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_a_lock_file_that_is_no_plain_file_stops_the_run(self):
        outside = os.path.join(self.top, "precious")
        write(outside, PRECIOUS)
        for make in (lambda p: os.symlink(outside, p), os.mkfifo, os.mkdir):
            with self.subTest(make=make):
                lock = self.path("keelpost.lock")
                make(lock)
                result = subprocess.run(self.as_nobody("-u"), cwd=self.updater,
                                        capture_output=True, env=sandbox.clean_env(), timeout=60)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"", b"keelpost.lock in this directory is not a plain file; "
                                  b"remove it\n", 101))
                self.assertTrue(os.path.lexists(lock))
                (os.rmdir if os.path.isdir(lock) and not os.path.islink(lock)
                 else os.remove)(lock)
        self.assertEqual(read(outside), PRECIOUS)


class HoldThatFails(InstallationTest):
    """The system refuses the lock itself (a network file system without locks, say), or the lock
    file keeps being removed and made anew by other runs, faster than this one can lock it."""

    def test_no_run_without_its_hold(self):
        # A lock file as a killed run leaves it is taken as it is, unless it vanishes each time.
        lock = self.path("keelpost.lock")
        cases = [
            # the fault injected, whether a lock file was left, what the stop says
            ("the lock refused", ["-e", "inject=fcntl:error=ENOLCK:when=1"], False,
             b"No locks available"),  # the lock is the run's first fcntl call
            # Every open of the name fails as if its holder had just removed it. (A new lock
            # file is made without a name and linked under it, so the name is opened only to
            # take one that is there.)
            ("the lock file keeps vanishing",
             ["-P", "keelpost.lock", "-e", "inject=openat:error=ENOENT:when=1+"], True,
             b"the lock file keeps changing"),
        ]
        for name, injection, leftover, reason in cases:
            for args in (("-u",), ()):
                with self.subTest(name, args=args):
                    write(self.path("version.txt"), b"")
                    if leftover:
                        write(lock, b"")
                        os.chmod(lock, 0o600)
                    result = self.run_keelpost(*args, timeout=60, strace=injection)
                    # strace names the file that the name it was given resolves to.
                    stderr = result.stderr.replace(
                        b'strace: Requested path "keelpost.lock" resolved into "%s"\n'
                        % os.path.realpath(lock).encode(), b"")
                    self.assertEqual((result.stdout, result.returncode), (b"", 101), stderr)
                    self.assertEqual(stderr,
                                     b"cannot hold the updater directory for this run: " + reason
                                     + b"\n")
                    self.assertEqual(sorted(os.listdir(self.updater)),
                                     ["keelpost.lock", "version.txt"] if leftover
                                     else ["version.txt"])
                    if leftover:
                        os.remove(lock)


if __name__ == "__main__":
    unittest.main()
