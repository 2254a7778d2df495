"""The package update and the migration, end to end: the real binary, its built-in origin, and a
real update server (nginx) or a scripted one on loopback in a private namespace."""

import sandbox

sandbox.enter_namespace()

import os
import subprocess
import time
import unittest

from installation import PACKAGE_TIME, InstallationTest, read, transfer_lines, write
from sandbox import ORIGIN, Nginx, ScriptedServer, response

PACKAGE = os.urandom(3 * 1024 * 1024 + 17)
SYNC = b"@echo off\r\nrem sync\r\n"
OBSOLETE = ["cygcrypto-0.9.8.dll", "cygcrypto-1.0.0.dll", "cyggcc_s-1.dll", "cygiconv-2.dll",
            "cygintl-8.dll", "cygminires.dll", "cygpopt-0.dll", "cygssp-0.dll", "cygwin1.dll",
            "cygz.dll", "id_rsa", "sync.cmd"]
# What a stop's diagnostic says when nothing listens on the update server's port.
REFUSED = b"the server refused the connection or could not be reached"


class FreshInstallationTest(InstallationTest):
    """A fresh installation directory, with `last`, and an update server with the packages, the
    version text and the script."""

    UPDATER = "app/updater"

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("last"))
        for name in ("quorlan-latest.jar", "quorlan-2.4-latest.jar"):
            self.serve(name, PACKAGE, PACKAGE_TIME)
        self.serve("version.txt", b"2.4")
        self.serve("sync.cmd", SYNC)

    def listing(self):
        found = []
        for root, dirs, files in os.walk(self.updater):
            rel = os.path.relpath(root, self.updater)
            found += [os.path.normpath(os.path.join(rel, n)) for n in dirs + files]
        return sorted(found)

    def assertRun(self, result, stdout, status=0):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.returncode, status, result.stderr)


