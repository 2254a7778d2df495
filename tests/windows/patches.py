"""The cheaper ways a package comes to the Windows program built with trusted keys (keys made at
test time by tests/e2e/signed_build.py), under Wine: a signed patch against the installed
package, which is mapped while the patch is applied and must be let go before the new package is
renamed onto it; a jar patch, whose entries the Windows build's zlib must deflate to the bytes
that the publisher's made; and the rest of a cut download, whose part is continued only while no
other program has it open.

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.
"""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, read, transfer_lines, wait_for,  # noqa: E402
                          write)
from jars import jar  # noqa: E402
from sandbox import ABORT, HANG, Nginx, ScriptedServer, response  # noqa: E402
from smoke import (EXE, HOLD_OPEN, VERSION, WINE, ServedVersionTest, keelpost,  # noqa: E402,F401
                   setUpModule, tearDownModule, wine_env)

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
PUBLISH = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "publish.sh")
NAME = "quorlan-2.4-latest.jar"
FALLBACK = b"; downloading the whole package\n"
TERMINATE_WHEN = sandbox.build_program("terminate_when") + ".exe"

OLD = random.Random(1).randbytes(2 * 1024 * 1024)
# The next release: most of the old one, some of it changed, some added.
NEW = (OLD[:300000] + random.Random(2).randbytes(40000) + OLD[340000:1500000]
       + random.Random(3).randbytes(90000) + OLD[1500000:])
# The name of the patch from OLD: the first 16 bytes of its BLAKE2b-512 hash.
PATCH = f"/{NAME}.patches/{hashlib.blake2b(OLD).hexdigest()[:32]}.zst"


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)


class Releases(ServedVersionTest):
    """OLD installed with its signature; NEW published with scripts/publish.sh, with a patch from
    OLD."""

    def setUp(self):
        super().setUp()
        # In a directory whose name no ANSI code page holds: the installed package is mapped and
        # the part reopened by names relative to it.
        home = os.path.join(self.top, "Orvane \u00c4ppserver \u043a\u043b\u044e\u0447")
        os.rename(os.path.dirname(self.updater), home)
        self.updater = os.path.join(home, "updater")
        write(self.path("version.txt"), VERSION)
        old = os.path.join(self.top, "old.jar")
        write(old, OLD)
        minisign("-S", "-s", os.path.join(KEYS, "a.key"), "-m", old,
                 "-t", f"timestamp:1\tfile:{NAME}\thashed")
        new = os.path.join(self.top, NAME)
        write(new, NEW)
        shutil.rmtree(self.docroot)
        subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o", self.docroot,
                        "-l", "3", new, old], check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)
        os.utime(os.path.join(self.docroot, NAME), (PACKAGE_TIME, PACKAGE_TIME))
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        self.old_signature = read(old + ".minisig")
        write(self.path("last/quorlan.jar.minisig"), self.old_signature)
        self.signature = read(os.path.join(self.docroot, NAME + ".minisig"))

    def served(self, path):
        return os.path.join(self.docroot, *path.split("/"))

    def assertInstalled(self):
        """Exactly NEW and its signature are installed, the old pair is the previous one, and
        nothing else is left behind."""
        self.assertTrue(read(self.path("last/quorlan.jar")) == NEW, "not the served package")
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), self.signature)
        self.assertEqual(sorted(os.listdir(self.path("last"))),
                         ["quorlan.jar", "quorlan.jar.minisig", "quorlan.jar.minisig.previous",
                          "quorlan.jar.previous"])
        self.assertTrue(read(self.path("last/quorlan.jar.previous")) == OLD, "not the old package")
        self.assertEqual(read(self.path("last/quorlan.jar.minisig.previous")),
                         self.old_signature)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


