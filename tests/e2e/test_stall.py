"""A server that goes silent fails the request once the stall limit has passed without progress;
a slow one that keeps sending is never cut, but for a signature, which may take the stall limit
as a whole. Run against a build with a stall limit of 2 s (KEELPOST_STALL_SECONDS=2), which
tests/CMakeLists.txt makes for this test, and against the same build with trusted keys
(KEELPOST_SIGNED_BIN).

Whatever the server does, `last/quorlan.jar` afterwards holds either exactly what it held before
the run or exactly the new package, and the output and the exit status say which.
"""

import sandbox

sandbox.enter_namespace()

import fcntl  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, TRANSFER, InstallationTest, read,  # noqa: E402
                          write)
from sandbox import HANG, ORIGIN, ORIGIN_HOST, ScriptedServer, SilentResolver, response  # noqa: E402

STALL_SECONDS = 2
SIGNED_BIN = os.environ["KEELPOST_SIGNED_BIN"]
# What the client takes of a body before it waits for the program to take it (kChunkCapacity in
# src/limits.hpp).
HAND_OFF_CAPACITY = 256 * 1024
PACKAGE = os.urandom(256 * 1024 + 3)
OLD = b"the package that was there before"
URL = ORIGIN + "/quorlan-latest.jar"
HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PACKAGE)
# The stop's diagnostic: the check's failure and its cause, on one line.
NO_ANSWER_TO_CHECK = (b"update check failed: no response for '" + URL.encode()
                      + b"': nothing arrived from the server for 2 seconds")
NO_RESPONSE = b"download failed: Failed to GET from '" + URL.encode() + b"'"
CUT = b"download failed: Error while downloading file"


class SilentListener:
    """Accepts connections on 127.0.0.1:port and never reads or sends a byte: a TLS handshake or
    a proxy's CONNECT that is never answered."""

    def __init__(self, port):
        self.port = port
        self.held = []

    def __enter__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        try:
            while True:
                self.held.append(self.listener.accept()[0])
        except OSError:
            pass

    def __exit__(self, *exc):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept, which holds the socket open
        self.listener.close()
        for conn in self.held:
            conn.close()
        return False


