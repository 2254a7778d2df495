"""Signed releases, end to end: a build that trusts two keys (made with minisign by
signed_build.py, in KEELPOST_SIGNING_KEYS) installs a file only with a valid signature of one of
them, served beside it, and keeps the package's; every refusal leaves every file as it was and
stops the run with one line that names the file, its URL and why. The build without keys
(KEELPOST_UNSIGNED_BIN) asks for no signature at all."""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

from installation import (PACKAGE_TIME, InstallationTest, modes, read, transfer_lines,  # noqa: E402
                          umask, write)
from sandbox import ORIGIN, Nginx, ScriptedServer, response  # noqa: E402

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
UNSIGNED_BIN = os.environ["KEELPOST_UNSIGNED_BIN"]
PACKAGE = os.urandom(2 * 1024 * 1024 + 5)
OLD_PACKAGE = b"the installed package"
SYNC = b"@echo off\r\nrem sync\r\n"
NAME = "quorlan-2.4-latest.jar"
URL = ORIGIN + "/" + NAME
UPDATE = b"running update...\nnew appserver version detected\n" + transfer_lines()
# The line that says how the package came, when it came whole.
WHOLE = b"the package came whole: %d bytes\n" % len(PACKAGE)


# What a refusal for a signature of other bytes adds, the package kept.
KEPT = (b"; a cache in front of the server may still hold the previous release's signature: the "
        b"package is kept, and the next run checks it again without downloading it")


def no_patch(installed):
    """What a run says on standard error when the server has no patch from `installed`."""
    ident = hashlib.blake2b(installed).hexdigest()[:32].encode()
    return (b"no patch for the installed package: '" + URL.encode() + b".patches/" + ident
            + b".zst' answered 404; downloading the whole package\n")


def key_id(name):
    """The key id as keelpost names it, 16 hex digits, from the comment of the key's .pub file
    (where minisign leaves out leading zeros)."""
    return read(os.path.join(KEYS, name + ".pub")).split(b"\n")[0].split()[-1].rjust(16, b"0")


def sign(path, key="a", *options):
    """Signs `path` into path.minisig with the key `key` (a and b are trusted, c is not)."""
    secret = os.path.join(KEYS, key + ".key")
    if not os.path.exists(secret):  # the untrusted key, made on first use
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(KEYS, key + ".pub"),
                        "-s", secret], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", secret, "-m", path, *options], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return read(path + ".minisig")


class Signed(InstallationTest):
    UPDATER = "app/updater"

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        write(self.path("version.txt"), b"2.4")
        self.serve(NAME, PACKAGE, PACKAGE_TIME)
        self.signature = sign(os.path.join(self.docroot, NAME))
        self.serve("sync.cmd", SYNC)
        sign(os.path.join(self.docroot, "sync.cmd"))
        self.serve("version.txt", b"2.4")
        sign(os.path.join(self.docroot, "version.txt"))

    def snapshot(self):
        found = {}
        for root, _, names in os.walk(self.updater):
            for n in names:
                path = os.path.join(root, n)
                found[os.path.relpath(path, self.updater)] = read(path)
        return found

    def install_old(self, signature=None):
        """An installed package older than the server's, with its signature when given."""
        write(self.path("last/quorlan.jar"), OLD_PACKAGE, PACKAGE_TIME - 3600)
        if signature is not None:
            write(self.path("last/quorlan.jar.minisig"), signature)

    def assertRefused(self, result, before, line, installed=None):
        """The run stopped with `line`, after the line that no patch was found for `installed`
        when a package was installed, and changed nothing."""
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertEqual(result.stderr, (no_patch(installed) if installed else b"") + line + b"\n")
        after = self.snapshot()
        if line.endswith(KEPT):
            # A trusted signature of other bytes: the package is kept beside its record, for the
            # next run to check again.
            self.assertEqual(after.pop("quorlan.jar.new"), read(os.path.join(self.docroot, NAME)))
            self.assertTrue(after.pop("quorlan.jar.new.refused").startswith(
                b"url " + URL.encode() + b"\n"))
        self.assertEqual(after, before)