class PackageUpdateTest(FreshInstallationTest):
    def test_no_local_copy_downloads_without_asking(self):
        write(self.path("version.txt"), b"")
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
        self.assertRun(result, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(self.listing(), ["last", "last/quorlan.jar", "version.txt"])
        self.assertEqual([e["request"] for e in server.access_log()],
                         ["GET /quorlan-latest.jar HTTP/1.1"])

    def test_conditional_check_then_replace_or_keep(self):
        write(self.path("version.txt"), b"2.4")
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600.25)
        with Nginx(self.docroot) as server:
            first = self.run_keelpost("-u")
            second = self.run_keelpost("-u")
            log = server.access_log()
        self.assertRun(first, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))
        # The second run finds the copy it just wrote newer than the server's package.
        self.assertRun(second, b"running update...\nall up to date\n")
        self.assertEqual([(e["request"], e["status"], e["if_modified_since"]) for e in log], [
            ("HEAD /quorlan-2.4-latest.jar HTTP/1.1", "200", "Mon, 01 Jan 2024 10:59:59 GMT"),
            ("GET /quorlan-2.4-latest.jar HTTP/1.1", "200", ""),
            ("HEAD /quorlan-2.4-latest.jar HTTP/1.1", "304", log[2]["if_modified_since"]),
        ])

    def test_the_replaced_package_is_kept_as_the_previous_one(self):
        write(self.path("version.txt"), b"2.4")
        cases = [
            # what happens to the renames, what is then installed and what is the previous one
            ("a second name of the replaced file", None, PACKAGE, b"old package"),
            ("a copy where no second name can be made", ["-e", "inject=linkat:error=EPERM"],
             PACKAGE, b"old package"),
            ("a package that cannot be put in place",
             ["-e", "inject=renameat:error=EBUSY:when=2"], b"old package", b"older package"),
        ]
        for name, injection, installed, previous in cases:
            with self.subTest(name):
                write(self.path("last/quorlan.jar.previous"), b"older package")
                write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
                replaced = os.stat(self.path("last/quorlan.jar"))
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u", strace=injection)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read(self.path("last/quorlan.jar")), installed)
                self.assertEqual(read(self.path("last/quorlan.jar.previous")), previous)
                self.assertEqual(sorted(os.listdir(self.path("last"))),
                                 ["quorlan.jar", "quorlan.jar.previous"])
                kept = os.stat(self.path("last/quorlan.jar.previous"))
                self.assertEqual(kept.st_nlink, 1)
                # A link is the replaced file itself: no copy, no time.
                self.assertEqual(kept.st_ino == replaced.st_ino, injection is None)

        # Only the installed package is ever compared with the server's.
        os.utime(self.path("last/quorlan.jar.previous"), (PACKAGE_TIME + 60, PACKAGE_TIME + 60))
        with Nginx(self.docroot) as server:
            result = self.run_keelpost("-u")
            log = server.access_log()
        self.assertEqual(log[0]["if_modified_since"], "Mon, 01 Jan 2024 11:00:00 GMT")

    def test_up_to_date_touches_nothing(self):
        write(self.path("version.txt"), b"latest")
        write(self.path("last/quorlan.jar"), b"current", PACKAGE_TIME + 5)
        before = os.stat(self.path("last/quorlan.jar"))
        with Nginx(self.docroot):
            result = self.run_keelpost("--update")
        self.assertRun(result, b"running update...\nall up to date\n")
        after = os.stat(self.path("last/quorlan.jar"))
        self.assertEqual((read(self.path("last/quorlan.jar")), after.st_mtime_ns),
                         (b"current", before.st_mtime_ns))
        self.assertEqual(self.listing(), ["last", "last/quorlan.jar", "version.txt"])

    def test_another_version_is_fetched_only_when_newer_than_the_local_copy(self):
        # version.txt switched from 2.4 to 2.5: the check dates 2.5's package against the copy of
        # 2.4, and one published before that copy was downloaded never arrives.
        write(self.path("version.txt"), b"2.5")
        write(self.path("last/quorlan.jar"), b"the 2.4 package", PACKAGE_TIME + 60)
        self.serve("quorlan-2.5-latest.jar", b"the 2.5 package", PACKAGE_TIME)
        with Nginx(self.docroot):
            older = self.run_keelpost("-u")
            os.utime(os.path.join(self.docroot, "quorlan-2.5-latest.jar"),
                     (PACKAGE_TIME + 120, PACKAGE_TIME + 120))
            touched = self.run_keelpost("-u")
        self.assertRun(older, b"running update...\nall up to date\n")
        self.assertRun(touched, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), b"the 2.5 package")

    def test_version_text_becomes_the_request_path(self):
        cases = [
            (b"", "/quorlan-latest.jar"),
            (b"latest", "/quorlan-latest.jar"),
            (b"latest\n", "/quorlan-latest-latest.jar"),
            (b"2.4\r\n", "/quorlan-2.4-latest.jar"),
            (b"\n", "/quorlan--latest.jar"),
            (b"2 4", "/quorlan-2%204-latest.jar"),
            (b"\xef\xbb\xbf2.4", "/quorlan-%EF%BB%BF2.4-latest.jar"),
            (b"2.4?x=1", "/quorlan-2.4?x=1-latest.jar"),
            (b"2.4#frag", "/quorlan-2.4"),
            (b"a/../../b", "/b-latest.jar"),
        ]
        os.rmdir(self.path("last"))  # no local copy ever: every run goes straight to the GET
        with Nginx(self.docroot) as server:
            for text, _ in cases:
                write(self.path("version.txt"), text)
                self.run_keelpost("-u")
            requests = [e["request"] for e in server.access_log()]
        self.assertEqual(requests, [f"GET {target} HTTP/1.1" for _, target in cases])

    def test_error_answer_is_kept_aside(self):
        write(self.path("version.txt"), b"9.9")
        write(self.path("download_error.txt"), b"older error")
        write(self.path("last/quorlan.jar"), b"old", PACKAGE_TIME - 10)
        page = b"<html>no such package</html>" * 44
        answers = {"HEAD": response(200), "GET": response(404, page)}
        with ScriptedServer(lambda r: answers[r.method]):
            result = self.run_keelpost("-u")
        self.assertRun(result, b"running update...\nnew appserver version detected\n"
                       + transfer_lines() + b"error during download\n")
        self.assertEqual(read(self.path("download_error.txt")), page)
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old")
        self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))

    def test_check_answered_with_an_error_status_changes_nothing(self):
        write(self.path("version.txt"), b"2.4")
        write(self.path("last/quorlan.jar"), b"old", PACKAGE_TIME - 10)
        for status in (500, 404, 204):
            with self.subTest(status=status), ScriptedServer(lambda r: response(status, b"x")):
                result = self.run_keelpost("-u")
                self.assertRun(result, b"running update...\nupdate check failed: server answered "
                               + str(status).encode() + b"\n")
        self.assertEqual(self.listing(), ["last", "last/quorlan.jar", "version.txt"])

    def test_no_answer_to_the_check_is_a_stop(self):
        write(self.path("version.txt"), b"2.4")
        write(self.path("last/quorlan.jar"), b"old", PACKAGE_TIME - 10)
        result = self.run_keelpost("-u")  # nothing listens
        self.assertRun(result, b"running update...\n", 101)
        self.assertIn(b"update check failed: no response for '" + ORIGIN.encode()
                      + b"/quorlan-2.4-latest.jar': " + REFUSED, result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old")
        self.assertEqual(self.listing(), ["last", "last/quorlan.jar", "version.txt"])

    def test_failed_transfers_leave_the_package_alone(self):
        url = (ORIGIN + "/quorlan-latest.jar").encode()
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"

        def cut_after_part():
            yield head + b"x" * 400
            time.sleep(0.5)  # let the client take the bytes before the reset discards them
            yield sandbox.ABORT

        cases = [
            ("cut in mid-body", cut_after_part,
             transfer_lines() + b"download failed: Error while downloading file", b"x" * 400),
            ("short body", [head + b"y" * 999], transfer_lines()
             + b"download failed: Error while downloading file", b"y" * 999),
            ("chunked", [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"],
             b"download failed: Failed to get content length from '" + url + b"'", None),
            ("cut before the head", [sandbox.ABORT],
             b"download failed: Failed to GET from '" + url + b"'", None),
        ]
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), b"old", PACKAGE_TIME)
        for name, answer, output, left in cases:
            def handler(request, answer=answer):
                if request.method == "HEAD":
                    return response(200)
                return answer() if callable(answer) else answer

            with self.subTest(name), ScriptedServer(handler):
                result = self.run_keelpost("-u")
            self.assertRun(result, b"running update...\nnew appserver version detected\n" + output)
            self.assertEqual(read(self.path("last/quorlan.jar")), b"old")
            if left is None:
                self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))
            else:
                self.assertEqual(read(self.path("quorlan.jar.new")), left)

    def test_stale_download_is_replaced_and_missing_last_reported(self):
        write(self.path("version.txt"), b"")
        write(self.path("quorlan.jar.new"), b"stale partial download")
        os.rmdir(self.path("last"))
        with Nginx(self.docroot):
            first = self.run_keelpost("-u")
            self.assertRun(first, b"running update...\nnew appserver version detected\n"
                           + transfer_lines()
                           + b"could not move quorlan.jar.new to last/quorlan.jar\n")
            self.assertEqual(read(self.path("quorlan.jar.new")), PACKAGE)
            os.mkdir(self.path("last"))
            second = self.run_keelpost("-u")
        self.assertRun(second, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))

    def test_download_that_cannot_be_deleted_is_completed_only_when_it_is_a_start(self):
        # quorlan.jar.new mounted over itself: it cannot be deleted, so the transfer finds it
        # present and completes it in place, or fails when it is no start of the package.
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), b"old", PACKAGE_TIME - 3600)
        cases = [
            # what quorlan.jar.new holds, the end of the output
            (PACKAGE[:1000], b"could not move quorlan.jar.new to last/quorlan.jar\n"),
            (PACKAGE[:999] + b"!", b"download failed: Error while writing to file"),
            (PACKAGE + b"longer than the package", b"download failed: Error while writing to file"),
        ]
        for held, end in cases:
            with self.subTest(held=held[-24:]):
                self.unmount_all()
                write(self.path("quorlan.jar.new"), held)
                self.mount("--bind", self.path("quorlan.jar.new"), self.path("quorlan.jar.new"))
                with Nginx(self.docroot):
                    result = self.run_keelpost("-u")
                self.assertRun(result, b"running update...\nnew appserver version detected\n"
                               + transfer_lines(fresh=False) + end)
                self.assertEqual(read(self.path("last/quorlan.jar")), b"old")
                # Completed in place (and then not movable, being a mount point), or as it was.
                self.assertEqual(read(self.path("quorlan.jar.new")),
                                 PACKAGE if end.startswith(b"could") else held)

    def test_empty_package(self):
        write(self.path("version.txt"), b"")
        write(os.path.join(self.docroot, "quorlan-latest.jar"), b"")
        with Nginx(self.docroot):
            result = self.run_keelpost("-u")
        self.assertRun(result, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), b"")

    def test_unreadable_version_text_is_a_stop(self):
        for content in (None, b"2.4\xff"):
            with self.subTest(content=content):
                if content is not None:
                    write(self.path("version.txt"), content)
                result = self.run_keelpost("-u")
                self.assertRun(result, b"running update...\n", 101)
                self.assertIn(b"version.txt", result.stderr)