class PatchTest(Releases):
    def test_a_patched_update_replaces_the_package_it_was_applied_to(self):
        with Nginx(self.docroot) as server:
            result = keelpost("-u", cwd=self.updater)
            log = [(e["request"], e["status"]) for e in server.access_log()]
        patch = os.path.getsize(self.served(PATCH))
        # A mapping of the installed package still open would make the rename fail here.
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines()
                          + b"the package came as a patch of %d bytes for a package of %d bytes\n"
                          % (patch, len(NEW)), b"", 0))
        self.assertInstalled()
        self.assertEqual(log, [(f"HEAD /{NAME} HTTP/1.1", "200"),
                               (f"GET {PATCH} HTTP/1.1", "200"),
                               (f"GET {PATCH}.minisig HTTP/1.1", "200"),
                               (f"GET /{NAME}.minisig HTTP/1.1", "200")])

    def test_a_patch_signed_by_an_untrusted_key_falls_back_to_the_whole_package(self):
        untrusted = os.path.join(self.top, "c")
        minisign("-G", "-W", "-f", "-p", untrusted + ".pub", "-s", untrusted + ".key")
        minisign("-S", "-s", untrusted + ".key", "-m", self.served(PATCH))
        with Nginx(self.docroot) as server:
            result = keelpost("-u", cwd=self.updater)
            log = [e["request"] for e in server.access_log()]
        self.assertEqual(result.returncode, 0, result.stderr)
        line = b"the patch from '" + (sandbox.ORIGIN + PATCH).encode() + b"' is not signed by a "
        self.assertTrue(result.stderr.startswith(line) and result.stderr.endswith(FALLBACK)
                        and result.stderr.count(b"\n") == 1, result.stderr)
        self.assertEqual(result.stdout, CHECKING + transfer_lines() + transfer_lines()
                         + b"the package came whole: %d bytes\n" % len(NEW))
        self.assertEqual(log[1:], [f"GET {PATCH} HTTP/1.1", f"GET {PATCH}.minisig HTTP/1.1",
                                   f"GET /{NAME} HTTP/1.1", f"GET /{NAME}.minisig HTTP/1.1"])
        self.assertInstalled()



class JarPatchTest(ServedVersionTest):
    """A jar installed with its signature; the next one published with scripts/publish.sh, which
    makes a jar patch with the build machine's keelpost-publish (KEELPOST_PUBLISH)."""

    def test_a_jar_patch_rebuilds_the_package_bit_for_bit(self):
        old_jar, new_jar = jar(7), jar(7, changed={3, 150})
        write(self.path("version.txt"), VERSION)
        old = os.path.join(self.top, "old.jar")
        write(old, old_jar)
        minisign("-S", "-s", os.path.join(KEYS, "a.key"), "-m", old,
                 "-t", f"timestamp:1\tfile:{NAME}\thashed")
        new = os.path.join(self.top, NAME)
        write(new, new_jar)
        shutil.rmtree(self.docroot)
        subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o", self.docroot,
                        new, old], check=True, stdin=subprocess.DEVNULL, capture_output=True,
                       env={**os.environ, "KEELPOST_PUBLISH": os.environ["KEELPOST_PUBLISH"]})
        os.utime(os.path.join(self.docroot, NAME), (PACKAGE_TIME, PACKAGE_TIME))
        write(self.path("last/quorlan.jar"), old_jar, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), read(old + ".minisig"))
        patch = f"/{NAME}.patches/{hashlib.blake2b(old_jar).hexdigest()[:32]}.zipd"
        with Nginx(self.docroot) as server:
            result = keelpost("-u", cwd=self.updater)
            log = [(e["request"], e["status"]) for e in server.access_log()]
        size = os.path.getsize(os.path.join(self.docroot, *patch.split("/")))
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines()
                          + b"the package came as a jar patch of %d bytes for a package of %d "
                          b"bytes\n" % (size, len(new_jar)), b"", 0))
        self.assertTrue(read(self.path("last/quorlan.jar")) == new_jar, "not the served package")
        self.assertEqual(log[1:3], [(f"GET {patch} HTTP/1.1", "200"),
                                    (f"GET {patch}.minisig HTTP/1.1", "200")])


ETAG = '"5f1-package"'


