"""Odd input from the installation and the command line: version texts, the obsolete files in
every shape a file system allows, a read-only installation and unusual command-line words."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

from installation import CHECKING, TRANSFER, InstallationTest, read, write  # noqa: E402
from sandbox import ORIGIN, ORIGIN_HOST, Nginx, ScriptedServer, response  # noqa: E402

BIN = sandbox.KEELPOST_BIN
PACKAGE = os.urandom(64 * 1024 + 5)
OLD = b"the package that was there before"
SYNC = b"@echo off\r\nrem sync\r\n"


def snapshot(top):
    """Every entry under `top`: a file's content, a link's target, None for a directory."""
    found = {}
    for root, dirs, names in os.walk(top):
        for name in dirs + names:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top)
            if os.path.islink(full):
                found[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[rel] = None
            else:
                found[rel] = read(full)
    return found


def measured_run(command, cwd):
    """Runs `command` to its end; returns its CompletedProcess and its peak resident memory in
    KiB."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command, cwd=cwd, env=sandbox.clean_env(), stdout=out,
                                 stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(command, child.returncode, out.read(), err.read())
    return result, usage.ru_maxrss


class OutsideDirectoryTest(InstallationTest):
    """An installation with `last`, a directory beside it that the program must never touch,
    and an update server with the script and the package."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        self.outside = os.path.join(self.top, "outside")
        os.mkdir(self.outside)
        self.serve("sync.cmd", SYNC)
        self.serve("quorlan-latest.jar", PACKAGE)

    def mount_read_only(self, path):
        self.mount("--bind", path, path)
        subprocess.run(["mount", "-o", "remount,bind,ro", path], check=True)


class VersionTextTest(OutsideDirectoryTest):
    def test_text_that_is_not_utf8_is_a_stop_before_any_request(self):
        cases = [
            b"\xc0\xae\xc0\xae",  # overlong encodings of "."
            b"\xed\xa0\x80",  # an encoded UTF-16 surrogate
            b"\xf4\x90\x80\x80",  # beyond U+10FFFF
            b"2.4\xe2\x82",  # a sequence cut off at the end
            b"\x80",  # a lone continuation byte
            b"2.4-b\xe9ta",  # Latin-1
            b"\xff\xfe2\x00.\x004\x00",  # UTF-16 with its byte-order mark
        ]
        write(self.path("last/quorlan.jar"), OLD, 0)
        for text in cases:
            with self.subTest(text=text):
                write(self.path("version.txt"), text)
                before = snapshot(self.updater)
                with ScriptedServer(lambda r: response(200, PACKAGE)) as server:
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.returncode),
                                 (b"running update...\n", 101))
                self.assertIn(b"version.txt", result.stderr)
                self.assertEqual(server.requests, [])
                self.assertEqual(snapshot(self.updater), before)

    def test_any_text_addresses_the_update_server_alone(self):
        # What the URL parsing makes of the version text inside the request target; whatever
        # it holds, the request goes to the update server and the package to last/quorlan.jar.
        cases = [
            (b"2.4\x00beta", "/quorlan-2.4%00beta-latest.jar"),
            (b"?", "/quorlan-?-latest.jar"),
            (b"#", "/quorlan-"),
            (b"..", "/quorlan-..-latest.jar"),
            (b"/../../../etc/passwd", "/etc/passwd-latest.jar"),
            (b"x/%2e%2E/%2e./y", "/y-latest.jar"),
            (b"1\\..\\..\\x", "/x-latest.jar"),
            (b"\\\\other.test\\share", "/quorlan-//other.test/share-latest.jar"),
            ("2.4-\u00df\u20ac".encode(), "/quorlan-2.4-%C3%9F%E2%82%AC-latest.jar"),
            (b"@other.test:8443/x", "/quorlan-@other.test:8443/x-latest.jar"),
            (b"2.4\r\nX-Injected: yes\r\n", "/quorlan-2.4X-Injected:%20yes-latest.jar"),
        ]

        def answer(request):
            return response(200, b"" if request.method == "HEAD" else PACKAGE)

        for text, target in cases:
            with self.subTest(text=text[:40]):
                write(self.path("version.txt"), text)
                write(self.path("last/quorlan.jar"), OLD, 0)
                with ScriptedServer(answer) as server:
                    result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                                 result.stderr)
                self.assertEqual([(r.method, r.target, r.header("Host"), r.header("X-Injected"))
                                  for r in server.requests],
                                 [("HEAD", target, ORIGIN_HOST, None),
                                  ("GET", target, ORIGIN_HOST, None)])
                self.assertEqual(snapshot(self.updater), {
                    "version.txt": text, "last": None, "last/quorlan.jar": PACKAGE,
                    "last/quorlan.jar.previous": OLD})

    def test_text_near_a_megabyte_makes_a_request_too_large_to_send(self):
        # Short enough to be read, too long for a URL: no request is built from it, the check
        # stops and the transfer fails, touching nothing.
        big = b"v" * (1000 * 1000 - 10)
        url = ORIGIN.encode() + b"/quorlan-" + big + b"-latest.jar"
        cut = url[:300] + b"... (%d bytes)" % len(url)
        write(self.path("version.txt"), big)
        for local_copy, stdout, status in (
                (True, b"running update...\n", 101),
                (False, CHECKING + b"download failed: Failed to GET from '" + cut + b"'", 0)):
            with self.subTest(local_copy=local_copy):
                if local_copy:
                    write(self.path("last/quorlan.jar"), OLD, 0)
                elif os.path.exists(self.path("last/quorlan.jar")):
                    os.remove(self.path("last/quorlan.jar"))
                before = snapshot(self.updater)
                with ScriptedServer(lambda r: response(200, PACKAGE)) as server:
                    result = self.run_keelpost("-u")
                self.assertTrue((result.stdout, result.returncode) == (stdout, status),
                                f"status {result.returncode}, {len(result.stdout)} bytes out")
                self.assertEqual(server.requests, [])
                self.assertTrue(snapshot(self.updater) == before, "files changed")
                if local_copy:
                    # What is wrong, and the URL cut to a readable length.
                    self.assertEqual(result.stderr,
                                     b"update check failed: no response for '" + cut
                                     + b"': the URL is too long for a request "
                                     b"(%d bytes)\n" % len(url))

    def test_only_a_plain_file_of_a_bounded_length_is_read(self):
        secret = os.path.join(self.outside, "secret")
        write(secret, b"only root may read this")
        os.chmod(secret, 0o600)
        sparse = os.path.join(self.outside, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(1536 * 1024 * 1024)
        cannot_read = b"cannot read version.txt: "
        too_large = cannot_read + b"it holds more than 1000000 bytes, more than any URL " \
            b"keelpost sends\n"
        cases = [
            # how version.txt is made, the stop line
            ("a link to a file only root may read", lambda p: os.symlink(secret, p),
             cannot_read + b"it is a symbolic link, which is never followed\n"),
            ("a FIFO", os.mkfifo, cannot_read + b"it is not a regular file\n"),
            ("a megabyte of text", lambda p: write(p, b"v" * (1 << 20)), too_large),
            ("a sparse file of 1.5 GB", lambda p: os.link(sparse, p), too_large),
        ]
        write(self.path("last/quorlan.jar"), OLD, 0)
        for what, make, stop_line in cases:
            with self.subTest(what):
                if os.path.lexists(self.path("version.txt")):
                    os.remove(self.path("version.txt"))
                make(self.path("version.txt"))
                with ScriptedServer(lambda r: response(200, PACKAGE)) as server:
                    result, peak_kib = measured_run([BIN, "-u"], self.updater)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"running update...\n", stop_line, 101))
                self.assertEqual(server.requests, [])
                # Nothing of the file is held in memory, let alone all of it.
                self.assertLess(peak_kib, 200 * 1024)

    def test_a_stop_line_is_one_line_whatever_the_version_text_holds(self):
        # Nothing listens on the update server's port, so the check gets no answer and stops.
        write(self.path("last/quorlan.jar"), OLD, 0)
        cases = [
            (b"2.4\n", b"2.4\\n"),  # as `echo 2.4 > version.txt` writes it
            (b"2.4\r\n", b"2.4\\r\\n"),
            (b"2.4\x1b]0;owned\x07", b"2.4\\x1b]0;owned\\x07"),  # a terminal title change
            (b"2.4\xc2\x9b2J", b"2.4\\u009b2J"),  # erase the screen, in the C1 form
            (b"2.4\x00beta", b"2.4\\x00beta"),  # the line goes on past it, with its reason
        ]
        for text, shown in cases:
            with self.subTest(text=text):
                write(self.path("version.txt"), text)
                result = self.run_keelpost("-u")
                self.assertEqual((result.stdout, result.returncode),
                                 (b"running update...\n", 101))
                line = (b"update check failed: no response for '" + ORIGIN.encode()
                        + b"/quorlan-" + shown + b"-latest.jar': ")
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stderr.endswith(b"\n"), result.stderr)
                self.assertNotIn(b"\x1b", result.stderr)


class ObsoleteFilesTest(OutsideDirectoryTest):
    def test_obsolete_names_in_every_shape(self):
        """Deleting an obsolete name removes that name only: never what a link points to, never
        a directory, and a name that cannot be deleted stays without a word."""
        write(os.path.join(self.outside, "library.dll"), b"keep me")
        write(os.path.join(self.outside, "keys", "id_rsa"), b"keep me too")
        write(os.path.join(self.outside, "script.cmd"), b"not the update server's")
        shapes = [
            # name, how it is made, announced, what is left of it (None: gone)
            ("cygcrypto-0.9.8.dll", lambda p: os.symlink(os.path.join(self.outside,
                                                                      "library.dll"), p),
             True, None),
            ("cyggcc_s-1.dll", lambda p: os.symlink(p, p), False, ("link", None)),
            ("cygiconv-2.dll", lambda p: (write(p, b"x"), os.chmod(p, 0o444)), True, None),
            ("cygintl-8.dll", lambda p: write(os.path.join(p, "inside"), b"x"), True, "dir"),
            ("cygminires.dll", lambda p: (write(p, b"mounted"), self.mount_read_only(p)), True,
             b"mounted"),
            ("id_rsa", lambda p: os.symlink(os.path.join(self.outside, "keys"), p), True, None),
            ("sync.cmd", lambda p: os.symlink(os.path.join(self.outside, "script.cmd"), p), True,
             SYNC),
        ]
        write(self.path("version.txt"), b"2.4")
        for name, make, _, _ in shapes:
            make(self.path(name))
        outside_before = snapshot(self.outside)
        with Nginx(self.docroot):
            result = self.run_keelpost()
        announced = b"".join(b"removing file " + name.encode() + b"\n"
                             for name, _, shown, _ in shapes if shown)
        self.assertEqual((result.stdout, result.returncode), (announced + TRANSFER, 0),
                         result.stderr)
        for name, _, _, left in shapes:
            with self.subTest(name):
                path = self.path(name)
                if left is None:
                    self.assertFalse(os.path.lexists(path))
                elif left == ("link", None):
                    self.assertEqual(os.readlink(path), path)
                elif left == "dir":
                    self.assertEqual(os.listdir(path), ["inside"])
                else:
                    self.assertEqual(read(path), left)
                    self.assertFalse(os.path.islink(path))
        self.assertEqual(snapshot(self.outside), outside_before)

    def test_read_only_installation_keeps_everything(self):
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), OLD, 0)
        write(self.path("cygz.dll"), b"x")
        write(self.path("sync.cmd"), b"old script")
        self.mount_read_only(self.updater)
        before = snapshot(self.updater)
        # Only an account that may write the directory can hold it for a run; here none can.
        with Nginx(self.docroot):
            for args in (["-u"], []):
                result = self.run_keelpost(*args)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"", b"cannot hold the updater directory for this run: "
                                  b"Read-only file system\n", 101))
        self.assertEqual(snapshot(self.updater), before)


class CommandLineTest(InstallationTest):
    """Words the command-line tests do not try: empty, not UTF-8, as long as the system allows."""

    def run_words(self, words, argv0=b"keelpost"):
        return subprocess.run([argv0, *words], executable=BIN, cwd=self.updater,
                              capture_output=True, timeout=60, env=sandbox.clean_env())

    @staticmethod
    def frame(word, usage=b"keelpost [OPTIONS]"):
        return (b"error: unexpected argument '" + word + b"' found\n\nUsage: " + usage
                + b"\n\nFor more information, try '--help'.\n")

    def test_rejected_words(self):
        longest = b"x" * (128 * 1024 - 1)  # the longest word Linux passes to a program
        cases = [
            ([b""], b""),
            ([b"-u", b""], b""),
            ([b"-"], b"-"),
            ([b"\xff\xfe"], b"\xff\xfe"),
            ([b"--\xc3("], b"--\xc3("),
            ([b"-u\xc3"], b"-\xc3"),
            ([b"-" + b"u" * 1000 + b"x"], b"-x"),
            ([b"--" + longest[2:]], b"--" + longest[2:]),
            ([longest], longest),
        ]
        for words, word in cases:
            with self.subTest(words=[w[:20] for w in words]):
                result = self.run_words(words)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"", self.frame(word), 2))
                self.assertEqual(os.listdir(self.updater), [])

    def test_longest_cluster_of_the_flag_starts_the_update(self):
        result = self.run_words([b"-" + b"u" * (128 * 1024 - 2)])
        self.assertEqual((result.stdout, result.returncode), (b"running update...\n", 101))
        self.assertIn(b"version.txt", result.stderr)

    def test_unusable_invoked_names_fall_back_to_the_command_name(self):
        for argv0 in (b"", b"/opt/app/\xff\xfe", b"/"):
            with self.subTest(argv0=argv0):
                result = self.run_words([b"--bad"], argv0=argv0)
                self.assertEqual((result.stderr, result.returncode),
                                 (self.frame(b"--bad"), 2))


if __name__ == "__main__":
    unittest.main()
