"""The Windows program built with trusted keys and a key of the freshness statement (made with
minisign at test time by tests/e2e/signed_build.py --freshness), under Wine: it installs the
release the statement names and keeps the statement beside the package's signature, replaces the
kept one with the next day's, and stops, changing nothing else, when the update check says that
nothing is new while the statement names a newer release.

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.
"""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import PACKAGE_TIME, read, transfer_lines, write  # noqa: E402
from sandbox import Nginx  # noqa: E402
from smoke import (PACKAGE, VERSION, ServedVersionTest, keelpost,  # noqa: E402,F401
                   setUpModule, tearDownModule)

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "freshness.sh")
NAME = "quorlan-2.4-latest.jar"
STATEMENT = "keelpost-freshness.txt"
KEPT = "last/keelpost-freshness.txt.minisig"


def sign(path, key):
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, key), "-m", path], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class FreshnessTest(ServedVersionTest):
    def setUp(self):
        super().setUp()
        self.served = os.path.join(self.docroot, NAME)
        sign(self.served, "a.key")
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)

    def publish(self):
        subprocess.run(["bash", SCRIPT, "-s", os.path.join(KEYS, "f.key"), self.docroot],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        return read(os.path.join(self.docroot, STATEMENT + ".minisig"))

    def test_current_release_installed_then_a_hold_back_stops_the_run(self):
        first_statement = self.publish()
        with Nginx(self.docroot) as server:
            first = keelpost("-u", cwd=self.updater)
            log = [e["request"] for e in server.access_log()]
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout, b"running update...\nnew appserver version detected\n"
                         + transfer_lines() + b"the package came whole: %d bytes\n" % len(PACKAGE))
        self.assertEqual(log[:3], [f"HEAD /{NAME} HTTP/1.1", f"GET /{STATEMENT} HTTP/1.1",
                                   f"GET /{STATEMENT}.minisig HTTP/1.1"])
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(read(self.path(KEPT)), first_statement)

        # The next day's statement (a later time stamp) replaces the kept one; nothing is new.
        time.sleep(1.1)
        second_statement = self.publish()
        self.assertNotEqual(second_statement, first_statement)
        with Nginx(self.docroot):
            second = keelpost("-u", cwd=self.updater)
        self.assertEqual((second.returncode, second.stdout, second.stderr),
                         (0, b"running update...\nall up to date\n", b""))
        self.assertEqual(read(self.path(KEPT)), second_statement)

        # A newer release is published, but the server answers 304 for it (it is dated before
        # the installed copy, as a cache that stays on the old release answers).
        write(self.served, PACKAGE + b" and more", PACKAGE_TIME)
        sign(self.served, "a.key")
        third_statement = self.publish()
        before = {n: read(self.path(n)) for n in ("version.txt", "last/quorlan.jar",
                                                  "last/quorlan.jar.minisig")}
        with Nginx(self.docroot):
            third = keelpost("-u", cwd=self.updater)
        signed_at = int(third_statement.split(b"timestamp:")[1].split(b"\t")[0])
        at = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(signed_at)).encode()
        self.assertEqual((third.returncode, third.stdout), (101, b"running update...\nall up to"
                                                                  b" date\n"), third.stderr)
        self.assertEqual(third.stderr, (
            b"the update server, a mirror or a cache serves an older release than the one"
            b" published at " + at + b" (%d): the update check of '" % signed_at
            + sandbox.ORIGIN.encode() + b"/" + NAME.encode() + b"' offered no newer package, but"
            b" the freshness statement signed then names another one there than the installed"
            b" package\n"))
        self.assertEqual({n: read(self.path(n)) for n in before}, before)
        self.assertEqual(read(self.path(KEPT)), third_statement)
        self.assertEqual(sorted(os.listdir(self.path("last"))),
                         ["keelpost-freshness.txt.minisig", "quorlan.jar", "quorlan.jar.minisig",
                          "quorlan.jar.previous"])
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


if __name__ == "__main__":
    unittest.main()
