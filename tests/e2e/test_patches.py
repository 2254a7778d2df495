"""The cheaper ways a package comes in a build that trusts keys (KEELPOST_SIGNING_KEYS, made by
signed_build.py): a signed patch against the installed package, and the rest of a download that
was cut. Whatever goes wrong on the way falls back to the whole package in the same run, saying
why on standard error; what is installed is always exactly the served package. The build without
keys (KEELPOST_UNSIGNED_BIN) asks for neither."""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, NOBODY, PACKAGE_TIME, InstallationTest, modes,  # noqa: E402
                          read, transfer_lines, umask, wait_for, write)
from jars import jar  # noqa: E402
from sandbox import ABORT, HANG, ORIGIN, Nginx, ScriptedServer, response  # noqa: E402

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
UNSIGNED_BIN = os.environ["KEELPOST_UNSIGNED_BIN"]
PUBLISH = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "publish.sh")
NAME = "quorlan-2.4-latest.jar"
URL = ORIGIN + "/" + NAME
FALLBACK = b"; downloading the whole package\n"
NEXT_PATCH = b"; asking for the whole-file patch\n"
MAKER = os.path.join(os.environ["KEELPOST_BUILD_DIR"], "keelpost-publish")


def release(seed, size=2 * 1024 * 1024):
    """A release of the package: random bytes, the same for the same seed."""
    return random.Random(seed).randbytes(size)


OLD = release(1)
# The next release: most of the old one, some of it changed, some added.
NEW = OLD[:300000] + release(2, 40000) + OLD[340000:1500000] + release(3, 90000) + OLD[1500000:]


def ident(package):
    return hashlib.blake2b(package).hexdigest()[:32]


def sign(path, key="a", comment=None):
    """Signs `path` with key a or b (trusted) or c (not), as minisign does by default."""
    secret = os.path.join(KEYS, key + ".key")
    if not os.path.exists(secret):
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(KEYS, key + ".pub"),
                        "-s", secret], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
    extra = ["-t", comment] if comment else []
    subprocess.run(["minisign", "-S", "-s", secret, "-m", path, *extra], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return read(path + ".minisig")


def remove(path):
    if os.path.lexists(path):
        os.remove(path)


def padded(record, size):
    """The record with zeros before its length, `size` bytes long: the same record, read as it
    is."""
    return record.replace(b"\nlength ", b"\nlength " + b"0" * (size - len(record)))


def make_patch(base, new):
    with tempfile.TemporaryDirectory() as scratch:
        write(os.path.join(scratch, "base"), base)
        write(os.path.join(scratch, "new"), new)
        subprocess.run(["zstd", "-q", "-3", "--patch-from=" + os.path.join(scratch, "base"),
                        os.path.join(scratch, "new"), "-o", os.path.join(scratch, "patch")],
                       check=True)
        return read(os.path.join(scratch, "patch"))


class Releases(InstallationTest):
    """The old release installed with its signature; the new one published with
    scripts/publish.sh, with a patch from the old one."""

    def setUp(self):
        super().setUp()
        write(self.path("version.txt"), b"2.4")
        with tempfile.TemporaryDirectory() as scratch:
            old = os.path.join(scratch, "old.jar")
            write(old, OLD)
            self.installed = sign(old, "a", f"timestamp:1\tfile:{NAME}\thashed")
            new = os.path.join(scratch, NAME)
            write(new, NEW)
            shutil.rmtree(self.docroot)
            subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o",
                            self.docroot, "-l", "3", new, old], check=True,
                           stdin=subprocess.DEVNULL, capture_output=True)
        os.utime(os.path.join(self.docroot, NAME), (PACKAGE_TIME, PACKAGE_TIME))
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), self.installed)
        self.patch_path = os.path.join(self.docroot, NAME + ".patches", ident(OLD) + ".zst")
        self.signature = read(os.path.join(self.docroot, NAME + ".minisig"))

    def assertInstalled(self, package=NEW, previous_signature=True):
        """`package` is installed, and the old one is the previous, with its signature when it
        had one."""
        self.assertTrue(read(self.path("last/quorlan.jar")) == package, "not the served package")
        self.assertEqual(sorted(os.listdir(self.path("last"))),
                         ["quorlan.jar", "quorlan.jar.minisig"]
                         + ["quorlan.jar.minisig.previous"] * previous_signature
                         + ["quorlan.jar.previous"])
        self.assertEqual(read(self.path("last/quorlan.jar.previous")), OLD)
        if previous_signature:
            self.assertEqual(read(self.path("last/quorlan.jar.minisig.previous")),
                             self.installed)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


