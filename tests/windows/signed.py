"""The Windows program built with trusted keys (made with minisign at test time by
tests/e2e/signed_build.py), under Wine: it installs a signed package with its signature and
refuses a package changed on the server, leaving everything as it was.

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.
"""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

from installation import PACKAGE_TIME, read, transfer_lines, write  # noqa: E402
from sandbox import Nginx  # noqa: E402
from smoke import (PACKAGE, VERSION, ServedVersionTest, keelpost,  # noqa: E402,F401
                   setUpModule, tearDownModule)

KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
NAME = "quorlan-2.4-latest.jar"
UPDATE = b"running update...\nnew appserver version detected\n" + transfer_lines()


def patch(installed):
    """Where the server would keep a patch from the package `installed`."""
    return f"/{NAME}.patches/{hashlib.blake2b(installed).hexdigest()[:32]}.zst"


def no_patch(installed):
    """The line of a run that finds no patch on the server from the package `installed`."""
    return (b"no patch for the installed package: '" + (sandbox.ORIGIN + patch(installed)).encode()
            + b"' answered 404; downloading the whole package\n")


class SignedPackageTest(ServedVersionTest):
    def setUp(self):
        super().setUp()
        self.served = os.path.join(self.docroot, NAME)
        subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "a.key"), "-m", self.served],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)

    def test_signed_package_installed_and_tampered_one_refused(self):
        with Nginx(self.docroot) as server:
            first = keelpost("-u", cwd=self.updater)
            log = [e["request"] for e in server.access_log()]
        self.assertEqual((first.returncode, first.stdout, first.stderr),
                         (0, UPDATE + b"the package came whole: %d bytes\n" % len(PACKAGE),
                          no_patch(b"old package")))
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")),
                         read(self.served + ".minisig"))
        self.assertEqual(log[1:], [f"GET {patch(b'old package')} HTTP/1.1",
                                   f"GET /{NAME} HTTP/1.1", f"GET /{NAME}.minisig HTTP/1.1"])

        # One byte changed on the server, the signature left as it was, the package dated later.
        changed = bytearray(PACKAGE)
        changed[1000] ^= 0xFF
        write(self.served, bytes(changed), PACKAGE_TIME + 7 * 86400 * 365)
        before = {n: read(self.path(n)) for n in ("version.txt", "last/quorlan.jar",
                                                  "last/quorlan.jar.minisig")}
        with Nginx(self.docroot):
            second = keelpost("-u", cwd=self.updater)
        # 16 hex digits; minisign's comment leaves out leading zeros.
        key_id = read(os.path.join(KEYS, "a.pub")).split(b"\n")[0].split()[-1].rjust(16, b"0")
        self.assertEqual(second.returncode, 101, second.stderr)
        self.assertEqual(second.stderr, no_patch(PACKAGE) + (
            b"the package from '" + sandbox.ORIGIN.encode() + b"/" + NAME.encode()
            + b"' does not match its signature: it is not the file that key " + key_id
            + b" signed; a cache in front of the server may still hold the previous release's "
            b"signature: the package is kept, and the next run checks it again without "
            b"downloading it\n"))
        self.assertEqual({n: read(self.path(n)) for n in before}, before)
        # Kept beside its record, for the next run to check against the signature served then.
        self.assertEqual(sorted(os.listdir(self.updater)),
                         ["last", "quorlan.jar.new", "quorlan.jar.new.refused", "version.txt"])
        self.assertEqual(read(self.path("quorlan.jar.new")), bytes(changed))


if __name__ == "__main__":
    unittest.main()
