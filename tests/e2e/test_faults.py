"""Faults of the server, the network, the disk and the process during a package update.

Whatever goes wrong, `last/quorlan.jar` afterwards holds either exactly what it held before the
run or exactly the new package, and the output and the exit status say which.
"""

import sandbox

sandbox.enter_namespace()

import contextlib  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, TRANSFER, InstallationTest, read,  # noqa: E402
                          wait_for, write)
from sandbox import ABORT, CLOSE, HANG, ORIGIN, Nginx, ScriptedServer, response  # noqa: E402

BIN = sandbox.KEELPOST_BIN
PACKAGE = os.urandom(256 * 1024 + 3)
OLD = b"the package that was there before"
URL = (ORIGIN + "/quorlan-latest.jar").encode()
LENGTH = b"%d" % len(PACKAGE)
HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: " + LENGTH + b"\r\n\r\n"
NO_RESPONSE = b"download failed: Failed to GET from '" + URL + b"'"
CUT = b"download failed: Error while downloading file"
NO_LENGTH = b"download failed: Failed to get content length from '" + URL + b"'"
COULD_NOT_MOVE = b"could not move quorlan.jar.new to last/quorlan.jar\n"
NO_ANSWER_TO_CHECK = b"update check failed: no response for '" + URL + b"': "
BROKE = b"the connection broke before the whole answer arrived"
NO_ROOM = b"download failed: Not enough disk space for file 'quorlan.jar.new'"
# A body in a content coding, which keelpost never asks for, is never taken for the file.
ENCODED = NO_RESPONSE + b": the answer is encoded (%s), which keelpost never asks for"
# What a transfer leaves free on the volume it writes to: 5% of its size, at least 16 MiB, at
# most 256 MiB.
KEPT_FREE_FLOOR = 16 << 20
KEPT_FREE = 256 << 20


def encoded(coding):
    """The package under a head that says it is in the content coding `coding`."""
    return HEAD[:-2] + b"Content-Encoding: " + coding + b"\r\n\r\n" + PACKAGE


def with_lengths(*values):
    """The package under a head that carries these Content-Length values."""
    fields = b"".join(b"Content-Length: " + value + b"\r\n" for value in values)
    return b"HTTP/1.1 200 OK\r\n" + fields + b"\r\n" + PACKAGE


class LatestPackageTest(InstallationTest):
    """An updater directory below another one, and the latest package on the server; the old
    local copy is put in by the test (version.txt empty: the latest package)."""

    UPDATER = "app/updater"

    def setUp(self):
        super().setUp()
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)

    def install_old_copy(self):
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)

    def assertKept(self, result, stdout, status=0, new=None):
        """The old copy is still in place, and the run said why. `new` is what quorlan.jar.new
        must hold: None (absent), bytes (exactly these) or a callable that checks them."""
        self.assertEqual((result.stdout, result.returncode), (stdout, status), result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)
        left = self.path("quorlan.jar.new")
        if new is None:
            self.assertFalse(os.path.lexists(left), "quorlan.jar.new was left behind")
        elif callable(new):
            new(read(left))
        else:
            self.assertEqual(read(left), new)

    def assertReplaced(self, result, stdout=CHECKING + TRANSFER):
        self.assertEqual((result.stdout, result.returncode), (stdout, 0), result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.lexists(self.path("quorlan.jar.new")))

    def reset_once_written(self, data, held):
        """An answer that sends `data`, then resets the connection once quorlan.jar.new holds
        `held` bytes: a reset discards what the client has not read yet."""
        def answer():
            yield data
            new = self.path("quorlan.jar.new")
            wait_for(lambda: os.path.exists(new) and os.path.getsize(new) >= held,
                     f"{held} bytes in quorlan.jar.new")
            yield ABORT
        return answer

    def contents(self):
        """Every file under the updater directory with its bytes."""
        found = {}
        for root, _, names in os.walk(self.updater):
            for name in names:
                path = os.path.join(root, name)
                found[os.path.relpath(path, self.updater)] = read(path)
        return found

    def assertPrefix(self, data):
        """What a reset left: the start of the package, never all of it."""
        self.assertLess(len(data), len(PACKAGE))
        self.assertEqual(data, PACKAGE[:len(data)])