class PackageTest(Signed):
    def test_a_signed_package_is_installed_with_its_signature(self):
        self.install_old()
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = [e["request"] for e in server.access_log()]
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, UPDATE + WHOLE, no_patch(OLD_PACKAGE)))
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), self.signature)
        ident = hashlib.blake2b(OLD_PACKAGE).hexdigest()[:32]
        self.assertEqual(log, [f"HEAD /{NAME} HTTP/1.1", f"GET /{NAME}.patches/{ident}.zst HTTP/1.1",
                               f"GET /{NAME} HTTP/1.1", f"GET /{NAME}.minisig HTTP/1.1"])
        # What an administrator runs by hand to check the running package.
        check = subprocess.run(
            ["minisign", "-V", "-p", os.path.join(KEYS, "a.pub"), "-m",
             self.path("last/quorlan.jar"), "-x", self.path("last/quorlan.jar.minisig")],
            capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def assertPairChecks(self, suffix=""):
        """minisign, as an administrator runs it, finds the installed package and its signature
        (or the previous ones) in step."""
        check = subprocess.run(
            ["minisign", "-V", "-p", os.path.join(KEYS, "a.pub"), "-m",
             self.path("last/quorlan.jar" + suffix),
             "-x", self.path("last/quorlan.jar.minisig" + suffix)],
            capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def last(self):
        return {name: read(self.path("last/" + name)) for name in os.listdir(self.path("last"))}

    def test_the_installed_signature_stays_the_installed_packages_own(self):
        # A package that cannot be put in place (held open by the service on Windows; here its
        # rename made to fail), a signature that cannot be kept beside it, and runs killed
        # between the renames of the package and of its signature: after each run that was not
        # killed, the pair checks out.
        with tempfile.TemporaryDirectory() as scratch:
            old = os.path.join(scratch, "quorlan.jar")
            write(old, OLD_PACKAGE)
            old_signature = sign(old, "a", "-t", f"timestamp:1\tfile:{NAME}\thashed")
        env = sandbox.clean_env()
        if "ASAN_OPTIONS" in env:  # LeakSanitizer cannot work under ptrace
            env["ASAN_OPTIONS"] += ":detect_leaks=0"

        def run_failing(*injection):
            # The renames of a signed update: the package into last/, onto last/quorlan.jar,
            # then its signature; made to fail or killed at the one given.
            return subprocess.run(["strace", "-qq", "-f", "-o", "/dev/null", "-e",
                                   "inject=renameat:" + ":".join(injection),
                                   sandbox.KEELPOST_BIN, "-u"],
                                  cwd=self.updater, capture_output=True, env=env, timeout=120)

        self.install_old(old_signature)
        with Nginx(self.docroot):
            held = run_failing("error=EBUSY", "when=2")
        self.assertEqual((held.stdout, held.returncode),
                         (UPDATE + WHOLE + b"could not move quorlan.jar.new to last/quorlan.jar\n",
                          0),
                         held.stderr)
        self.assertEqual(self.last(), {"quorlan.jar": OLD_PACKAGE,
                                       "quorlan.jar.minisig": old_signature})
        self.assertPairChecks()

        # Where the signature waits for the package, something that cannot be cleared.
        waiting = self.path("last/quorlan.jar.minisig.new")
        os.mkdir(waiting)
        with Nginx(self.docroot):
            unkept = self.run_keelpost("-u")
        self.assertEqual((unkept.stdout, unkept.stderr, unkept.returncode),
                         (UPDATE + WHOLE, no_patch(OLD_PACKAGE)
                          + b"cannot keep the signature of the package from '"
                          + URL.encode() + b"' as last/quorlan.jar.minisig\n", 101))
        self.assertFalse(os.path.lexists(self.path("quorlan.jar.new")))
        os.rmdir(waiting)
        self.assertEqual(self.last(), {"quorlan.jar": OLD_PACKAGE,
                                       "quorlan.jar.minisig": old_signature})

        for killed_at, installed in ((3, PACKAGE), (1, OLD_PACKAGE)):
            with self.subTest(killed_at=killed_at):
                self.install_old(old_signature)
                # The way back that an earlier case left, which a killed run leaves as it is.
                earlier = {name: data for name, data in self.last().items()
                           if name.endswith(".previous")}
                with Nginx(self.docroot):
                    killed = run_failing("signal=KILL", f"when={killed_at}")
                    self.assertEqual(killed.returncode, -9, killed.stderr)
                    # The installed pair was kept under second names before the renames.
                    self.assertEqual(self.last(), {
                        "quorlan.jar": installed, "quorlan.jar.minisig": old_signature,
                        "quorlan.jar.minisig.new": self.signature,
                        "quorlan.jar.previous.new": OLD_PACKAGE,
                        "quorlan.jar.minisig.previous.new": old_signature, **earlier})
                    after = self.run_keelpost("-u")
                self.assertEqual(after.returncode, 0, after.stderr)
                self.assertEqual(self.last(), {"quorlan.jar": PACKAGE,
                                               "quorlan.jar.minisig": self.signature,
                                               "quorlan.jar.previous": OLD_PACKAGE,
                                               "quorlan.jar.minisig.previous": old_signature})
                self.assertPairChecks()
                self.assertPairChecks(".previous")

    def test_what_a_killed_run_left_waiting_in_last_is_settled(self):
        # A run killed between its renames leaves the new package waiting in last/ and its
        # signature too. The next run, even one that finds the package up to date, removes the
        # package and keeps the signature only when it signs the installed package.
        with tempfile.TemporaryDirectory() as scratch:
            old = os.path.join(scratch, NAME)
            write(old, OLD_PACKAGE)
            by_a = sign(old, "a", "-t", f"timestamp:1\tfile:{NAME}\thashed")
            by_b = sign(old, "b", "-t", f"timestamp:2\tfile:{NAME}\thashed")
        cases = [
            # what waits in last/, the signature beside the installed package afterwards
            ("the new package and its signature",
             {"quorlan.jar.new": PACKAGE, "quorlan.jar.minisig.new": self.signature}, by_a),
            ("the new package alone", {"quorlan.jar.new": PACKAGE}, by_a),
            ("another signature of the installed package", {"quorlan.jar.minisig.new": by_b},
             by_b),
            ("no minisign signature", {"quorlan.jar.minisig.new": b"untrusted comment\n"}, by_a),
        ]
        for what, waiting, kept in cases:
            with self.subTest(what):
                # Newer than the served package: the server answers 304.
                write(self.path("last/quorlan.jar"), OLD_PACKAGE, PACKAGE_TIME + 3600)
                write(self.path("last/quorlan.jar.minisig"), by_a)
                for name, content in waiting.items():
                    write(self.path("last/" + name), content)
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"running update...\nall up to date\n", b"", 0))
                self.assertEqual(self.last(), {"quorlan.jar": OLD_PACKAGE,
                                               "quorlan.jar.minisig": kept})

    def test_a_signature_of_no_declared_length_is_read_no_further_than_a_signature_goes(self):
        # Sent in chunks, without Content-Length: the body is cut once it passes 8 KiB.
        padded = self.signature + b"#" * 8192

        def answer(request):
            if request.method == "HEAD":
                return response(200, headers=[("Content-Length", str(len(PACKAGE)))],
                                length=False)
            if request.target == "/" + NAME:
                return response(200, PACKAGE)
            if request.target == "/" + NAME + ".minisig":
                chunks = b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                                  for part in (padded[:4096], padded[4096:]))
                return response(200, chunks + b"0\r\n\r\n", length=False,
                                headers=[("Transfer-Encoding", "chunked")])
            return response(404)

        self.install_old()
        before = self.snapshot()
        with ScriptedServer(answer):
            result = self.run_keelpost("-u")
        self.assertRefused(result, before, b"the package from '" + URL.encode()
                           + b"' has no signature: '" + URL.encode()
                           + b".minisig' is larger than 8 KiB, which no signature is",
                           OLD_PACKAGE)

    def test_a_pair_cut_between_its_renames_is_settled_by_any_next_run(self):
        # A run killed after the package reached last/quorlan.jar and before its signature did;
        # then a migration, or an update that stops at once on a version.txt it cannot read.
        with tempfile.TemporaryDirectory() as scratch:
            old = os.path.join(scratch, "quorlan.jar")
            write(old, OLD_PACKAGE)
            old_signature = sign(old, "a", "-t", f"timestamp:1\tfile:{NAME}\thashed")

        def unreadable_version():
            os.remove(self.path("version.txt"))
            os.mkdir(self.path("version.txt"))
            try:
                return self.run_keelpost("-u")
            finally:
                os.rmdir(self.path("version.txt"))
                write(self.path("version.txt"), b"2.4")

        cases = [
            # the next run, and the status it ends with
            ("a migration", lambda: self.run_keelpost(), 0),
            ("an update stopped by version.txt", unreadable_version, 101),
        ]
        for what, next_run, status in cases:
            with self.subTest(what):
                for name in os.listdir(self.path("last")):
                    os.remove(self.path("last/" + name))
                self.install_old(old_signature)
                with Nginx(self.docroot):
                    killed = self.run_keelpost(
                        "-u", strace=["-e", "inject=renameat:signal=KILL:when=3"])
                    self.assertEqual(killed.returncode, -9, killed.stderr)
                    self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
                    self.assertEqual(next_run().returncode, status)
                self.assertEqual(self.last(), {"quorlan.jar": PACKAGE,
                                               "quorlan.jar.minisig": self.signature,
                                               "quorlan.jar.previous": OLD_PACKAGE,
                                               "quorlan.jar.minisig.previous": old_signature})
                self.assertPairChecks()
                self.assertPairChecks(".previous")

    def test_either_trusted_key_signs(self):
        sign(os.path.join(self.docroot, NAME), "b")
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def test_each_refusal_leaves_everything_as_it_was(self):
        served = os.path.join(self.docroot, NAME)
        with tempfile.TemporaryDirectory() as scratch:
            other = os.path.join(scratch, "other.jar")
            write(other, PACKAGE)
            for_other = sign(other)
        tampered = bytearray(PACKAGE)
        tampered[len(PACKAGE) // 2] ^= 1
        edited = self.signature.replace(b"timestamp:", b"timestamp:1")
        a, b, c = key_id("a"), key_id("b"), None
        subject = b"the package from '" + URL.encode() + b"' "
        cases = [
            ("no signature", lambda: os.remove(served + ".minisig"),
             subject + b"has no signature: '" + URL.encode() + b".minisig' answered 404"),
            ("tampered, same length", lambda: write(served, bytes(tampered), PACKAGE_TIME),
             subject + b"does not match its signature: it is not the file that key " + a
             + b" signed" + KEPT),
            ("untrusted key", lambda: sign(served, "c"), None),
            ("legacy kind", lambda: sign(served, "a", "-l"),
             subject + b"is not signed by a trusted key: its signature (key " + a
             + b") is of minisign's legacy kind, which is not accepted; the publisher must sign"
             b" it again with a current minisign"),
            ("trusted comment edited", lambda: write(served + ".minisig", edited),
             subject + b"is not signed by a trusted key: the trusted comment of its signature was"
             b" not signed by key " + a + b" (it was changed after signing)"),
            ("signed for another file", lambda: write(served + ".minisig", for_other),
             subject + b"is signed for another file: its signature is for 'other.jar', and it is"
             b" served as '" + NAME.encode() + b"'"),
            ("over 8 KiB", lambda: write(served + ".minisig", self.signature + b"#" * 8192),
             subject + b"has no signature: '" + URL.encode()
             + b".minisig' is larger than 8 KiB, which no signature is"),
        ]
        del b, c
        for what, damage, line in cases:
            with self.subTest(what):
                self.setUp_again()
                self.install_old(self.signature)
                damage()
                if line is None:
                    line = (subject + b"is not signed by a trusted key: the signature was made by"
                            b" key " + key_id("c") + b", which this build does not trust")
                before = self.snapshot()
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u")
                self.assertEqual(result.stdout, UPDATE)
                self.assertRefused(result, before, line, installed=OLD_PACKAGE)

    def setUp_again(self):
        """The server's files as setUp made them, the installation's emptied but for version.txt."""
        for name in os.listdir(self.docroot):
            os.remove(os.path.join(self.docroot, name))
        for root, _, names in os.walk(self.updater):
            for n in names:
                os.remove(os.path.join(root, n))
        write(self.path("version.txt"), b"2.4")
        self.serve(NAME, PACKAGE, PACKAGE_TIME)
        self.signature = sign(os.path.join(self.docroot, NAME))
        self.serve("sync.cmd", SYNC)
        sign(os.path.join(self.docroot, "sync.cmd"))

    def test_an_older_release_is_refused(self):
        # The installed package was signed later than the one the server offers.
        with tempfile.TemporaryDirectory() as scratch:
            newer = os.path.join(scratch, "quorlan.jar")
            write(newer, OLD_PACKAGE)
            installed = sign(newer, "b", "-t", f"timestamp:4000000000\tfile:{NAME}\thashed")
        self.install_old(installed)
        before = self.snapshot()
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        served_at = int(self.signature.split(b"timestamp:")[1].split(b"\t")[0])
        self.assertRefused(result, before, installed=OLD_PACKAGE, line=(
            b"the package from '" + URL.encode() + b"' is older than the installed package: it"
            b" was signed at " + time_text(served_at) + b", the installed package was signed at"
            b" 2096-10-02 07:06:40 UTC (4000000000)"))

    def test_a_failed_signature_request_is_named(self):
        self.install_old(self.signature)
        before = self.snapshot()

        def handler(request):
            if request.method == "HEAD":
                return response(200, headers=[("Content-Length", str(len(PACKAGE)))],
                                length=False)
            if request.target == "/" + NAME:
                return response(200, PACKAGE)
            return b"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nuntrusted"  # then cut
        with ScriptedServer(handler):
            result = self.run_keelpost("-u")
        self.assertEqual(result.returncode, 101, result.stderr)
        # The patch broke off the same way: the whole package is fetched instead.
        patch_line, stop_line = result.stderr.splitlines(keepends=True)
        self.assertTrue(patch_line.startswith(b"the patch could not be fetched: ")
                        and patch_line.endswith(b"; downloading the whole package\n"), patch_line)
        self.assertTrue(stop_line.startswith(
            b"the package from '" + URL.encode() + b"' has no signature: the request for '"
            + URL.encode() + b".minisig' failed: "), result.stderr)
        self.assertEqual(self.snapshot(), before)


class ModeTest(Signed):
    def test_what_a_run_creates_is_writable_by_its_owner_only_under_any_umask(self):
        # A service or a script may start keelpost with umask 000; no other account may then
        # change what it installs. The migration, an update, an error answer (without keys).
        def error_answer(request):
            return response(200 if request.method == "HEAD" else 404, b"gone")

        os.remove(self.path("version.txt"))
        self.install_old(self.signature)
        with umask(0):
            with Nginx(self.docroot):
                migration = self.run_keelpost()
                update = self.run_keelpost("-u")
            os.utime(self.path("last/quorlan.jar"), (PACKAGE_TIME - 3600,) * 2)
            with ScriptedServer(error_answer):
                error = sandbox.run([UNSIGNED_BIN, "-u"], cwd=self.updater)
        self.assertEqual([r.returncode for r in (migration, update, error)], [0, 0, 0],
                         [r.stderr for r in (migration, update, error)])
        created = ["version.txt", "sync.cmd", "last/quorlan.jar", "last/quorlan.jar.minisig",
                   "download_error.txt"]
        self.assertEqual(modes(self.path(name) for name in created),
                         {self.path(name): 0o644 for name in created})


def time_text(seconds):
    import time
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds)).encode() + (
        b" (%d)" % seconds)


