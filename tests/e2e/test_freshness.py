"""The freshness statement, end to end: a build with trusted keys and a key of the statement
(signed_build.py --freshness; the keys in KEELPOST_SIGNING_KEYS, f the statement's) asks after
every update check for /keelpost-freshness.txt and its signature, made here with minisign and with
scripts/freshness.sh. A statement that cannot be had or believed, an installation held back on an
older release and a package that is not the one the statement names each stop the run with one
line, and change no file but the kept statement."""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import PACKAGE_TIME, InstallationTest, read, transfer_lines, write  # noqa: E402
from sandbox import ORIGIN, Nginx  # noqa: E402

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
SCRIPT = os.path.join(os.environ["KEELPOST_SOURCE_DIR"], "scripts", "freshness.sh")
NAME = "quorlan-2.4-latest.jar"
URL = ORIGIN + "/" + NAME
STATEMENT = "keelpost-freshness.txt"
STATEMENT_URL = ORIGIN + "/" + STATEMENT
KEPT = "last/keelpost-freshness.txt.minisig"
PACKAGE = os.urandom(300 * 1024)
OLD_PACKAGE = b"the installed package"
UP_TO_DATE = b"running update...\nall up to date\n"
SUBJECT = b"the freshness statement from '" + STATEMENT_URL.encode() + b"' "
DAY = 86400


def sign(path, key, comment=None):
    """Signs `path` into path.minisig with the key `key` (a: releases; f: the statement), with
    minisign's default trusted comment or `comment`."""
    options = [] if comment is None else ["-t", comment]
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, key + ".key"), "-m", path,
                    *options], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return read(path + ".minisig")


def key_id(name):
    """The key id as keelpost names it (minisign's comment leaves out leading zeros)."""
    return read(os.path.join(KEYS, name + ".pub")).split(b"\n")[0].split()[-1].rjust(16, b"0")


def time_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds)).encode() + (
        b" (%d)" % seconds)


def b2(data):
    return hashlib.blake2b(data).hexdigest()


class Freshness(InstallationTest):
    UPDATER = "app/updater"

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        write(self.path("version.txt"), b"2.4")
        self.serve(NAME, PACKAGE, PACKAGE_TIME)
        self.package_signature = sign(os.path.join(self.docroot, NAME), "a")

    def publish(self, *options):
        """The statement for the server's packages, as the publisher's cron job writes it."""
        result = subprocess.run(["bash", SCRIPT, "-s", os.path.join(KEYS, "f.key"), *options,
                                 self.docroot], capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        return read(os.path.join(self.docroot, STATEMENT + ".minisig"))

    def statement(self, text, signed_at, expires, key="f", file=STATEMENT):
        """A statement of `text` with these times in its trusted comment."""
        path = os.path.join(self.docroot, STATEMENT)
        write(path, text)
        return sign(path, key, f"timestamp:{signed_at}\tfile:{file}\texpires:{expires}")

    def install(self, package, newer=True):
        """An installed package with its signature, dated after the server's one (so the
        update check answers 304) or before it."""
        write(self.path("last/quorlan.jar"), package,
              PACKAGE_TIME + (3600 if newer else -3600))
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, NAME)
            write(copy, package)
            write(self.path("last/quorlan.jar.minisig"),
                  sign(copy, "a", f"timestamp:1\tfile:{NAME}\thashed"))

    def snapshot(self):
        found = {}
        for root, _, names in os.walk(self.updater):
            for n in names:
                path = os.path.join(root, n)
                found[os.path.relpath(path, self.updater)] = read(path)
        return found

    def run_update(self):
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = [e["request"] for e in server.access_log()]
        return result, log

    def assertStopped(self, result, line, stdout=UP_TO_DATE, stderr_before=b""):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (101, stdout, stderr_before + line + b"\n"))