class MigrationTest(FreshInstallationTest):
    def test_full_migration(self):
        for name in OBSOLETE:
            write(self.path(name), b"old " + name.encode())
        with Nginx(self.docroot) as server:
            result = self.run_keelpost()
            log = [e["request"] for e in server.access_log()]
        removals = b"".join(b"removing file " + n.encode() + b"\n" for n in OBSOLETE)
        self.assertRun(result, removals + transfer_lines() * 2)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(log, ["GET /version.txt HTTP/1.1", "GET /sync.cmd HTTP/1.1"])
        self.assertEqual(read(self.path("version.txt")), b"2.4")
        self.assertEqual(read(self.path("sync.cmd")), SYNC)
        self.assertEqual(self.listing(), ["last", "sync.cmd", "version.txt"])

    def test_repeated_migration_keeps_version_and_refetches_sync(self):
        write(self.path("version.txt"), b"")
        with Nginx(self.docroot) as server:
            first = self.run_keelpost()
            second = self.run_keelpost()
            log = [e["request"] for e in server.access_log()]
        self.assertRun(first, transfer_lines())
        self.assertRun(second, b"removing file sync.cmd\n" + transfer_lines())
        self.assertEqual(log, ["GET /sync.cmd HTTP/1.1"] * 2)
        self.assertEqual(read(self.path("version.txt")), b"")
        self.assertEqual(read(self.path("sync.cmd")), SYNC)

    def test_directory_among_obsolete_names_stays(self):
        write(self.path("version.txt"), b"2.4")
        os.mkdir(self.path("id_rsa"))
        write(self.path("cygz.dll"), b"x")
        os.symlink("nowhere", self.path("cygwin1.dll"))
        with Nginx(self.docroot):
            result = self.run_keelpost()
        self.assertRun(result, b"removing file cygz.dll\nremoving file id_rsa\n"
                       + transfer_lines())
        self.assertTrue(os.path.isdir(self.path("id_rsa")))
        self.assertTrue(os.path.islink(self.path("cygwin1.dll")))
        self.assertFalse(os.path.exists(self.path("cygz.dll")))

    def test_error_answers_never_become_installation_files(self):
        page = b"not here" * 10
        with ScriptedServer(lambda r: response(404, page)):
            result = self.run_keelpost()
        self.assertRun(result, transfer_lines() + b"error during download\n"
                       + transfer_lines() + b"error during download\n")
        self.assertEqual(self.listing(), ["download_error.txt", "last"])
        self.assertEqual(read(self.path("download_error.txt")), page)

    def test_an_encoded_answer_is_a_stop_that_writes_nothing(self):
        def answer(request):
            body = b"2.4" if request.target == "/version.txt" else SYNC
            return response(200, body, headers=[("Content-Encoding", "gzip")])

        for name, present in (("version.txt", []), ("sync.cmd", ["version.txt"])):
            with self.subTest(name):
                for left in ("version.txt", "sync.cmd"):
                    if os.path.exists(self.path(left)):
                        os.remove(self.path(left))
                for kept in present:
                    write(self.path(kept), b"2.4")
                with ScriptedServer(answer):
                    result = self.run_keelpost()
                self.assertRun(result, b"", 101)
                self.assertEqual(result.stderr, b"Failed to GET from '" + ORIGIN.encode() + b"/"
                                 + name.encode() + b"': the answer is encoded (gzip), which "
                                 b"keelpost never asks for\n")
                self.assertEqual(self.listing(), sorted(["last", *present]))

    def test_unreachable_server_stops_after_the_deletions(self):
        for name in ("cygz.dll", "sync.cmd"):
            write(self.path(name), b"x")
        result = self.run_keelpost()
        self.assertRun(result, b"removing file cygz.dll\nremoving file sync.cmd\n", 101)
        self.assertIn(b"Failed to GET from '" + ORIGIN.encode() + b"/version.txt': " + REFUSED,
                      result.stderr)
        self.assertEqual(self.listing(), ["last"])

    def test_target_that_is_a_directory_is_a_stop(self):
        write(self.path("version.txt"), b"2.4")
        os.mkdir(self.path("sync.cmd"))
        with Nginx(self.docroot):
            result = self.run_keelpost()
        self.assertRun(result, b"removing file sync.cmd\nSeeking in file.\n"
                       b"File exists. Resuming.\n", 101)
        self.assertTrue(os.path.isdir(self.path("sync.cmd")))

    def test_target_that_cannot_be_deleted_is_kept_as_it_was(self):
        # A file mounted over sync.cmd can be neither unlinked nor renamed over: the fetch finds
        # it present and the new script cannot take its place, so the run stops and the file
        # keeps what it held, whether or not that is the start of the new script.
        write(self.path("version.txt"), b"2.4")
        for existing in (SYNC[:7], b"@echo on"):
            with self.subTest(existing=existing):
                source = os.path.join(self.top, "mounted")
                write(source, existing)
                write(self.path("sync.cmd"), b"")
                subprocess.run(["mount", "--bind", source, self.path("sync.cmd")], check=True)
                try:
                    with Nginx(self.docroot):
                        result = self.run_keelpost()
                    self.assertRun(result, b"removing file sync.cmd\n"
                                   + transfer_lines(fresh=False), 101)
                    self.assertEqual(read(self.path("sync.cmd")), existing)
                    self.assertEqual(self.listing(), ["last", "sync.cmd", "version.txt"])
                finally:
                    subprocess.run(["umount", self.path("sync.cmd")], check=True)

if __name__ == "__main__":
    unittest.main()