class PatchTest(Releases):
    def test_a_patched_update_installs_the_new_package_without_asking_for_it(self):
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = [(e["request"], e["status"]) for e in server.access_log()]
        patch = os.path.getsize(self.patch_path)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines()
                          + b"the package came as a patch of %d bytes for a package of %d bytes\n"
                          % (patch, len(NEW)), b"", 0))
        self.assertInstalled()
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), self.signature)
        patch_url = f"/{NAME}.patches/{ident(OLD)}.zst"
        self.assertEqual(log, [(f"HEAD /{NAME} HTTP/1.1", "200"),
                               (f"GET {patch_url} HTTP/1.1", "200"),
                               (f"GET {patch_url}.minisig HTTP/1.1", "200"),
                               (f"GET /{NAME}.minisig HTTP/1.1", "200")])

    def test_whatever_is_wrong_with_a_patch_the_whole_package_is_installed(self):
        patch_url = (URL + ".patches/" + ident(OLD) + ".zst").encode()
        good = read(self.patch_path)
        # Made from a release that shares half of the new one, but not from the installed one.
        other_base = make_patch(NEW[:len(NEW) // 2] + release(9, len(NEW) // 2), NEW)
        longer = make_patch(OLD, NEW + b"more than the package")
        corrupt = bytearray(good)
        corrupt[len(corrupt) // 2] ^= 0xff
        cases = [
            # what is served as the patch (signed with key a unless told), the fallback line
            ("a patch signed by a key that is not trusted", good, "c",
             b"the patch from '" + patch_url + b"' is not signed by a trusted key"),
            ("a patch without a signature", good, None, b"the patch from '" + patch_url
             + b"' has no signature: '" + patch_url + b".minisig' answered 404"),
            ("a patch made from another release", other_base, "a",
             b"the patch from '" + patch_url + b"' could not be applied: "),
            ("a truncated patch", good[:len(good) // 2], "a",
             b"the patch from '" + patch_url + b"' could not be applied: it ends before its "
             b"frame does"),
            ("a damaged patch", bytes(corrupt), "a",
             b"the patch from '" + patch_url + b"' could not be applied: "),
            ("a patch that rebuilds more than the package", longer, "a",
             b"the patch from '" + patch_url + b"' could not be applied: it rebuilds a longer "
             b"file than the package's declared length"),
            ("a patch no smaller than the package", release(5, len(NEW)), "a",
             b"no patch for the installed package: '" + patch_url + b"' is no smaller than the "
             b"package"),
        ]
        for what, served, key, line in cases:
            with self.subTest(what):
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                remove(self.path("last/quorlan.jar.minisig"))
                write(self.patch_path, served)
                remove(self.patch_path + ".minisig")
                if key:
                    sign(self.patch_path, key)
                with Nginx(self.docroot) as server:
                    result = self.run_keelpost("-u")
                    asked = [e["request"] for e in server.access_log()]
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                self.assertTrue(result.stderr.endswith(FALLBACK), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stdout.endswith(
                    b"the package came whole: %d bytes\n" % len(NEW)), result.stdout)
                self.assertIn(f"GET /{NAME} HTTP/1.1", asked)
                self.assertInstalled(previous_signature=False)

    def test_an_encoded_answer_is_refused_wherever_it_comes(self):
        # A cache that compresses what it passes on, whatever was asked for: the patch, its
        # signature or the package's signature come in gzip.
        patch_url = (URL + ".patches/" + ident(OLD) + ".zst").encode()
        package_signature = (URL + ".minisig").encode()
        encoded = b": the answer is encoded (gzip), which keelpost never asks for"
        cases = [
            # the path served in gzip, what the run says on standard error, its status
            (f"/{NAME}.patches/{ident(OLD)}.zst",
             b"no patch for the installed package: the request for '" + patch_url
             + b"' failed: Failed to GET from '" + patch_url + b"'" + encoded + FALLBACK, 0),
            (f"/{NAME}.patches/{ident(OLD)}.zst.minisig",
             b"the patch from '" + patch_url + b"' has no signature: '" + patch_url
             + b".minisig'" + encoded + FALLBACK, 0),
            (f"/{NAME}.minisig",
             b"the package rebuilt from the patch: the package from '" + URL.encode()
             + b"' has no signature: '" + package_signature + b"'" + encoded + FALLBACK
             + b"the package from '" + URL.encode() + b"' has no signature: '"
             + package_signature + b"'" + encoded + b"\n", 101),
        ]
        for path, stderr, status in cases:
            with self.subTest(path):
                def answer(request):
                    served = os.path.join(self.docroot, *request.target.split("/"))
                    if not os.path.isfile(served):
                        return response(404)
                    length = [("Content-Length", str(os.path.getsize(served)))]
                    if request.method == "HEAD":
                        return response(200, headers=length, length=False)
                    coding = [("Content-Encoding", "gzip")] if request.target == path else []
                    return response(200, read(served), headers=coding)

                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                write(self.path("last/quorlan.jar.minisig"), self.installed)
                with ScriptedServer(answer):
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stderr, result.returncode), (stderr, status))
                if status == 0:
                    self.assertTrue(result.stdout.endswith(
                        b"the package came whole: %d bytes\n" % len(NEW)), result.stdout)
                    self.assertInstalled()
                else:
                    self.assertEqual(read(self.path("last/quorlan.jar")), OLD)

    def test_a_rollback_through_a_patch_is_refused_as_the_whole_package_is(self):
        # The server offers the old release again, with a patch to it from a newer installed one.
        newer = os.path.join(self.top, "newer.jar")
        write(newer, NEW)
        installed = sign(newer, "a", f"timestamp:4000000000\tfile:{NAME}\thashed")
        write(self.path("last/quorlan.jar"), NEW, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), installed)
        served = os.path.join(self.docroot, NAME)
        write(served, OLD, PACKAGE_TIME)
        sign(served, "a")
        os.makedirs(os.path.dirname(self.patch_path), exist_ok=True)
        back = os.path.join(self.docroot, NAME + ".patches", ident(NEW) + ".zst")
        write(back, make_patch(NEW, OLD))
        sign(back, "a")
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        self.assertEqual(result.returncode, 101, result.stderr)
        patch_line, stop_line = result.stderr.splitlines(keepends=True)
        self.assertTrue(patch_line.startswith(b"the package rebuilt from the patch: the package "
                                              b"from '" + URL.encode() + b"' is older than the "
                                              b"installed package"), patch_line)
        self.assertTrue(stop_line.startswith(b"the package from '" + URL.encode()
                                             + b"' is older than the installed package"),
                        stop_line)
        self.assertEqual(read(self.path("last/quorlan.jar")), NEW)
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), installed)

    def test_a_patch_is_not_applied_beyond_the_room_the_volume_keeps_free(self):
        # The updater directory on a volume of 19 MiB, of which 16 MiB stay free and the installed
        # package takes 2: the patch fits, the package it rebuilds does not, and neither does the
        # whole package. The fallback line blames the room, not the patch.
        installed = read(self.path("last/quorlan.jar.minisig"))
        self.mount("-t", "tmpfs", "-o", "size=%dk" % (19 * 1024), "tmpfs", self.updater)
        write(self.path("version.txt"), b"2.4")
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), installed)
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        patch_url = (URL + ".patches/" + ident(OLD) + ".zst").encode()
        self.assertEqual((result.stdout, result.returncode),
                         (CHECKING + transfer_lines() + b"download failed: Not enough disk space "
                          b"for file 'quorlan.jar.new'", 0), result.stderr)
        self.assertRegex(result.stderr, b"^the patch from '" + re.escape(patch_url)
                         + rb"' could not be applied: not enough disk space \(its volume has \d+ "
                         rb"bytes free, where 16 MiB must stay free\); downloading the whole "
                         rb"package\n$")
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_a_fallback_line_writes_out_the_control_characters_of_the_url(self):
        # The URL parser drops a line break from the path: the run asks for the package and its
        # patch as always, and the line that quotes the URL shows it written out.
        write(self.path("version.txt"), b"2.4\r\n")
        remove(self.patch_path + ".minisig")
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        shown = (ORIGIN + "/quorlan-2.4\\r\\n-latest.jar.patches/" + ident(OLD) + ".zst").encode()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"the patch from '" + shown + b"' has no signature: '"
                         + shown + b".minisig' answered 404" + FALLBACK)
        self.assertInstalled()