class HealthyTest(Freshness):
    def test_up_to_date_with_the_statement_kept(self):
        self.install(PACKAGE)
        signature = self.publish()
        self.assertEqual(read(os.path.join(self.docroot, STATEMENT)),
                         f"/{NAME} {b2(PACKAGE)}\n".encode())
        result, log = self.run_update()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, UP_TO_DATE, b""))
        self.assertEqual(log, [f"HEAD /{NAME} HTTP/1.1", f"GET /{STATEMENT} HTTP/1.1",
                               f"GET /{STATEMENT}.minisig HTTP/1.1"])
        self.assertEqual(read(self.path(KEPT)), signature)
        # What an administrator runs by hand to see the statement that was believed last.
        check = subprocess.run(["minisign", "-V", "-p", os.path.join(KEYS, "f.pub"), "-m",
                                os.path.join(self.docroot, STATEMENT), "-x", self.path(KEPT)],
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_the_current_release_is_installed(self):
        self.install(OLD_PACKAGE, newer=False)
        signature = self.publish("-d", "1")
        result, _ = self.run_update()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"running update...\nnew appserver version detected\n"
                         + transfer_lines() + b"the package came whole: %d bytes\n" % len(PACKAGE))
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(read(self.path(KEPT)), signature)
        expires = int(signature.split(b"expires:")[1].split(b"\n")[0])
        signed_at = int(signature.split(b"timestamp:")[1].split(b"\t")[0])
        self.assertEqual(expires - signed_at, DAY)

    def test_the_kept_statement_is_the_last_one_believed(self):
        self.install(PACKAGE)
        now = int(time.time())
        text = f"/{NAME} {b2(PACKAGE)}\n".encode()
        write(self.path(KEPT), self.statement(text, now - 60, now + DAY))
        newer = self.statement(text, now - 30, now + DAY)
        result, _ = self.run_update()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(self.path(KEPT)), newer)
        # The same statement again: the kept one is left as it is, not written anew.
        kept = os.stat(self.path(KEPT)).st_ino
        result, _ = self.run_update()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(self.path(KEPT)).st_ino, kept)
        self.assertEqual(sorted(os.listdir(self.path("last"))),
                         ["keelpost-freshness.txt.minisig", "quorlan.jar", "quorlan.jar.minisig"])


class RefusalTest(Freshness):
    def test_each_statement_that_is_not_believed_stops_the_run(self):
        now = int(time.time())
        good = f"/{NAME} {b2(PACKAGE)}\n".encode()
        served = os.path.join(self.docroot, STATEMENT)
        skew = 3600
        cases = [
            ("no statement", lambda: None,
             SUBJECT + b"cannot be had: '" + STATEMENT_URL.encode() + b"' answered 404"),
            ("no signature", lambda: (self.statement(good, now, now + DAY),
                                      os.remove(served + ".minisig")),
             SUBJECT + b"has no signature: '" + STATEMENT_URL.encode()
             + b".minisig' answered 404"),
            ("signed by a release key", lambda: self.statement(good, now, now + DAY, key="a"),
             SUBJECT + b"is not signed by a key of the freshness statement: the signature was"
             b" made by key " + key_id("a") + b", which this build trusts for releases only"),
            ("changed after signing", lambda: (self.statement(good, now, now + DAY),
                                               write(served, good.replace(b"/", b"/x", 1))),
             SUBJECT + b"does not match its signature: it is not the file that key "
             + key_id("f") + b" signed"),
            ("signed for another file",
             lambda: self.statement(good, now, now + DAY, file="quorlan.jar"),
             SUBJECT + b"is signed for another file: its signature is for 'quorlan.jar', and it"
             b" is served as 'keelpost-freshness.txt'"),
            ("no expiry", lambda: (write(served, good), sign(served, "f")),
             SUBJECT + b"carries no expiry: its trusted comment has no expires: field in seconds"
             b" since 1970"),
            ("expired", lambda: self.statement(good, now - 8 * DAY, now - DAY),
             SUBJECT + b"expired at " + time_text(now - DAY) + b" (it was signed at "
             + time_text(now - 8 * DAY) + b"; 1 hour is allowed for clocks that differ): the"
             b" publisher may have stopped re-signing it, or the update server, a mirror or a"
             b" cache keeps serving an old one; no update is taken until a current one is"
             b" served"),
            ("signed in the future", lambda: self.statement(good, now + 2 * skew, now + DAY),
             None),
            ("older than the kept one", lambda: (
                write(self.path(KEPT), self.statement(good, now, now + DAY)),
                self.statement(good, now - 100, now + DAY)),
             SUBJECT + b"is older than the last one this installation believed: it was signed at "
             + time_text(now - 100) + b", the last one at " + time_text(now) + b"; the update"
             b" server, a mirror or a cache serves an old statement"),
            ("too large", lambda: (write(served, good * 500), sign(served, "f")),
             SUBJECT + b"cannot be had: '" + STATEMENT_URL.encode() + b"' is larger than 64 KiB,"
             b" which no statement is"),
            ("a line that does not read", lambda: self.statement(
                good + b"/other.jar 123\n", now, now + DAY),
             SUBJECT + b"cannot be read: its line 2 is not a package's path, one space and its"
             b" BLAKE2b-512 hash in hexadecimal, ending with a line break"),
            ("the package not named", lambda: self.statement(
                good.replace(NAME.encode(), b"quorlan-2.3-latest.jar"), now, now + DAY),
             b"the freshness statement from '" + STATEMENT_URL.encode() + b"' (signed at "
             + time_text(now) + b") names no package at '/" + NAME.encode() + b"': the publisher"
             b" must list every package that installations follow"),
        ]
        for what, prepare, line in cases:
            with self.subTest(what):
                for name in os.listdir(self.docroot):
                    if name.startswith(STATEMENT):
                        os.remove(os.path.join(self.docroot, name))
                for name in os.listdir(self.path("last")):
                    os.remove(self.path("last/" + name))
                self.install(PACKAGE)
                prepare()
                before = self.snapshot()
                result, _ = self.run_update()
                if line is None:  # the machine's time is read when the run starts
                    self.assertTrue(result.stderr.startswith(
                        SUBJECT + b"was signed at " + time_text(now + 2 * skew)
                        + b", more than 1 hour after this machine's time, "), result.stderr)
                    self.assertTrue(result.stderr.endswith(
                        b": this machine's clock is behind; set it right\n"), result.stderr)
                    self.assertEqual((result.returncode, result.stdout), (101, UP_TO_DATE))
                else:
                    self.assertStopped(result, line)
                if what == "the package not named":  # believed, and so kept
                    before[KEPT] = read(served + ".minisig")
                self.assertEqual(self.snapshot(), before)