class ServerFaultTest(LatestPackageTest):
    def run_against(self, get_answer, head_answer=None):
        def handler(request):
            if request.method == "HEAD":
                return head_answer if head_answer is not None else response(200)
            return get_answer() if callable(get_answer) else get_answer

        with ScriptedServer(handler) as server:
            result = self.run_keelpost("-u")
        return result, server

    def test_package_transfer_faults_leave_the_old_copy(self):
        huge_header = b"X-Filler: " + b"a" * (512 * 1024) + b"\r\n"
        many_headers = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"b" * 100) for i in range(8000))
        cases = [
            ("closed before the head", [CLOSE], NO_RESPONSE, None),
            ("cut inside the head", [HEAD[:20], CLOSE], NO_RESPONSE, None),
            ("reset inside the head", [HEAD[:20], ABORT], NO_RESPONSE, None),
            ("closed after the head", [HEAD, CLOSE], TRANSFER + CUT, b""),
            ("reset after the head", self.reset_once_written(HEAD, 0), TRANSFER + CUT, b""),
            ("closed in mid-body", [HEAD + PACKAGE[:100000], CLOSE], TRANSFER + CUT,
             PACKAGE[:100000]),
            ("reset in mid-body", self.reset_once_written(HEAD + PACKAGE[:100000], 100000),
             TRANSFER + CUT, PACKAGE[:100000]),
            ("closed one byte before the end", [HEAD + PACKAGE[:-1], CLOSE], TRANSFER + CUT,
             PACKAGE[:-1]),
            ("reset one byte before the end",
             self.reset_once_written(HEAD + PACKAGE[:-1], len(PACKAGE) - 1), TRANSFER + CUT,
             PACKAGE[:-1]),
            ("declared one byte more than sent",
             [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(PACKAGE) + 1) + PACKAGE,
              CLOSE], TRANSFER + CUT, PACKAGE),
            ("two different lengths", [with_lengths(b"100", LENGTH)], NO_LENGTH,
             None),
            ("a list of different lengths", [with_lengths(LENGTH + b", 100")], NO_LENGTH,
             None),
            ("a signed length", [with_lengths(b"+" + LENGTH)], NO_LENGTH, None),
            ("status line without a code", [b"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"],
             NO_RESPONSE, None),
            ("status line that is not HTTP", [b"200 OK\r\nContent-Length: 2\r\n\r\nok"],
             NO_RESPONSE, None),
            ("no status line at all", [b"just some bytes\r\n\r\n", CLOSE], NO_RESPONSE, None),
            ("a header line of 512 KiB", [HEAD[:-2] + huge_header + b"\r\n" + PACKAGE],
             NO_RESPONSE, None),
            ("800 KB of header lines", [HEAD[:-2] + many_headers + b"\r\n" + PACKAGE],
             NO_RESPONSE, None),
            ("in gzip, as a compressing cache sends it", [encoded(b"gzip")],
             ENCODED % b"gzip", None),
            ("in two codings", [encoded(b"deflate, gzip")], ENCODED % b"deflate, gzip", None),
            ("in a coding that holds a control character", [encoded(b"x\x1b[2Jgzip")],
             ENCODED % b"x\\x1b[2Jgzip", None),
        ]
        for name, answer, output, new in cases:
            with self.subTest(name):
                self.install_old_copy()
                result, _ = self.run_against(answer)
                self.assertKept(result, CHECKING + output, new=new)

    def test_answers_that_still_bring_the_whole_package(self):
        # Bytes beyond the declared length are no part of the answer, and large but bounded
        # headers are an answer like any other.
        cases = [
            ("bytes beyond the declared length", [HEAD + PACKAGE + b"trailing junk" * 1000]),
            ("the same length twice", [with_lengths(LENGTH, LENGTH)]),
            ("a list of the same length", [with_lengths(LENGTH + b" , " + LENGTH)]),
            ("identity as its coding", [encoded(b" Identity ")]),
            ("an empty coding", [encoded(b"")]),
            ("64 KiB of header lines",
             [HEAD[:-2] + b"".join(b"X-F%d: %s\r\n" % (i, b"c" * 60) for i in range(1000))
              + b"\r\n" + PACKAGE]),
        ]
        for name, answer in cases:
            with self.subTest(name):
                self.install_old_copy()
                result, _ = self.run_against(answer)
                self.assertReplaced(result)

    def test_faults_of_the_update_check_stop_before_any_file_is_touched(self):
        cases = [
            # name, answer, the cause that the stop's diagnostic names
            ("closed before the head", [CLOSE], BROKE),
            ("reset before the head", [ABORT], BROKE),
            ("cut inside the head", [b"HTTP/1.1 200 OK\r\nContent-", CLOSE], BROKE),
            ("status line without a code", b"HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n",
             b"the server's answer is not valid HTTP/1.1"),
            # libcurl refuses a header line past its 100 KiB limit with the code it gives for
            # memory exhaustion, and nothing else tells the two apart: blaming the server would
            # be a guess, so the diagnostic stays the general one with libcurl's own words.
            ("a header line of 512 KiB",
             b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * (512 * 1024) + b"\r\n\r\n",
             b"the request failed (Out of memory)"),
        ]
        self.install_old_copy()
        for name, answer, cause in cases:
            with self.subTest(name):
                result, server = self.run_against(None, head_answer=answer)
                self.assertKept(result, b"running update...\n", status=101)
                self.assertIn(NO_ANSWER_TO_CHECK + cause, result.stderr)
                self.assertEqual([r.method for r in server.requests], ["HEAD"])

    def test_cut_migration_transfer_is_a_stop_and_the_next_run_starts_afresh(self):
        script = b"@echo off\r\n" + b"rem line\r\n" * 5000
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(script)
        write(self.path("version.txt"), b"2.4")
        with ScriptedServer(lambda r: [head + script[:1000], CLOSE]):
            cut = self.run_keelpost()
        self.assertEqual((cut.stdout, cut.returncode), (TRANSFER, 101))
        self.assertIn(b"Error while downloading file: " + BROKE, cut.stderr)
        # No truncated script is left under its real name; the next run fetches it whole.
        self.assertFalse(os.path.lexists(self.path("sync.cmd")))
        with ScriptedServer(lambda r: response(200, script)):
            again = self.run_keelpost()
        self.assertEqual((again.stdout, again.returncode), (TRANSFER, 0), again.stderr)
        self.assertEqual(read(self.path("sync.cmd")), script)
        self.assertEqual(read(self.path("version.txt")), b"2.4")

