"""scripts/publish.sh, as a publisher runs it: the directory it writes holds the package, patches
from the earlier releases under the IDs of those releases, and minisign signatures of each that
name the file as it is served; the patches give back the new release with Debian's zstd, and a
patch that would not be much smaller than the package is left out."""

import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "publish.sh")
NAME = "quorlan-2.4-latest.jar"


def release_id(data):
    """The first 16 bytes of the BLAKE2b-512 hash, in lower-case hexadecimal."""
    return hashlib.blake2b(data).hexdigest()[:32]


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-publish-")
        self.key, self.pub = self.path("release.key"), self.path("release.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        # Releases as a jar changes: each from the one before, a few pieces replaced and added.
        rng = random.Random(28)
        self.releases = [rng.randbytes(200_000)]
        for _ in range(2):
            last = self.releases[-1]
            at = rng.randrange(len(last) - 5_000)
            self.releases.append(last[:at] + rng.randbytes(3_000) + last[at + 2_000:]
                                 + rng.randbytes(500))
        for i, data in enumerate(self.releases):
            self.write(f"release-{i}.jar", data)
        self.write("unrelated.jar", rng.randbytes(200_000))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.top, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def publish(self, *args):
        return subprocess.run(["bash", SCRIPT, "-s", self.key, *args], cwd=self.top,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def verify(self, path):
        """minisign -V's trusted comment for `path` and its .minisig, or a failed test."""
        result = subprocess.run(["minisign", "-V", "-p", self.pub, "-m", path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line for line in result.stdout.splitlines()
                if line.startswith("Trusted comment: ")][0]

    def files(self, directory):
        return sorted(os.path.relpath(os.path.join(root, name), directory)
                      for root, _, names in os.walk(directory) for name in names)

    def test_patches_from_earlier_releases_signed_under_their_ids(self):
        new = self.releases[2]
        result = self.publish("-o", "upload", "-n", NAME, "release-2.jar", "release-1.jar",
                              "release-0.jar", "unrelated.jar", "release-1.jar", "release-2.jar")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = self.path("upload")
        kept = [release_id(self.releases[1]), release_id(self.releases[0])]
        patches = [f"{NAME}.patches/{i}.zst" for i in kept]
        self.assertEqual(self.files(out), sorted(
            [NAME, NAME + ".minisig"] + patches + [p + ".minisig" for p in patches]))
        self.assertFalse(os.path.exists(out + ".partial"))
        self.assertIn("left out unrelated.jar: its patch would be", result.stderr)
        self.assertIn("left out release-1.jar: the same file as release-1.jar", result.stderr)
        self.assertIn("left out release-2.jar: it is the new release itself", result.stderr)

        with open(os.path.join(out, NAME), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertRegex(self.verify(os.path.join(out, NAME)),
                         rf"^Trusted comment: timestamp:\d+\tfile:{NAME}\thashed$")
        for patch, earlier in zip(patches, ["release-1.jar", "release-0.jar"]):
            path = os.path.join(out, patch)
            self.assertLess(os.path.getsize(path), len(new) // 2)
            self.assertRegex(self.verify(path), rf"^Trusted comment: timestamp:\d+\tfile:"
                             rf"{os.path.basename(patch)}\thashed$")
            rebuilt = subprocess.run(["zstd", "-d", "-c", f"--patch-from={earlier}", path],
                                     cwd=self.top, capture_output=True, check=True).stdout
            self.assertTrue(rebuilt == new, f"{patch} does not give the new release")
        # Readable by a web server's account.
        for name in self.files(out):
            self.assertEqual(os.stat(os.path.join(out, name)).st_mode & 0o444, 0o444, name)

    def test_a_patch_not_worth_it_is_left_out(self):
        # Under 1%: the patch from the release before is not small enough, and no .patches/
        # directory is written at all.
        result = self.publish("-o", "upload", "-p", "1", "release-2.jar", "release-1.jar")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("left out release-1.jar", result.stderr)
        self.assertEqual(self.files(self.path("upload")),
                         ["release-2.jar", "release-2.jar.minisig"])

    def test_refusals_write_nothing(self):
        os.mkdir(self.path("taken"))
        self.write("empty.jar", b"")
        cases = [
            (["-o", "taken", "release-2.jar"], "exists already"),
            (["-o", "out", "-n", "../escape.jar", "release-2.jar"], "is not a plain file name"),
            (["-o", "out", "empty.jar"], "is empty"),
            (["-o", "out", "release-2.jar", "missing.jar"], "'missing.jar' is not a file"),
            (["-o", "out", "-l", "23", "release-2.jar"], "level"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.publish(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(sorted(os.listdir(self.top)), sorted(
                    ["release.key", "release.pub", "release-0.jar", "release-1.jar",
                     "release-2.jar", "unrelated.jar", "taken", "empty.jar"]))
        self.assertEqual(os.listdir(self.path("taken")), [])


if __name__ == "__main__":
    unittest.main()
