"""Runs that nobody watches: two at once in one directory, a signal in mid-fetch, a reader that
goes away. Whatever happens, each file is absent, as it was, or whole, and the output and the
exit status say which."""

import sandbox

sandbox.enter_namespace()

import contextlib  # noqa: E402
import fcntl  # noqa: E402
import itertools  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, TRANSFER, InstallationTest, help_text, read,  # noqa: E402
                          wait_for, write)
from ptyrun import run_on_pty  # noqa: E402
from sandbox import ScriptedServer, response  # noqa: E402

BIN = sandbox.KEELPOST_BIN
PACKAGE = os.urandom(256 * 1024 + 5)
SCRIPT = b"@echo off\r\n" + b"rem synchronise the installation\r\n" * 2000
VERSION = b"2.4"
OLD = b"the package that was there before"
BUSY = b"another run of keelpost is working in this directory\n"
UPDATE, MIGRATION = ("-u",), ()


class HeldServer:
    """The update server, with every answer held until `release()`: a GET after half of its body,
    or, with `before_head`, every answer before its first byte."""

    def __init__(self, before_head=False):
        self.bodies = {"/quorlan-latest.jar": PACKAGE, "/sync.cmd": SCRIPT,
                       "/version.txt": VERSION}
        self.before_head = before_head
        self.holding = threading.Event()
        self._release = threading.Event()

    def __enter__(self):
        self.server = ScriptedServer(self.answer).__enter__()
        return self

    def __exit__(self, *exc):
        self._release.set()
        return self.server.__exit__(*exc)

    def release(self):
        self._release.set()

    def hold(self):
        self.holding.set()
        self._release.wait(60)

    def answer(self, request):
        if self.before_head:
            self.hold()
        if request.method == "HEAD":
            return response(200)
        body = self.bodies[request.target]
        half = len(body) // 2

        def pieces():
            yield b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:half]
            self.hold()
            yield body[half:]
        return pieces()


