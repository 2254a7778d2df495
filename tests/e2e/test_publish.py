"""scripts/publish.sh, as a publisher runs it: the directory it writes holds the package, patches
from the earlier releases under the IDs of those releases, and minisign signatures of each that
name the file as it is served; the patches give back the new release with Debian's zstd, and a
patch that would not be much smaller than the package is left out. A release that is a jar gets
the patch between the expanded forms beside the whole-file one, when it is the smaller."""

import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import jars

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "publish.sh")
NAME = "quorlan-2.4-latest.jar"
MAKER = os.path.join(os.environ["KEELPOST_BUILD_DIR"], "keelpost-publish")


def jar(seed, changed=()):
    """A jar of 300 classes: the changes tried here reach past the two hundredth."""
    return jars.jar(seed, changed, classes=300)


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

    def publish(self, *args, maker=MAKER):
        return subprocess.run(["bash", SCRIPT, "-s", self.key, *args], cwd=self.top,
                              env={**os.environ, "KEELPOST_PUBLISH": maker},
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

    def test_a_jar_gets_the_patch_of_its_expanded_forms_beside_the_whole_file_one(self):
        old, new = jar(5), jar(5, changed={17, 200})
        self.write("old.jar", old)
        self.write("new.jar", new)
        result = self.publish("-o", "upload", "-n", NAME, "new.jar", "old.jar", "unrelated.jar")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = self.path("upload")
        ident = release_id(old)
        patches = [f"{NAME}.patches/{ident}.zst", f"{NAME}.patches/{ident}.zipd"]
        # unrelated.jar, no zip, may have its whole-file patch, and never a jar patch.
        with open(self.path("unrelated.jar"), "rb") as f:
            other = f"{NAME}.patches/{release_id(f.read())}"
        self.assertEqual([f for f in self.files(out) if not f.startswith(other)], sorted(
            [NAME, NAME + ".minisig"] + patches + [p + ".minisig" for p in patches]))
        self.assertNotIn(other + ".zipd", self.files(out))
        whole, expanded = (os.path.getsize(os.path.join(out, p)) for p in patches)
        # Two classes changed: the whole-file patch carries their deflated bytes anew, the other
        # only the change within them.
        self.assertLess(expanded * 3, whole, result.stderr)
        self.assertRegex(self.verify(os.path.join(out, patches[1])),
                         rf"^Trusted comment: timestamp:\d+\tfile:{ident}.zipd\thashed$")
        self.assertIn(f"jar patch from old.jar: {ident}.zipd, {expanded} bytes", result.stderr)
        self.assertIn("no jar patch from unrelated.jar: the earlier release cannot be read as a jar",
                      result.stderr)

        # Without its maker a jar is not published at all, rather than without its patches.
        result = self.publish("-o", "again", "new.jar", "old.jar", maker=self.path("missing"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("its jar patches need keelpost-publish", result.stderr)
        self.assertFalse(os.path.exists(self.path("again")))

    def test_a_jar_behind_a_launcher_script_gets_its_jar_patch(self):
        script = b'#!/bin/sh\nexec java -jar "$0" "$@"\n'
        old, new = script + jar(6), script + jar(6, changed={40})
        self.write("old.jar", old)
        self.write("new.jar", new)
        result = self.publish("-o", "upload", "new.jar", "old.jar")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"jar patch from old.jar: {release_id(old)}.zipd", result.stderr)
        self.assertIn(f"new.jar.patches/{release_id(old)}.zipd", self.files(self.path("upload")))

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