def trickle(pieces, pause):
    """The package in `pieces` parts, `pause` seconds apart."""
    size = -(-len(PACKAGE) // pieces)
    yield HEAD
    for start in range(0, len(PACKAGE), size):
        if start:
            time.sleep(pause)
        yield PACKAGE[start:start + size]


class StallTest(InstallationTest):
    def setUp(self):
        super().setUp()
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)

    def run_keelpost(self, *args, env=None):
        started = time.monotonic()
        result = super().run_keelpost(*args, env=env, timeout=60)
        return result, time.monotonic() - started

    def assertOldCopy(self):
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)

    def test_silent_peer_fails_the_request_after_the_limit(self):
        half = len(PACKAGE) // 2
        proxy_env = sandbox.clean_env(HTTPS_PROXY="http://proxy.test:3128")
        cases = [
            # name, silent listener (port), answer to HEAD, answer to GET, environment,
            # standard output, exit status, what quorlan.jar.new holds afterwards
            ("TLS handshake never answered", 443, None, None, None,
             b"running update...\n", 101, None),
            ("proxy's CONNECT never answered", 3128, None, None, proxy_env,
             b"running update...\n", 101, None),
            ("HEAD never answered", None, [HANG], None, None, b"running update...\n", 101,
             None),
            ("GET head never sent", None, response(200), [HANG], None, CHECKING + NO_RESPONSE, 0,
             None),
            ("body stops half-way", None, response(200), [HEAD + PACKAGE[:half], HANG], None,
             CHECKING + TRANSFER + CUT, 0, PACKAGE[:half]),
        ]
        for name, port, head, get, env, stdout, status, left in cases:
            with self.subTest(name):
                if os.path.exists(self.path("quorlan.jar.new")):
                    os.remove(self.path("quorlan.jar.new"))
                if port is not None:
                    with SilentListener(port):
                        result, took = self.run_keelpost("-u", env=env)
                else:
                    answers = {"HEAD": head, "GET": get}
                    with ScriptedServer(lambda r: answers[r.method]):
                        result, took = self.run_keelpost("-u", env=env)
                self.assertEqual((result.stdout, result.returncode), (stdout, status),
                                 result.stderr)
                if status == 101:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith(NO_ANSWER_TO_CHECK), result.stderr)
                self.assertGreaterEqual(took, STALL_SECONDS)
                self.assertOldCopy()
                if left is None:
                    self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))
                else:
                    self.assertEqual(read(self.path("quorlan.jar.new")), left)

    def test_migration_fetch_that_stalls_is_a_stop(self):
        write(self.path("sync.cmd"), b"old script")
        script = b"rem x\r\n" * 10000
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(script)
        with ScriptedServer(lambda r: [head + script[:1000], HANG]):
            result, _ = self.run_keelpost()
        self.assertEqual((result.stdout, result.returncode),
                         (b"removing file sync.cmd\n" + TRANSFER, 101))
        self.assertIn(b"Error while downloading file: nothing arrived from the server for 2 seconds",
                      result.stderr)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_slow_transfer_that_keeps_receiving_completes(self):
        # Seven pieces a second apart: six seconds, three times the limit, never two silent.
        answers = {"HEAD": response(200), "GET": trickle(7, 1.0)}
        with ScriptedServer(lambda r: answers[r.method]):
            result, took = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                         result.stderr)
        self.assertGreaterEqual(took, 6)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def test_an_answer_head_that_arrives_byte_by_byte_is_never_cut(self):
        # A byte every 0.3 s: no line of the head is whole within the limit, yet something
        # arrives all the time.
        def bytewise():
            for i in range(len(HEAD)):
                if i:
                    time.sleep(0.3)
                yield HEAD[i:i + 1]
            yield PACKAGE

        answers = {"HEAD": response(200)}
        with ScriptedServer(lambda r: answers.get(r.method) or bytewise()):
            result, took = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                         result.stderr)
        self.assertGreaterEqual(took, 0.3 * (len(HEAD) - 1))
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def test_a_name_lookup_that_never_ends_ends_the_run_within_the_limit(self):
        with SilentResolver(hidden=[ORIGIN_HOST]):
            result, took = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.returncode), (b"running update...\n", 101),
                         result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(b"update check failed: no response for '"
                                                 + URL.encode() + b"'"), result.stderr)
        self.assertGreaterEqual(took, STALL_SECONDS)
        self.assertLess(took, STALL_SECONDS + 1)
        self.assertOldCopy()

    def test_time_the_program_itself_takes_is_no_stall(self):
        # Standard output is a pipe with room for the first two lines only, drained twice the
        # limit later: the run waits in its next write while the client holds a full hand-off
        # buffer and one byte more for it. Then the server is silent for half the limit. Only
        # that silence is the server's, and it is short of the limit.
        first = HAND_OFF_CAPACITY + 1
        drained = threading.Event()

        def answer(request):
            if request.method == "HEAD":
                return response(200)

            def pieces():
                yield HEAD + PACKAGE[:first]
                drained.wait(30)
                time.sleep(STALL_SECONDS / 2)
                yield PACKAGE[first:]
            return pieces()

        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)  # one page, which small writes share
        filler = 4096 - len(CHECKING)
        os.write(writer, b"x" * filler)
        with ScriptedServer(answer):
            proc = self.start_keelpost("-u", stdout=writer)
            os.close(writer)
            time.sleep(2 * STALL_SECONDS)
            drained.set()
            with os.fdopen(reader, "rb") as pipe:
                output = pipe.read()
            stderr = proc.stderr.read()
            proc.wait(timeout=60)
        self.assertEqual((output[filler:], proc.returncode), (CHECKING + TRANSFER, 0), stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def test_a_trickled_signature_ends_the_run_at_the_limit(self):
        # A byte every half second, in the head or in the body of the signature's answer: never
        # silent for the stall limit, and forty seconds to the end.
        signature_head = b"HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n"

        def trickled(start):
            answer = signature_head + b"x" * 8000
            yield answer[:start]
            for i in range(start, start + 80):
                time.sleep(0.5)
                yield answer[i:i + 1]

        signature_url = URL.encode() + b".minisig"
        for name, start in [("in the head", 5), ("in the body", len(signature_head))]:
            with self.subTest(name):
                def answer(request):
                    if request.method == "HEAD":
                        return response(200)
                    if ".patches/" in request.target:
                        return response(404)
                    if request.target.endswith(".minisig"):
                        return trickled(start)
                    return response(200, PACKAGE)

                with ScriptedServer(answer):
                    started = time.monotonic()
                    result = sandbox.run([SIGNED_BIN, "-u"], cwd=self.updater, timeout=60)
                    took = time.monotonic() - started
                self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 101),
                                 result.stderr)
                no_patch, stop_line = result.stderr.splitlines(keepends=True)
                self.assertTrue(no_patch.startswith(b"no patch for the installed package: "),
                                no_patch)
                self.assertEqual(stop_line, (
                    b"the package from '" + URL.encode() + b"' has no signature: the request for '"
                    + signature_url + b"' failed: the answer did not arrive whole within the time"
                    b" allowed (2 seconds)\n"))
                self.assertGreaterEqual(took, STALL_SECONDS)
                self.assertLess(took, 4 * STALL_SECONDS)
                self.assertOldCopy()
                self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))


if __name__ == "__main__":
    unittest.main()