class WayToTheServerTest(LatestPackageTest):
    def test_a_stop_names_what_stood_between_the_program_and_the_server(self):
        def endless(request):
            return response(302, b"", [("Location", request.target)])

        def to_nowhere(request):
            return response(302, b"", [("Location", "https://nowhere.invalid/")])

        def wants_credentials(request):
            return response(407, b"", [("Proxy-Authenticate", 'Basic realm="proxy"')])

        def wants_what_it_does_not_say(request):
            return response(407, b"")

        def forbids(request):
            return response(403, b"")

        cases = [
            # name, the update server's answers, the proxy's (None: no proxy), the cause
            ("endless redirects", endless, None, b"the server redirected more than 9 times"),
            ("redirect to a name that does not resolve", to_nowhere, None,
             b"the server's host name could not be resolved"),
            ("proxy that wants credentials", None, wants_credentials,
             b"the proxy requires a sign-in with Basic, and the proxy address holds no user name "
             b"and password to give it (http://user:password@host:port): it answered 407\n"),
            ("proxy that wants a sign-in it does not name", None, wants_what_it_does_not_say,
             b"the proxy requires a sign-in and offers none of Negotiate, NTLM, Digest or Basic: "
             b"it answered 407\n"),
            ("proxy that refuses the server", None, forbids,
             b"the proxy refused to connect to the server: it answered 403"),
        ]
        procedures = [
            # name, arguments, stdout, the start of the diagnostic's line
            ("update check", ["-u"], b"running update...\n", NO_ANSWER_TO_CHECK),
            ("migration", [], b"", b"Failed to GET from '" + ORIGIN.encode() + b"/version.txt': "),
        ]
        for name, origin, proxy, cause in cases:
            for procedure, args, stdout, diagnostic in procedures:
                with self.subTest(name, procedure=procedure), contextlib.ExitStack() as servers:
                    shutil.rmtree(self.updater)
                    os.makedirs(self.updater)
                    if args:
                        self.install_old_copy()
                    env = None
                    if origin is not None:
                        servers.enter_context(ScriptedServer(origin))
                    if proxy is not None:
                        servers.enter_context(ScriptedServer(proxy, tls=False, port=3128))
                        env = sandbox.clean_env(HTTPS_PROXY="http://proxy.test:3128")
                    result = sandbox.run([BIN, *args], cwd=self.updater, env=env)
                    self.assertEqual((result.stdout, result.returncode), (stdout, 101),
                                     result.stderr)
                    self.assertTrue(result.stderr.startswith(diagnostic + cause), result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


class LocalFaultTest(LatestPackageTest):
    def mount_volume(self, size):
        """The updater directory as a volume of its own, of `size` bytes."""
        self.mount("-t", "tmpfs", "-o", "size=%dk" % (size // 1024), "tmpfs", self.updater)

    def free_space(self):
        volume = os.statvfs(self.updater)
        return volume.f_bavail * volume.f_frsize

    def test_full_disk_keeps_the_old_copy_until_there_is_room(self):
        self.mount_volume(128 * 1024)
        self.install_old_copy()
        with Nginx(self.docroot):
            full = self.run_keelpost("-u")
            self.assertKept(full, CHECKING + NO_ROOM)
            # The package and what stays free on the volume.
            subprocess.run(["mount", "-o", "remount,size=%dk" % ((KEPT_FREE >> 10) + 1024),
                            self.updater], check=True)
            again = self.run_keelpost("-u")
        self.assertReplaced(again)

    def test_what_stays_free_is_in_proportion_to_the_volume(self):
        # On a volume of 64 MiB, 16 MiB stay free: a package of 1 MiB is installed, and one
        # declared larger than the volume writes nothing.
        mib = 1 << 20
        small = os.urandom(mib)

        def answer(request):
            if request.method == "HEAD":
                return response(200)
            if self.declared is None:
                return response(200, small)
            return [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.declared, HANG]

        self.mount_volume(64 * mib)
        for declared in (None, 65 * mib):
            with self.subTest(declared=declared):
                self.declared = declared
                self.install_old_copy()
                with ScriptedServer(answer):
                    result = self.run_keelpost("-u")
                if declared is None:
                    self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                                     result.stderr)
                    self.assertEqual(read(self.path("last/quorlan.jar")), small)
                    self.assertFalse(os.path.lexists(self.path("quorlan.jar.new")))
                else:
                    self.assertKept(result, CHECKING + NO_ROOM)

    def test_declared_length_that_cannot_fit_fails_before_anything_is_written(self):
        # The largest length there is, and a body that never ends.
        def endless(request):
            if request.method == "HEAD":
                return response(200)

            def answer():
                yield b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n"
                while True:
                    yield b"x" * 65536
            return answer()

        self.mount_volume(1 << 20)
        self.install_old_copy()
        write(self.path("sync.cmd"), b"old script")
        before = sorted(os.listdir(self.updater))
        with ScriptedServer(endless):
            update = self.run_keelpost("-u")
            migration = self.run_keelpost()
        self.assertKept(update, CHECKING + NO_ROOM)
        # The migration stops on it, and says how much room there was.
        self.assertEqual((migration.stdout, migration.returncode),
                         (b"removing file sync.cmd\n", 101))
        self.assertRegex(migration.stderr,
                         rb"^Not enough disk space for file 'sync.cmd': the answer declares "
                         rb"9223372036854775807 bytes, and its volume has \d+ bytes free, where "
                         rb"16 MiB must stay free\n$")
        self.assertEqual(sorted(os.listdir(self.updater)),
                         [name for name in before if name != "sync.cmd"])
        self.assertGreater(self.free_space(), 900 * 1024)

    def test_body_that_would_run_the_volume_below_what_stays_free_is_cut_and_removed(self):
        # The declared length fits; while the body streams, another program takes room, and
        # the rest of the body is more than the volume has left above what stays free.
        mib = 1 << 20
        body = os.urandom(6 * mib)
        new = self.path("quorlan.jar.new")

        def handler(request):
            if request.method == "HEAD":
                return response(200)

            def answer():
                yield b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:2 * mib]
                wait_for(lambda: os.path.exists(new) and os.path.getsize(new) >= 2 * mib,
                         "the first part in quorlan.jar.new")
                write(self.path("other"), b"\0" * (4 * mib))
                yield body[2 * mib:]
            return answer()

        self.mount_volume(KEPT_FREE_FLOOR + 8 * mib)
        self.install_old_copy()
        with ScriptedServer(handler):
            result = self.run_keelpost("-u")
        self.assertKept(result,
                        CHECKING + TRANSFER + b"download failed: Error while writing to file")
        # What the cut file held is free again.
        self.assertGreater(self.free_space(), KEPT_FREE_FLOOR + 3 * mib)

    def test_package_that_cannot_be_moved_into_place(self):
        def no_last():
            os.remove(self.path("last/quorlan.jar"))
            os.rmdir(self.path("last"))

        def last_is_a_file():
            no_last()
            write(self.path("last"), OLD)

        def copy_is_a_directory():
            os.remove(self.path("last/quorlan.jar"))
            os.mkdir(self.path("last/quorlan.jar"))
            os.utime(self.path("last/quorlan.jar"), (PACKAGE_TIME - 60, PACKAGE_TIME - 60))

        def last_is_read_only():
            self.mount("--bind", self.path("last"), self.path("last"))
            subprocess.run(["mount", "-o", "remount,bind,ro", self.path("last")], check=True)

        def what_was_there():
            if os.path.isfile(self.path("last")):
                return ("file", read(self.path("last")))
            if os.path.isdir(self.path("last/quorlan.jar")):
                return ("directory", os.listdir(self.path("last/quorlan.jar")))
            if os.path.exists(self.path("last/quorlan.jar")):
                return ("copy", read(self.path("last/quorlan.jar")))
            return None

        for prepare in (no_last, last_is_a_file, copy_is_a_directory, last_is_read_only):
            self.unmount_all()
            shutil.rmtree(self.updater)
            os.mkdir(self.updater)
            with self.subTest(prepare.__name__):
                self.install_old_copy()
                prepare()
                before = what_was_there()
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.returncode),
                                 (CHECKING + TRANSFER + COULD_NOT_MOVE, 0), result.stderr)
                self.assertEqual(what_was_there(), before)
                self.assertEqual(read(self.path("quorlan.jar.new")), PACKAGE)

    def test_renames_that_fail(self):
        # The rename that puts a fetched file in place, or keeps an error answer aside, made to
        # fail (it is the run's first renameat call): a file that cannot be put in place stops
        # the migration and is not left behind; an error answer that cannot be kept stays where
        # it was written, and the run ends as it would have.
        script = b"@echo off\r\nrem sync\r\n"
        page = b"<html>the server's error page</html>"
        older = b"an older error page"
        cases = [
            # what is renamed, the run, the answer to its GET, its output, its status, why it
            # stopped, what it leaves beside the files it found
            ("the fetched sync.cmd", [], response(200, script), TRANSFER, 101,
             b"cannot put the fetched sync.cmd in place of the present one\n", {}),
            ("the package's error answer", ["-u"], response(404, page),
             CHECKING + TRANSFER + b"error during download\n", 0, b"",
             {"quorlan.jar.new": page}),
            ("sync.cmd's error answer", [], response(404, page),
             TRANSFER + b"error during download\n", 0, b"", {"sync.cmd.new": page}),
        ]
        for name, args, answer, stdout, status, stderr, left in cases:
            with self.subTest(name):
                shutil.rmtree(self.updater)
                self.install_old_copy()
                write(self.path("download_error.txt"), older)
                before = self.contents()
                with ScriptedServer(lambda r: response(200) if r.method == "HEAD" else answer):
                    result = self.run_keelpost(
                        *args, strace=["-e", "inject=renameat:error=EBUSY:when=1"])
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (stdout, stderr, status))
                self.assertEqual(self.contents(), {**before, **left})


class InterruptedRunTest(LatestPackageTest):
    def test_killed_in_mid_transfer_then_run_again(self):
        self.install_old_copy()
        half = len(PACKAGE) // 2

        def handler(request):
            if request.method == "HEAD":
                return response(200)
            return [HEAD + PACKAGE[:half], HANG]

        with ScriptedServer(handler):
            proc = self.start_keelpost("-u")
            try:
                wait_for(lambda: os.path.exists(self.path("quorlan.jar.new"))
                         and os.path.getsize(self.path("quorlan.jar.new")) == half,
                         "half of the package on disk")
            finally:
                proc.kill()
                stdout, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assertEqual(stdout, CHECKING + TRANSFER)
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)
        self.assertEqual(read(self.path("quorlan.jar.new")), PACKAGE[:half])

        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = server.access_log()
        self.assertReplaced(result)
        # The stale part was deleted, not resumed: the whole package was asked for and sent.
        self.assertEqual([(e["request"], e["range"], e["bytes"]) for e in log[1:]],
                         [("GET /quorlan-latest.jar HTTP/1.1", "", str(len(PACKAGE)))])


if __name__ == "__main__":
    unittest.main()