class MigrationTest(Signed):
    def test_signed_files_are_fetched(self):
        os.remove(self.path("version.txt"))
        with Nginx(self.docroot) as server:
            result = self.run_keelpost()
            log = [e["request"] for e in server.access_log()]
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(log, ["GET /version.txt HTTP/1.1", "GET /version.txt.minisig HTTP/1.1",
                               "GET /sync.cmd HTTP/1.1", "GET /sync.cmd.minisig HTTP/1.1"])
        self.assertEqual(read(self.path("sync.cmd")), SYNC)
        self.assertEqual(read(self.path("version.txt")), b"2.4")
        self.assertFalse(os.path.exists(self.path("sync.cmd.minisig")))

    def test_a_refused_file_is_not_put_in_place(self):
        os.remove(self.path("version.txt"))
        write(os.path.join(self.docroot, "version.txt"), b"9.9")  # same length, not signed so
        before = self.snapshot()
        with Nginx(self.docroot):
            result = self.run_keelpost()
        self.assertRefused(result, before, (
            b"version.txt from '" + ORIGIN.encode() + b"/version.txt' does not match its"
            b" signature: it is not the file that key " + key_id("a") + b" signed"))

    def test_a_signature_of_another_file_is_refused(self):
        # sync.cmd served with the signature of version.txt, and the same bytes.
        self.serve("sync.cmd", b"2.4")
        write(os.path.join(self.docroot, "sync.cmd.minisig"),
              read(os.path.join(self.docroot, "version.txt.minisig")))
        before = self.snapshot()
        with Nginx(self.docroot):
            result = self.run_keelpost()
        self.assertRefused(result, before, (
            b"sync.cmd from '" + ORIGIN.encode() + b"/sync.cmd' is signed for another file: its"
            b" signature is for 'version.txt', and it is served as 'sync.cmd'"))


class UnsignedBuildTest(Signed):
    def test_a_build_without_keys_asks_for_no_signature(self):
        self.install_old()
        with Nginx(self.docroot) as server:
            update = sandbox.run([UNSIGNED_BIN, "-u"], cwd=self.updater)
            migration = sandbox.run([UNSIGNED_BIN], cwd=self.updater)
            log = [e["request"] for e in server.access_log()]
        self.assertEqual((update.returncode, update.stderr), (0, b""))
        self.assertEqual((migration.returncode, migration.stderr), (0, b""))
        self.assertEqual(log, [f"HEAD /{NAME} HTTP/1.1", f"GET /{NAME} HTTP/1.1",
                               "GET /sync.cmd HTTP/1.1"])
        self.assertFalse(os.path.exists(self.path("last/quorlan.jar.minisig")))


if __name__ == "__main__":
    unittest.main()