class ResumeTest(Releases):
    """A server without patches that cuts the package's answer when told, and answers a Range
    request whose If-Range matches."""

    def setUp(self):
        super().setUp()
        self.cut_at = None  # the next GET of the package is cut after this many bytes of it
        self.hold_at = None  # the next GET of the package holds still after this many bytes
        self.asked = []  # (Range, If-Range) of each GET of the package

    def answer(self, request):
        if request.method == "HEAD":
            return response(200, headers=[("Content-Length", str(len(NEW)))], length=False)
        if request.target == f"/{NAME}.minisig":
            return response(200, self.signature)
        if request.target != f"/{NAME}":
            return response(404)
        wanted, validator = request.header("Range"), request.header("If-Range")
        self.asked.append((wanted, validator))
        if wanted and validator == ETAG:
            start = int(wanted[len("bytes="):-1])
            return response(206, NEW[start:], headers=[
                ("Content-Range", f"bytes {start}-{len(NEW) - 1}/{len(NEW)}"), ("ETag", ETAG)])
        whole = response(200, NEW, headers=[("ETag", ETAG)])
        head = len(whole) - len(NEW)
        if self.hold_at is not None:
            hold, self.hold_at = self.hold_at, None
            return [whole[:head + hold], HANG]
        if self.cut_at is None:
            return whole
        cut, self.cut_at = self.cut_at, None
        return [whole[:head + cut], ABORT]

    def cut_download(self):
        """A run whose download is cut after at most 90% of the package; returns how many bytes
        of it were kept (what was in flight when the connection was reset is lost)."""
        at = self.cut_at = len(NEW) * 9 // 10
        result = keelpost("-u", cwd=self.updater)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(CHECKING) and b"download failed: " in
                        result.stdout, result.stdout)
        kept = read(self.path("quorlan.jar.new"))
        self.assertTrue(0 < len(kept) <= at and NEW.startswith(kept), len(kept))
        return len(kept)

    def test_a_cut_download_is_resumed_where_it_stopped(self):
        with ScriptedServer(self.answer):
            kept = self.cut_download()
            result = keelpost("-u", cwd=self.updater)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines(fresh=False)
                          + b"the package came as a download resumed from byte %d of %d\n"
                          % (kept, len(NEW)), b"", 0))
        self.assertEqual(self.asked, [(None, None), (f"bytes={kept}-", ETAG)])
        self.assertInstalled()

    def test_a_download_ended_from_outside_is_resumed_by_the_next_run(self):
        # TerminateProcess, as a stopped scheduled task ends a run, and Ctrl-C, which Wine makes
        # of SIGINT; each once the first half of the package is on disk.
        at = len(NEW) // 2
        part, record = self.path("quorlan.jar.new"), self.path("quorlan.jar.new.resume")

        def terminated():
            return subprocess.run([WINE, TERMINATE_WHEN, "quorlan.jar.new", str(at),
                                   "Z:" + os.path.abspath(EXE).replace("/", "\\"), "-u"],
                                  cwd=self.updater, env=wine_env(), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=180)

        def interrupted():
            with subprocess.Popen([WINE, EXE, "-u"], cwd=self.updater, env=wine_env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE,
                                  preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                   signal.SIG_DFL)) as run:
                try:
                    wait_for(lambda: os.path.exists(part) and os.path.getsize(part) == at,
                             "the first half of the package on disk", timeout=120)
                finally:
                    run.send_signal(signal.SIGINT)
                    stdout, stderr = run.communicate(timeout=60)
            return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)

        # How each ends, and the status a Linux parent sees: TerminateProcess's exit code, and
        # the low byte of STATUS_CONTROL_C_EXIT.
        for ending, end, status in (("TerminateProcess", terminated, 1),
                                    ("Ctrl-C", interrupted, 0xC000013A & 0xFF)):
            with self.subTest(ending):
                self.asked = []
                for name in (part, record):
                    if os.path.exists(name):
                        os.remove(name)
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                write(self.path("last/quorlan.jar.minisig"), self.old_signature)
                self.hold_at = at
                with ScriptedServer(self.answer):
                    first = end()
                    self.assertEqual(first.returncode, status, first.stderr)
                    self.assertTrue(os.path.exists(record), sorted(os.listdir(self.updater)))
                    result = keelpost("-u", cwd=self.updater)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (CHECKING + transfer_lines(fresh=False)
                                  + b"the package came as a download resumed from byte %d of %d\n"
                                  % (at, len(NEW)), b"", 0))
                self.assertEqual(self.asked, [(None, None), (f"bytes={at}-", ETAG)])
                self.assertInstalled()

    def test_a_part_another_program_has_open_is_not_continued(self):
        # The part is continued only through a handle that shares nothing: while a reader that
        # shares everything has it open, the run does not ask for the rest. (Under Wine the part,
        # removed meanwhile, keeps its name until the reader lets go, so the whole download
        # cannot be written either, and the run stops.)
        with ScriptedServer(self.answer):
            self.cut_download()
            with subprocess.Popen([WINE, HOLD_OPEN, "--share-all", "quorlan.jar.new"],
                                  cwd=self.updater, env=wine_env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as holder:
                try:
                    held = holder.stdout.readline()
                    refused = keelpost("-u", cwd=self.updater)
                finally:
                    holder.stdin.close()
                    holder_stderr = holder.stderr.read()
            self.assertEqual(held.rstrip(), b"held", holder_stderr)
            # The run that could not write the part made no record of it for the next one: its
            # bytes are not what the answer of this run brought.
            self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])
            after = keelpost("-u", cwd=self.updater)
        self.assertEqual(self.asked[1:], [(None, None), (None, None)])
        # After the line that there is no patch, Wine's words for the open it refused.
        self.assertEqual((refused.stderr.splitlines()[1:], refused.returncode),
                         ([b"cannot open 'quorlan.jar.new' for appending: Sharing violation"], 101))
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertTrue(after.stdout.endswith(b"the package came whole: %d bytes\n" % len(NEW)),
                        after.stdout)
        self.assertInstalled()


if __name__ == "__main__":
    unittest.main(verbosity=2)
