"""The update server as the people who run it set it up: each configuration that
docs/serving-updates.md gives, run by Debian's own nginx, Apache httpd and lighttpd, answers the
program's conditional check the way the document says."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import CHECKING, PACKAGE_TIME, TRANSFER, read, write  # noqa: E402
from sandbox import ApacheHttpd, Lighttpd, Nginx  # noqa: E402

BIN = sandbox.KEELPOST_BIN
DOCUMENT = os.path.join(os.path.dirname(sandbox.DOCUMENTED_CONFIGS), "serving-updates.md")
DOWNLOADED = CHECKING + TRANSFER
UP_TO_DATE = b"running update...\nall up to date\n"

# Each documented configuration; whether its server answers 200 to an If-Modified-Since later
# than its own clock (Apache httpd ignores such a date; nginx and lighttpd compare it); and
# whether it keeps file times in a cache for up to a second (lighttpd).
SERVERS = [(Nginx, False, False), (ApacheHttpd, True, False), (Lighttpd, False, True)]


def publish(docroot, content, mtime=None, cached=False):
    """Puts a package in place as the document says: written under another name and renamed,
    readable by the server's user; with a fresh time, or with `mtime` as `cp -p` would keep it.
    Where the server caches file times, returns once that cache has been renewed."""
    target = os.path.join(docroot, "quorlan-2.4-latest.jar")
    write(target + ".part", content, mtime)
    os.chmod(target + ".part", 0o644)
    os.replace(target + ".part", target)
    if cached:
        time.sleep(1.1)


def shift_time(path, seconds):
    stat = os.stat(path)
    os.utime(path, (stat.st_atime + seconds, stat.st_mtime + seconds))


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-servers-")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def installation(self, name):
        """An updater directory that follows version 2.4 and has no package yet, and a docroot
        with the first package, published long ago."""
        updater = os.path.join(self.top, name, "updater")
        os.makedirs(os.path.join(updater, "last"))
        write(os.path.join(updater, "version.txt"), b"2.4")
        docroot = os.path.join(self.top, name, "www")
        os.makedirs(docroot)
        publish(docroot, b"first package", PACKAGE_TIME)
        return updater, docroot

    def update(self, updater):
        result = sandbox.run([BIN, "-u"], cwd=updater)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_documented_configurations(self):
        for server, ignores_dates_ahead, cached in SERVERS:
            with self.subTest(server.__name__):
                updater, docroot = self.installation(server.__name__)
                local = os.path.join(updater, "last", "quorlan.jar")
                with server(docroot):
                    self.assertEqual(self.update(updater), DOWNLOADED)
                    self.assertEqual(read(local), b"first package")
                    self.assertEqual(self.update(updater), UP_TO_DATE)

                    # A package published a while after the last download (the local copy is
                    # made a minute older instead of waiting) is fetched.
                    shift_time(local, -60)
                    publish(docroot, b"second package", cached=cached)
                    self.assertEqual(self.update(updater), DOWNLOADED)
                    self.assertEqual(read(local), b"second package")

                    # One copied with its old time kept is older than the local copy: never
                    # fetched.
                    publish(docroot, b"third package", PACKAGE_TIME, cached)
                    self.assertEqual(self.update(updater), UP_TO_DATE)
                    self.assertEqual(read(local), b"second package")

                    # The client's clock an hour ahead of the server's.
                    shift_time(local, 3600)
                    self.assertEqual(self.update(updater),
                                     DOWNLOADED if ignores_dates_ahead else UP_TO_DATE)
                    self.assertEqual(read(local), b"third package" if ignores_dates_ahead
                                     else b"second package")

    def test_without_their_date_line_every_run_downloads(self):
        cases = [
            (Nginx, "if_modified_since before;"),
            (Lighttpd, 'mimetype.assign = ( ".jar" => "application/java-archive" )'),
        ]
        for server, line in cases:
            with self.subTest(server.__name__):
                updater, docroot = self.installation("without-" + server.__name__)
                with server(docroot, drop=line):
                    self.assertEqual(self.update(updater), DOWNLOADED)
                    # Nothing has changed, yet the check is answered 200 and the whole package
                    # comes again.
                    self.assertEqual(self.update(updater), DOWNLOADED)


class DocumentTest(unittest.TestCase):
    def test_document_shows_exactly_the_tested_configurations(self):
        configs = {}
        for name in sorted(os.listdir(sandbox.DOCUMENTED_CONFIGS)):
            configs[read(os.path.join(sandbox.DOCUMENTED_CONFIGS, name)).decode()] = name
        blocks = re.findall(r"^ *```(\w*)\n(.*?)^ *```$", read(DOCUMENT).decode(), re.M | re.S)
        shown = [body for language, body in blocks if language != "sh"]
        self.assertEqual(sorted(configs[b] if b in configs else b for b in shown),
                         sorted(configs.values()))


if __name__ == "__main__":
    unittest.main()
