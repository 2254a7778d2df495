"""The update server as the people who run it set it up: each configuration that
docs/serving-updates.md gives, run by Debian's own nginx, Apache httpd and lighttpd, answers the
program's conditional check the way the document says."""

import sandbox

sandbox.enter_namespace()

import hashlib  # noqa: E402
import http.client  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import ssl  # noqa: E402
import subprocess  # noqa: E402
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


class PatchesTest(unittest.TestCase):
    """What scripts/publish.sh writes, copied as it is into the docroot, is served by each
    documented configuration with no rule of its own; and a download resumed with Range and
    If-Range gets the rest of the file while the validator matches, the whole file once the file
    has changed."""

    # Each server, and whether it sends validators (ETag, Last-Modified) for a patch and its
    # signature. lighttpd sends them only for types it knows, and the configuration maps .jar
    # alone.
    SERVERS = [(Nginx, True), (ApacheHttpd, True), (Lighttpd, False)]
    NAME = "quorlan-2.4-latest.jar"
    RESUME_AT = 1000

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-patches-")
        key = os.path.join(self.top, "release.key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        earlier = os.urandom(100_000)
        self.new = earlier[:50_000] + os.urandom(2_000) + earlier[50_000:]
        write(os.path.join(self.top, "earlier.jar"), earlier)
        write(os.path.join(self.top, "new.jar"), self.new)
        self.upload = os.path.join(self.top, "upload")
        publish_script = os.path.join(os.path.dirname(DOCUMENT), "..", "scripts", "publish.sh")
        subprocess.run(["bash", publish_script, "-s", key, "-o", self.upload, "-n", self.NAME,
                        "new.jar", "earlier.jar"], cwd=self.top, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        self.patch = f"{self.NAME}.patches/{hashlib.blake2b(earlier).hexdigest()[:32]}.zst"
        self.published = [self.NAME, self.NAME + ".minisig", self.patch, self.patch + ".minisig"]
        self.assertEqual(sorted(self.published), sorted(
            os.path.relpath(os.path.join(root, name), self.upload)
            for root, _, names in os.walk(self.upload) for name in names))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def get(self, path, **headers):
        connection = http.client.HTTPSConnection(sandbox.ORIGIN_HOST, 443,
                                                 context=ssl.create_default_context(), timeout=30)
        try:
            connection.request("GET", "/" + path, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.headers, answer.read()
        finally:
            connection.close()

    def assert_resumes(self, path, content, validator):
        status, headers, body = self.get(path, Range=f"bytes={self.RESUME_AT}-",
                                         **{"If-Range": validator})
        self.assertEqual(status, 206, validator)
        self.assertEqual(headers["Content-Range"],
                         f"bytes {self.RESUME_AT}-{len(content) - 1}/{len(content)}")
        self.assertTrue(body == content[self.RESUME_AT:])

    def assert_whole(self, path, content, validator):
        status, headers, body = self.get(path, Range=f"bytes={self.RESUME_AT}-",
                                         **{"If-Range": validator})
        self.assertEqual(status, 200, validator)
        self.assertIsNone(headers["Content-Range"])
        self.assertTrue(body == content)

    def test_patches_and_resumed_downloads(self):
        for server, dates_patches in self.SERVERS:
            with self.subTest(server.__name__):
                docroot = os.path.join(self.top, "www-" + server.__name__)
                shutil.copytree(self.upload, docroot)
                # Published a while ago, as a download resumed on the next run finds it.
                for name in self.published:
                    shift_time(os.path.join(docroot, name), -3600)
                with server(docroot):
                    for name in self.published:
                        content = read(os.path.join(docroot, name))
                        status, headers, body = self.get(name)
                        self.assertEqual((status, headers["Content-Length"]),
                                         (200, str(len(body))), name)
                        self.assertTrue(body == content, name)
                        etag, date = headers["ETag"], headers["Last-Modified"]
                        if name.endswith(".minisig"):
                            continue  # a signature is never resumed
                        if name == self.patch and not dates_patches:
                            self.assertEqual((etag, date), (None, None))
                            self.assert_whole(name, content, "Mon, 01 Jan 2024 12:00:00 GMT")
                            continue
                        # A strong ETag and a date, and either resumes the download.
                        self.assertRegex(etag, r'^"[^"]+"$')
                        self.assertIsNotNone(date)
                        for validator in (etag, date):
                            self.assert_resumes(name, content, validator)

                    # The package replaced by one of the same length: the validators of the
                    # old one now fetch the whole new file.
                    _, headers, _ = self.get(self.NAME)
                    changed = bytes(reversed(self.new))
                    publish(docroot, changed, cached=server is Lighttpd)
                    for validator in (headers["ETag"], headers["Last-Modified"]):
                        self.assert_whole(self.NAME, changed, validator)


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
