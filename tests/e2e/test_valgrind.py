"""Memcheck over whole runs of the real binary against nginx: a package update that downloads
and moves the package into place, and a migration. Any invalid access, use of uninitialised
memory or leak fails the run with valgrind's exit status."""

import os
import shutil
import sys

import sandbox

if os.environ.get("KEELPOST_SANITIZE", "").upper() in ("ON", "1", "TRUE", "YES"):
    print("SKIPPED: a sanitizer build cannot run under valgrind; the normal build is checked",
          file=sys.stderr)
    sys.exit(sandbox.SKIP)
VALGRIND = shutil.which("valgrind")
if VALGRIND is None:
    print("SKIPPED: valgrind is not installed (scripts/deps.sh installs it)", file=sys.stderr)
    sys.exit(sandbox.SKIP)

sandbox.enter_namespace()

import unittest  # noqa: E402

from installation import PACKAGE_TIME, TRANSFER, InstallationTest, read, write  # noqa: E402

BIN = sandbox.KEELPOST_BIN
PACKAGE = os.urandom(256 * 1024 + 7)
ERROR_STATUS = 99


class MemcheckTest(InstallationTest):
    def setUp(self):
        super().setUp()
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)
        self.serve("sync.cmd", b"@echo off\r\n")
        self.serve("version.txt", b"")

    def memcheck(self, *args):
        log = os.path.join(self.top, "memcheck.log")
        result = sandbox.run([VALGRIND, "--error-exitcode=%d" % ERROR_STATUS, "--leak-check=full",
                              "--show-leak-kinds=definite,possible", "--track-origins=yes",
                              "--log-file=" + log, BIN, *args], cwd=self.updater, timeout=900)
        with open(log, encoding="utf-8", errors="replace") as f:
            report = f.read()
        self.assertNotEqual(result.returncode, ERROR_STATUS, report)
        self.assertIn("ERROR SUMMARY: 0 errors", report)
        return result

    def test_update_and_migration_are_clean(self):
        write(os.path.join(self.updater, "version.txt"), b"")
        write(os.path.join(self.updater, "last", "quorlan.jar"), b"old", PACKAGE_TIME - 3600)
        write(os.path.join(self.updater, "cygz.dll"), b"x")
        with sandbox.Nginx(self.docroot):
            update = self.memcheck("-u")
            migration = self.memcheck()
        self.assertEqual((update.stdout, update.returncode),
                         (b"running update...\nnew appserver version detected\n" + TRANSFER, 0))
        self.assertEqual(read(os.path.join(self.updater, "last", "quorlan.jar")), PACKAGE)
        self.assertEqual((migration.stdout, migration.returncode),
                         (b"removing file cygz.dll\n" + TRANSFER, 0))


if __name__ == "__main__":
    unittest.main()