OLD_JAR = jar(7)
NEW_JAR = jar(7, changed={3, 150})


class JarPatchTest(InstallationTest):
    """The old release, a jar, installed with its signature; the new one published with
    scripts/publish.sh, which makes both patches from the old one."""

    def setUp(self):
        super().setUp()
        write(self.path("version.txt"), b"2.4")
        with tempfile.TemporaryDirectory() as scratch:
            old = os.path.join(scratch, "old.jar")
            write(old, OLD_JAR)
            self.installed_signature = sign(old, "a", f"timestamp:1\tfile:{NAME}\thashed")
            new = os.path.join(scratch, NAME)
            write(new, NEW_JAR)
            shutil.rmtree(self.docroot)
            subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o",
                            self.docroot, new, old], check=True,
                           env={**os.environ, "KEELPOST_PUBLISH": MAKER},
                           stdin=subprocess.DEVNULL, capture_output=True)
        os.utime(os.path.join(self.docroot, NAME), (PACKAGE_TIME, PACKAGE_TIME))
        self.install(OLD_JAR)
        patches = os.path.join(self.docroot, NAME + ".patches", ident(OLD_JAR))
        self.jar_patch, self.zst_patch = patches + ".zipd", patches + ".zst"
        self.jar_url = f"{URL}.patches/{ident(OLD_JAR)}.zipd".encode()

    def install(self, package):
        write(self.path("last/quorlan.jar"), package, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), self.installed_signature)

    def assertInstalled(self):
        self.assertTrue(read(self.path("last/quorlan.jar")) == NEW_JAR, "not the served package")
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_the_jar_patch_is_asked_for_first_and_rebuilds_the_package(self):
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = [(e["request"], e["status"]) for e in server.access_log()]
        size = os.path.getsize(self.jar_patch)
        self.assertLess(size * 3, os.path.getsize(self.zst_patch))
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines()
                          + b"the package came as a jar patch of %d bytes for a package of %d "
                          b"bytes\n" % (size, len(NEW_JAR)), b"", 0))
        self.assertInstalled()
        patch_url = f"/{NAME}.patches/{ident(OLD_JAR)}.zipd"
        self.assertEqual(log, [(f"HEAD /{NAME} HTTP/1.1", "200"),
                               (f"GET {patch_url} HTTP/1.1", "200"),
                               (f"GET {patch_url}.minisig HTTP/1.1", "200"),
                               (f"GET /{NAME}.minisig HTTP/1.1", "200")])

    def test_whatever_is_wrong_with_a_jar_patch_the_whole_file_patch_is_next(self):
        good = read(self.jar_patch)
        damaged = bytearray(good)
        damaged[len(damaged) // 2] ^= 0xff
        # A sound jar patch, but to another release than the one served.
        with tempfile.TemporaryDirectory() as scratch:
            for name, data in (("old", OLD_JAR), ("other", jar(7, changed={4}))):
                write(os.path.join(scratch, name), data)
            subprocess.run([MAKER, "jar-patch", "old", "other", "patch"], cwd=scratch,
                           check=True, capture_output=True)
            elsewhere = read(os.path.join(scratch, "patch"))
        cases = [
            # what is served as the jar patch (None: nothing), its key, the first line
            ("no jar patch", None, None,
             b"no jar patch for the installed package: '" + self.jar_url + b"' answered 404"),
            ("a jar patch signed by a key that is not trusted", good, "c",
             b"the jar patch from '" + self.jar_url + b"' is not signed by a trusted key"),
            ("a damaged jar patch", bytes(damaged), "a",
             b"the jar patch from '" + self.jar_url + b"' could not be applied: it is damaged"),
            ("a whole-file patch where the jar patch should be", read(self.zst_patch), "a",
             b"the jar patch from '" + self.jar_url + b"' could not be applied: it is not a "
             b"jar patch"),
            ("a jar patch that rebuilds another release", elsewhere, "a",
             b"the package rebuilt from the jar patch: the package from '" + URL.encode()),
        ]
        for what, served, key, line in cases:
            with self.subTest(what):
                self.install(OLD_JAR)
                for name in (self.jar_patch, self.jar_patch + ".minisig"):
                    remove(name)
                if served is not None:
                    write(self.jar_patch, served)
                    sign(self.jar_patch, key)
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                self.assertTrue(result.stderr.endswith(NEXT_PATCH), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(b"the package came as a patch of %d bytes"
                              % os.path.getsize(self.zst_patch), result.stdout)
                self.assertInstalled()

    def test_an_installed_package_that_is_no_readable_jar_is_patched_whole_file(self):
        # The end record cut off: the jar patch is not even asked for, and the whole-file patch
        # made for this installed file is.
        cut = OLD_JAR[:-10]
        self.install(cut)
        remove(self.path("last/quorlan.jar.minisig"))
        back = os.path.join(self.docroot, NAME + ".patches", ident(cut) + ".zst")
        write(back, make_patch(cut, NEW_JAR))
        sign(back, "a")
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            asked = [e["request"] for e in server.access_log()]
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertFalse([r for r in asked if ".zipd" in r], asked)
        self.assertIn(b"the package came as a patch of", result.stdout)
        self.assertInstalled()


ETAG = '"5f1-package"'


class ResumeTest(Releases):
    """A server that cuts the package's answer when told, and answers Range requests."""

    def setUp(self):
        super().setUp()
        self.cut_at = None  # the next GET of the package is cut after this many bytes
        self.package = NEW
        self.etag = ETAG  # None: no ETag
        self.dates = None  # (Last-Modified, Date) of the answers, when set
        self.range_answer = None  # replaces the answer to a Range request, when set
        self.hold_at = None  # the next GET of the package holds still after this many bytes
        self.requests = []

    def answer(self, request):
        path = request.target
        if request.method == "HEAD":
            return response(200, headers=[("Content-Length", str(len(self.package)))],
                            length=False)
        if ".patches/" in path:
            return response(404)
        if path == "/" + NAME + ".minisig":
            return response(200, read(os.path.join(self.docroot, NAME + ".minisig")))
        if path != "/" + NAME:
            return response(404)
        self.requests.append((request.header("Range"), request.header("If-Range")))
        wanted = request.header("Range")
        if wanted and self.range_answer is not None:
            return self.range_answer
        validators = [("ETag", self.etag)] if self.etag else []
        if self.dates:
            validators += [("Last-Modified", self.dates[0]), ("Date", self.dates[1])]
        if wanted and request.header("If-Range") in [value for _, value in validators[:2]]:
            start = int(wanted[len("bytes="):-1])
            rest = self.package[start:]
            return response(206, rest, headers=[
                ("Content-Range", f"bytes {start}-{len(self.package) - 1}/{len(self.package)}"),
                *validators])
        whole = response(200, self.package, headers=validators)
        head = len(whole) - len(self.package)
        if self.hold_at is not None:
            hold, self.hold_at = self.hold_at, None
            return [whole[:head + hold], HANG]
        if self.cut_at is None:
            return whole
        cut, self.cut_at = self.cut_at, None
        return [whole[:head + cut], ABORT]

    def cut_download(self, at):
        """A first run, in a fresh installation, whose download is cut after at most `at` bytes
        of the package (what was in flight when the connection was reset is lost); returns how
        many it kept."""
        for name in ("quorlan.jar.new", "quorlan.jar.new.resume"):
            remove(self.path(name))
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), self.installed)
        self.cut_at = at
        result = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.returncode),
                         (CHECKING + transfer_lines()
                          + b"download failed: Error while downloading file", 0), result.stderr)
        kept = read(self.path("quorlan.jar.new"))
        self.assertTrue(0 < len(kept) <= at and self.package.startswith(kept), len(kept))
        return len(kept)

    def test_a_cut_download_is_resumed_where_it_stopped(self):
        at = len(NEW) * 9 // 10
        with ScriptedServer(self.answer):
            kept = self.cut_download(at)
            result = self.run_keelpost("-u")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + transfer_lines(fresh=False)
                          + b"the package came as a download resumed from byte %d of %d\n"
                          % (kept, len(NEW)), b"", 0))
        self.assertEqual(self.requests, [(None, None), (f"bytes={kept}-", ETAG)])
        self.assertInstalled()
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), self.signature)

    def test_a_resumption_the_server_does_not_make_falls_back_to_the_whole_package(self):
        at = len(NEW) // 2
        cannot = b"the cut download of '" + URL.encode() + b"' cannot be resumed: "

        def rest(kept, last=len(NEW) - 1, length=len(NEW), first=None):
            first = kept if first is None else first
            return [("Content-Range", f"bytes {first}-{last}/{length}"), ("ETag", ETAG)]

        cases = [
            # what the server does with the Range request (given where the part ends), what the
            # run says on standard error (all of it, or how it starts where a cause follows),
            # whether it asks for the whole package once more
            ("sends the whole file", lambda kept: response(200, NEW, headers=[("ETag", ETAG)]),
             cannot + b"the server sent the whole file instead of the rest", True, False),
            ("sends the file that replaced it",
             lambda kept: response(200, NEW, headers=[("ETag", '"another-release"')]),
             b"the package at '" + URL.encode() + b"' changed since its download was cut", True,
             False),
            ("resumes from another byte",
             lambda kept: response(206, NEW[kept - 10:], headers=rest(kept, first=kept - 10)),
             cannot + b"the server sent another part than the rest", True, True),
            ("states a range that ends before the file does",
             lambda kept: response(206, NEW[kept:], headers=rest(kept, last=len(NEW) - 2)),
             cannot + b"the server sent another part than the rest", True, True),
            ("states another length of the file",
             lambda kept: response(206, NEW[kept:], headers=rest(kept, length=len(NEW) + 1)),
             cannot + b"the server sent another part than the rest", True, True),
            ("refuses the range", lambda kept: response(416),
             cannot + b"the server answered 416", True, True),
            ("resets every request with a range", lambda kept: [ABORT],
             cannot + b"Failed to GET from '" + URL.encode() + b"': ", False, True),
            ("sends the rest without a length",
             lambda kept: response(206, NEW[kept:], headers=rest(kept), length=False),
             cannot + b"Failed to get content length from '" + URL.encode() + b"'", True, True),
            ("sends the rest encoded", lambda kept: response(
                206, NEW[kept:], headers=rest(kept) + [("Content-Encoding", "gzip")]),
             cannot + b"Failed to GET from '" + URL.encode() + b"': the answer is encoded (gzip),"
             b" which keelpost never asks for", True, True),
            ("cuts the rest", lambda kept: [response(206, NEW[kept:], headers=rest(kept))[:5000],
                                            ABORT],
             cannot + b"the rest did not arrive: Error while downloading file: ", False, True),
        ]
        for what, answer, line, whole_line, asks_again in cases:
            with self.subTest(what):
                self.requests = []
                self.range_answer = None
                with ScriptedServer(self.answer):
                    kept = self.cut_download(at)
                    self.range_answer = answer(kept)
                    result = self.run_keelpost("-u")
                self.assertEqual(result.returncode, 0, result.stderr)
                if whole_line:
                    self.assertEqual(result.stderr, line + FALLBACK)
                else:
                    self.assertTrue(result.stderr.startswith(line), result.stderr)
                    self.assertTrue(result.stderr.endswith(FALLBACK), result.stderr)
                    self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stdout.endswith(b"the package came whole: %d bytes\n"
                                                       % len(NEW)), result.stdout)
                self.assertEqual(self.requests, [(None, None), (f"bytes={kept}-", ETAG)]
                                 + [(None, None)] * asks_again)
                self.assertInstalled()

    def test_a_download_ended_by_a_signal_is_resumed_by_the_next_run(self):
        at = len(NEW) // 2
        for ending in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            with self.subTest(ending.name):
                self.requests = []
                for name in ("quorlan.jar.new", "quorlan.jar.new.resume"):
                    remove(self.path(name))
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                write(self.path("last/quorlan.jar.minisig"), self.installed)
                self.hold_at = at
                with ScriptedServer(self.answer):
                    # Interrupts at their default, as a terminal's Ctrl-C finds a program.
                    first = self.start_keelpost(
                        "-u", preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                    try:
                        # The record is made before the part, which then grows to `at`.
                        wait_for(lambda: os.path.exists(self.path("quorlan.jar.new"))
                                 and os.path.getsize(self.path("quorlan.jar.new")) == at
                                 and os.path.exists(self.path("quorlan.jar.new.resume")),
                                 "the first half of the package on disk")
                    finally:
                        first.send_signal(ending)
                        first.communicate(timeout=60)
                    self.assertEqual(first.returncode, -ending)
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (CHECKING + transfer_lines(fresh=False)
                                  + b"the package came as a download resumed from byte %d of %d\n"
                                  % (at, len(NEW)), b"", 0))
                self.assertEqual(self.requests, [(None, None), (f"bytes={at}-", ETAG)])
                self.assertInstalled()

    def test_a_changed_package_is_fetched_whole(self):
        # If-Range no longer matches: the server sends the new file whole, which is installed.
        at = len(NEW) // 2
        with ScriptedServer(self.answer):
            self.cut_download(at)
            self.etag = '"another-release"'
            self.package = NEW[::-1]
            served = os.path.join(self.docroot, NAME)
            write(served, self.package)
            sign(served, "a")
            result = self.run_keelpost("-u")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(b"the package came whole: %d bytes\n"
                                               % len(NEW)), result.stdout)
        self.assertInstalled(NEW[::-1])

    def test_only_a_validator_that_names_exactly_one_file_asks_for_the_rest(self):
        # A date stands for one file only when it is at least a minute older than the answer's
        # Date, and only an answer without an entity tag is asked about by its date.
        day_before = "Sun, 03 Jan 2027 05:49:42 GMT"
        date = "Mon, 04 Jan 2027 05:49:42 GMT"
        cases = [
            # the ETag, (Last-Modified, Date), what the second run sends in If-Range
            (ETAG, (day_before, date), ETAG),
            (None, (day_before, date), day_before),
            (None, ("Mon, 04 Jan 2027 05:48:42 GMT", date), "Mon, 04 Jan 2027 05:48:42 GMT"),
            (None, ("Mon, 04 Jan 2027 05:48:43 GMT", date), None),
            (None, (date, date), None),
            ('W/"weak"', (day_before, date), None),
        ]
        for etag, dates, sent in cases:
            with self.subTest(etag=etag, dates=dates):
                self.requests = []
                self.etag, self.dates = etag, dates
                with ScriptedServer(self.answer):
                    kept = self.cut_download(len(NEW) // 2)
                    result = self.run_keelpost("-u")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.requests, [(None, None),
                                                 (f"bytes={kept}-" if sent else None, sent)])
                self.assertInstalled()

    def test_only_a_part_that_can_be_trusted_is_resumed(self):
        at = len(NEW) // 3
        record = self.path("quorlan.jar.new.resume")
        cases = [
            # how the server differs before the cut, or what is done to what the cut left; the
            # second run asks for the whole package
            ("a weak ETag", lambda: setattr(self, "etag", 'W/"weak"'), None),
            ("a part of another account", None,
             lambda: os.chown(self.path("quorlan.jar.new"), NOBODY, NOBODY)),
            ("a part as long as the package", None,
             lambda: write(self.path("quorlan.jar.new"), NEW)),
            ("a record of another URL", None,
             lambda: write(record, read(record).replace(URL.encode(), URL.encode() + b".old"))),
            ("a record longer than any that a run writes", None,
             lambda: write(record, read(record).replace(b"\nlength ", b"\nlength " + b"0" * 4096))),
            ("a record one byte longer than one that is read", None,
             lambda: write(record, padded(read(record), 4097))),
        ]
        for what, before_cut, after_cut in cases:
            with self.subTest(what):
                self.requests = []
                self.etag = ETAG
                with ScriptedServer(self.answer):
                    if before_cut:
                        before_cut()
                    self.cut_download(at)
                    if after_cut:
                        after_cut()
                    result = self.run_keelpost("-u")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.requests, [(None, None), (None, None)])
                self.assertInstalled()

    def test_a_part_and_its_record_are_writable_by_their_owner_only_under_any_umask(self):
        # Another account that could write them could choose the bytes the next run trusts
        # (the part is hashed, but its record says which file it is the start of).
        with ScriptedServer(self.answer), umask(0):
            self.cut_download(len(NEW) // 2)
        parts = [self.path("quorlan.jar.new"), self.path("quorlan.jar.new.resume")]
        self.assertEqual(modes(parts), dict.fromkeys(parts, 0o644))

    def test_a_build_without_keys_resumes_nothing(self):
        at = len(NEW) // 2
        with ScriptedServer(self.answer):
            self.cut_at = at
            first = sandbox.run([UNSIGNED_BIN, "-u"], cwd=self.updater)
            self.assertEqual(sorted(os.listdir(self.updater)),
                             ["last", "quorlan.jar.new", "version.txt"])
            second = sandbox.run([UNSIGNED_BIN, "-u"], cwd=self.updater)
        self.assertEqual((first.returncode, second.returncode, second.stderr), (0, 0, b""))
        self.assertEqual(self.requests, [(None, None), (None, None)])
        self.assertEqual(read(self.path("last/quorlan.jar")), NEW)


if __name__ == "__main__":
    unittest.main()