class HeldBackTest(Freshness):
    def test_an_answer_of_nothing_new_against_the_statement_stops_the_run(self):
        # The server answers 304 for the installed package, but the statement names the one it
        # serves: a mirror or a cache that stays on the old release, say.
        self.install(OLD_PACKAGE)
        signature = self.publish()
        before = self.snapshot()
        result, _ = self.run_update()
        signed_at = int(signature.split(b"timestamp:")[1].split(b"\t")[0])
        self.assertStopped(result, (
            b"the update server, a mirror or a cache serves an older release than the one"
            b" published at " + time_text(signed_at) + b": the update check of '" + URL.encode()
            + b"' offered no newer package, but the freshness statement signed then names another"
            b" one there than the installed package"))
        # The statement was believed, so it is kept; nothing else changed.
        before[KEPT] = signature
        self.assertEqual(self.snapshot(), before)

    def test_a_package_that_is_not_the_current_release_is_refused(self):
        # The server serves an earlier signed release whole, while the statement names another.
        self.install(OLD_PACKAGE, newer=False)
        now = int(time.time())
        self.statement(f"/{NAME} {b2(b'the current release')}\n".encode(), now, now + DAY)
        before = self.snapshot()
        result, _ = self.run_update()
        ident = b2(OLD_PACKAGE)[:32].encode()
        self.assertStopped(
            result,
            b"the package from '" + URL.encode() + b"' is not the current release: the"
            b" freshness statement signed at " + time_text(now) + b" names another file there",
            stdout=b"running update...\nnew appserver version detected\n" + transfer_lines(),
            stderr_before=b"no patch for the installed package: '" + URL.encode() + b".patches/"
            + ident + b".zst' answered 404; downloading the whole package\n")
        before[KEPT] = read(os.path.join(self.docroot, STATEMENT + ".minisig"))
        self.assertEqual(self.snapshot(), before)

    def test_a_package_signed_by_the_statements_key_is_refused(self):
        # The online key signs the statement only: a package it signed is not installed.
        self.install(OLD_PACKAGE, newer=False)
        sign(os.path.join(self.docroot, NAME), "f")
        self.publish()
        before = self.snapshot()
        result, _ = self.run_update()
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertTrue(result.stderr.endswith(
            b"the package from '" + URL.encode() + b"' is not signed by a trusted key: the"
            b" signature was made by key " + key_id("f") + b", which this build trusts for the"
            b" freshness statement only\n"), result.stderr)
        before[KEPT] = read(os.path.join(self.docroot, STATEMENT + ".minisig"))
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