class OldCopyTest(InstallationTest):
    """An updater directory with version.txt (empty: the latest package) and an old local copy."""

    def setUp(self):
        super().setUp()
        self.fresh()

    def fresh(self):
        shutil.rmtree(self.updater, ignore_errors=True)
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)

    def run_keelpost(self, *args):
        return super().run_keelpost(*args, timeout=60)

    def contents(self):
        """Every file under the updater directory with its bytes."""
        found = {}
        for root, _, files in os.walk(self.updater):
            for name in files:
                path = os.path.join(root, name)
                found[os.path.relpath(path, self.updater)] = read(path)
        return found

    def wait_for_half_on_disk(self, body):
        wait_for(lambda: body[:len(body) // 2] in self.contents().values(),
                 "half of the body on disk")

    # What a run of each procedure prints and leaves when it completes against HeldServer.
    OUTPUT = {UPDATE: CHECKING + TRANSFER, MIGRATION: TRANSFER}

    def assertCompleted(self, args, stdout, status):
        self.assertEqual((stdout, status), (self.OUTPUT[args], 0))
        self.assertInstalled(args)

    def assertInstalled(self, args):
        """What a completed run of the procedure leaves: the new package or the new script."""
        if args == UPDATE:
            self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        else:
            self.assertEqual(read(self.path("sync.cmd")), SCRIPT)


class OverlappingRunsTest(OldCopyTest):
    def test_second_run_is_refused_and_the_first_completes_whole(self):
        for first, second in ((UPDATE, UPDATE), (UPDATE, MIGRATION), (MIGRATION, UPDATE),
                              (MIGRATION, MIGRATION)):
            with self.subTest(first=first, second=second):
                self.fresh()
                with HeldServer() as server:
                    proc = self.start_keelpost(*first)
                    try:
                        wait_for(server.holding.is_set, "the first run's transfer")
                        self.wait_for_half_on_disk(PACKAGE if first == UPDATE else SCRIPT)
                        before, asked = self.contents(), len(server.server.requests)
                        refused = self.run_keelpost(*second)
                        self.assertEqual((refused.stdout, refused.stderr, refused.returncode),
                                         (b"", BUSY, 101))
                        self.assertEqual(len(server.server.requests), asked)
                        self.assertEqual(self.contents(), before)
                        # Help, version and command-line errors take no hold.
                        self.assertEqual(self.run_keelpost("-h").stdout, help_text())
                        self.assertEqual(self.run_keelpost("-V").returncode, 0)
                        self.assertEqual(self.run_keelpost("--bogus").returncode, 2)
                    finally:
                        server.release()
                        stdout, stderr = proc.communicate(timeout=60)
                    self.assertCompleted(first, stdout, proc.returncode)
                    self.assertEqual(stderr, b"")
                    # Once the first has ended, the next run is not refused.
                    after = self.run_keelpost(*second)
                    self.assertEqual(after.returncode, 0, after.stderr)

    def test_a_run_that_locks_the_file_its_holder_removed_holds_nothing(self):
        # The second run opens the first one's lock file, and locks it only once the first has
        # ended and removed it (its lock, its first fcntl call, is delayed). That file is no
        # longer anyone's hold: a third run, started while the second works, must still be
        # refused. Each of the first two GETs is held until its own release.
        holding = [threading.Event() for _ in range(2)]
        release = [threading.Event() for _ in range(2)]
        gets = itertools.count()

        def answer(request):
            if request.method == "HEAD":
                return response(200)
            n = next(gets)

            def pieces():
                yield b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PACKAGE)
                if n < len(release):
                    holding[n].set()
                    release[n].wait(60)
                yield PACKAGE
            return pieces()

        lock = os.path.realpath(self.path("keelpost.lock"))

        def locking(traced):
            """Whether the program that strace started waits in its lock call on the file that
            is now under the lock file's name: its system call is fcntl(fd, F_OFD_SETLK, ...)."""
            for pid in read(f"/proc/{traced.pid}/task/{traced.pid}/children").split():
                with contextlib.suppress(OSError):
                    call = read(b"/proc/%s/syscall" % pid).split()
                    if len(call) > 2 and call[2] == b"0x%x" % fcntl.F_OFD_SETLK:
                        fd = int(call[1], 16)
                        return os.readlink(b"/proc/%s/fd/%d" % (pid, fd)) == lock.encode()
            return False

        with ScriptedServer(answer):
            try:
                first = self.start_keelpost(*UPDATE)
                wait_for(holding[0].is_set, "the first run's transfer")
                # Long enough for the first run to end meanwhile. Only the calls on the lock file
                # are counted (each thread has a count of its own); strace knows a descriptor's
                # file by its full path.
                second = self.start_keelpost(
                    *UPDATE, strace=["-P", lock, "-e", "inject=fcntl:delay_enter=5s:when=1"])
                wait_for(lambda: locking(second), "the second run's lock call")
                release[0].set()
                stdout, stderr = first.communicate(timeout=60)
                self.assertCompleted(UPDATE, stdout, first.returncode)
                self.assertFalse(os.path.lexists(lock))
                wait_for(holding[1].is_set, "the second run's transfer")
                third = self.run_keelpost(*UPDATE)
                self.assertEqual((third.stdout, third.stderr, third.returncode), (b"", BUSY, 101))
            finally:
                for event in release:
                    event.set()
            stdout, stderr = second.communicate(timeout=60)
        self.assertCompleted(UPDATE, stdout, second.returncode)
        self.assertEqual(stderr, b"")
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


class InterruptedFetchTest(OldCopyTest):
    def test_signal_in_mid_fetch_leaves_no_partial_file(self):
        # (target being fetched, files before the run, what a completed run prints)
        fetches = [
            ("version.txt", {"sync.cmd": b"old script"}, TRANSFER * 2),
            ("sync.cmd", {"version.txt": b"", "sync.cmd": b"old script"}, TRANSFER),
        ]
        for target, files, completed in fetches:
            for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(target=target, signal=sig.name):
                    self.fresh()
                    os.remove(self.path("version.txt"))
                    for name, content in files.items():
                        write(self.path(name), content)
                    with HeldServer() as server:
                        proc = self.start_keelpost()
                        wait_for(server.holding.is_set, "the transfer")
                        self.wait_for_half_on_disk(server.bodies["/" + target])
                        proc.send_signal(sig)
                        stdout, stderr = proc.communicate(timeout=5)
                    # The run died of the signal, as scripts expect, and left no part of the
                    # file it was fetching under its real name.
                    self.assertEqual(proc.returncode, -sig, stderr)
                    self.assertEqual(stdout, b"removing file sync.cmd\n" + TRANSFER)
                    self.assertNotIn(target, self.contents())
                    self.assertNotIn("sync.cmd", self.contents())

                    with HeldServer() as server:
                        server.release()
                        again = self.run_keelpost()
                    self.assertEqual((again.stdout, again.returncode),
                                     (completed, 0),
                                     again.stderr)
                    expected = {"last/quorlan.jar": OLD, "sync.cmd": SCRIPT,
                                "version.txt": files.get("version.txt", VERSION)}
                    self.assertEqual(self.contents(), expected)

    def test_interrupt_leaves_the_terminal_on_a_fresh_line(self):
        env = dict(sandbox.clean_env(), TERM="xterm")
        with HeldServer() as server:
            def interrupt_in_mid_transfer(proc):
                def interrupt():
                    wait_for(server.holding.is_set, "the transfer")
                    self.wait_for_half_on_disk(PACKAGE)
                    proc.send_signal(signal.SIGINT)
                threading.Thread(target=interrupt, daemon=True).start()

            ran = run_on_pty([BIN, "-u"], cwd=self.updater, env=env,
                             started=interrupt_in_mid_transfer, timeout=60)
        self.assertEqual(ran.status, -signal.SIGINT)
        self.assertIn(b"Downloading ", ran.received)  # the display was drawn
        self.assertTrue(ran.received.endswith(b"\n"), ran.received[-200:])
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)


class KeepAliveTest(OldCopyTest):
    def test_transfer_connection_probes_a_silent_peer(self):
        # Keep-alive probes notice a peer that has gone, and keep a NAT's mapping of a quiet
        # connection, within a minute of silence.
        with HeldServer() as server:
            proc = self.start_keelpost("-u")
            try:
                wait_for(server.holding.is_set, "the transfer")
                sockets = subprocess.run(["ss", "-tnoH", "state", "established", "dport", "=",
                                          ":443"], capture_output=True, text=True, check=True)
            finally:
                server.release()
                proc.communicate(timeout=60)
        timers = re.findall(r"timer:\(keepalive,(\d+)sec,\d+\)", sockets.stdout)
        self.assertEqual(len(timers), 1, sockets.stdout)
        self.assertLessEqual(int(timers[0]), 60)


class LeavingReaderTest(OldCopyTest):
    def test_reader_that_leaves_after_one_byte_stops_nothing(self):
        write(self.path("sync.cmd"), b"old script")
        for args in (UPDATE, MIGRATION):
            with self.subTest(args=args):
                # Every answer waits until the reader has gone, so that the run has lines left
                # to write to the closed pipe: after the check, and after removing sync.cmd.
                with HeldServer(before_head=True) as server:
                    proc = self.start_keelpost(*args)
                    self.assertEqual(len(proc.stdout.read(1)), 1)
                    proc.stdout.close()
                    server.release()
                    status = proc.wait(timeout=60)
                    stderr = proc.stderr.read()
                self.assertEqual((status, stderr), (0, b""))
                self.assertInstalled(args)

    def test_output_to_a_full_disk_stops_nothing(self):
        write(self.path("sync.cmd"), b"old script")
        for args in (UPDATE, MIGRATION):
            with self.subTest(args=args), HeldServer() as server, \
                    open("/dev/full", "wb") as full:
                server.release()
                status = subprocess.run([BIN, *args], cwd=self.updater, env=sandbox.clean_env(),
                                        stdout=full, stderr=full, timeout=60).returncode
                self.assertEqual(status, 0)
                self.assertInstalled(args)


if __name__ == "__main__":
    unittest.main()
