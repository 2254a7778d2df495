"""A cache in front of the update server, as docs/serving-updates.md gives it to the people who
put one there: Debian's nginx with proxy_cache, and Varnish with hitch ending TLS, each on 443
in front of the documented nginx origin. Through either, the build with trusted keys installs
each release whole and signed, is told "all up to date" with at most a conditional request
reaching the origin, takes a patch published after the release, and resumes a cut download;
and the origin sends each file's body once, however many installations ask."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, InstallationTest, read,  # noqa: E402
                          transfer_lines, wait_for, write)
from sandbox import CachedOrigin, ConnectProxy, Nginx  # noqa: E402

BIN = sandbox.KEELPOST_BIN
UNSIGNED_BIN = os.environ["KEELPOST_UNSIGNED_BIN"]
KEYS = os.environ["KEELPOST_SIGNING_KEYS"]
PUBLISH = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "publish.sh")
NAME = "quorlan-2.4-latest.jar"
URL = sandbox.ORIGIN + "/" + NAME
UP_TO_DATE = b"running update...\nall up to date\n"

OLD = random.Random(1).randbytes(1024 * 1024)
# The next release: most of the old one, some of it changed, some added.
NEW = OLD[:300_000] + random.Random(2).randbytes(40_000) + OLD[330_000:]


def whole(package):
    return CHECKING + transfer_lines() + b"the package came whole: %d bytes\n" % len(package)


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-caches-")
        self.releases = {}
        for label, package, earlier in (("old", OLD, []), ("new", NEW, ["old"])):
            source = os.path.join(self.top, label + ".jar")
            write(source, package)
            out = os.path.join(self.top, "upload-" + label)
            subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o", out,
                            "-n", NAME, "-l", "3", source,
                            *(os.path.join(self.top, e + ".jar") for e in earlier)],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True)
            self.releases[label] = out

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def installation(self, name):
        """An updater directory that follows version 2.4 and holds no package yet."""
        updater = os.path.join(self.top, name, "updater")
        os.makedirs(os.path.join(updater, "last"))
        write(os.path.join(updater, "version.txt"), b"2.4")
        return updater

    @staticmethod
    def publish(docroot, release, servers=None, patches=True, package=True, between=None):
        """Puts what publish.sh wrote in place in the documented order, each file under another
        name first, then renamed: the patches, then the package's signature, and once the cache
        has to ask for that again (when `between` is called), the package."""
        if patches and os.path.isdir(os.path.join(release, NAME + ".patches")):
            staged = os.path.join(docroot, "." + NAME + ".patches.part")
            shutil.copytree(os.path.join(release, NAME + ".patches"), staged)
            target = os.path.join(docroot, NAME + ".patches")
            if os.path.exists(target):
                shutil.rmtree(target)
            os.replace(staged, target)
        if package:
            for name in (NAME + ".minisig", NAME):
                if name == NAME and servers is not None:
                    servers.revalidated()
                    if between:
                        between()
                shutil.copyfile(os.path.join(release, name), os.path.join(docroot, name + ".part"))
                os.replace(os.path.join(docroot, name + ".part"), os.path.join(docroot, name))

    def update(self, updater, env=None):
        return sandbox.run([BIN, "-u"], cwd=updater, env=env)

    def assertInstalled(self, updater, release):
        self.assertTrue(read(os.path.join(updater, "last", "quorlan.jar"))
                        == read(os.path.join(self.releases[release], NAME)), release)
        self.assertEqual(read(os.path.join(updater, "last", "quorlan.jar.minisig")),
                         read(os.path.join(self.releases[release], NAME + ".minisig")))
        self.assertEqual(sorted(os.listdir(updater)), ["last", "version.txt"])

    def assertRan(self, result, stdout, stderr=b""):
        self.assertEqual((result.stdout, result.stderr, result.returncode), (stdout, stderr, 0))

    def test_releases_through_each_documented_cache(self):
        for kind in CachedOrigin.KINDS:
            with self.subTest(kind):
                self.release_day(kind)

    def release_day(self, kind):
        docroot = os.path.join(self.top, "www-" + kind)
        os.makedirs(docroot)
        self.publish(docroot, self.releases["old"])
        first, second, late, cut = (self.installation(f"{kind}-{n}") for n in "abcd")
        with CachedOrigin(kind, docroot) as servers, ConnectProxy() as proxy:
            def bodies():
                """How many times the origin sent each of the package's releases whole."""
                sent = [int(e["bytes"]) for e in servers.origin.access_log()
                        if e["request"] == f"GET /{NAME} HTTP/1.1"]
                return sent.count(len(OLD)), sent.count(len(NEW))

            # First installs: the second comes from the cache.
            self.assertRan(self.update(first), whole(OLD))
            self.assertRan(self.update(second), whole(OLD))
            self.assertInstalled(first, "old")
            self.assertInstalled(second, "old")
            self.assertEqual(bodies(), (1, 0))

            # Up to date, now and once the cache has to ask the origin again: 304 from the
            # cache, and nothing but conditional requests, answered without a body, reach the
            # origin.
            seen = len(servers.origin.access_log())
            self.assertRan(self.update(first), UP_TO_DATE)
            servers.revalidated()
            self.assertRan(self.update(first), UP_TO_DATE)
            asked = servers.origin.access_log()[seen:]
            self.assertTrue(asked)
            self.assertEqual([(e["status"], e["bytes"]) for e in asked],
                             [("304", "0")] * len(asked), asked)

            # The new release, its patch not yet there. While it is put in place an
            # installation on the old release is never refused. Once the cache has had to ask
            # for the package again, a first install gets the new release, never the old one
            # kept past its time (a cache that serves it stale while it asks the origin), and
            # so does the next run of the installation on the old release.
            self.publish(docroot, self.releases["new"], servers, patches=False,
                         between=lambda: self.assertRan(self.update(first), UP_TO_DATE))
            servers.revalidated()
            self.assertRan(self.update(late), whole(NEW))
            self.assertInstalled(late, "new")
            patch_url = (URL + ".patches/").encode()
            result = self.update(first)
            self.assertRan(result, whole(NEW), result.stderr)
            self.assertTrue(result.stderr.startswith(b"no patch for the installed package: '"
                                                     + patch_url), result.stderr)
            self.assertTrue(result.stderr.endswith(b"' answered 404; downloading the whole "
                                                   b"package\n"), result.stderr)
            self.assertInstalled(first, "new")

            # The patch published afterwards: the cache kept no 404 for it, so the next run
            # takes it at once.
            self.publish(docroot, self.releases["new"], package=False)
            result = self.update(second)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.startswith(CHECKING + transfer_lines()
                                                     + b"the package came as a patch of "),
                            result.stdout)
            self.assertInstalled(second, "new")

            # A download cut on its way from the cache is resumed from the cache.
            proxy.cut_after = len(NEW) // 2
            result = self.update(cut, sandbox.clean_env(HTTPS_PROXY="http://proxy.test:3128"))
            self.assertRan(result, CHECKING + transfer_lines()
                           + b"download failed: Error while downloading file")
            kept = os.path.getsize(os.path.join(cut, "quorlan.jar.new"))
            self.assertTrue(0 < kept < len(NEW), kept)
            self.assertRan(self.update(cut), CHECKING + transfer_lines(fresh=False)
                           + b"the package came as a download resumed from byte %d of %d\n"
                           % (kept, len(NEW)))
            self.assertInstalled(cut, "new")

            # Four installations, two releases: each release's body left the origin once.
            self.assertEqual(bodies(), (1, 1))


class NeverTurnedOffTest(unittest.TestCase):
    """The lines of the documented caches that the document says never to leave out: without
    each, an installation that is up to date costs a whole package. The build without keys,
    which asks for nothing but the package."""

    CASES = [
        # the cache, the line left out, whether the client then downloads the package again
        # (else the origin sends it to the cache for a check that the client sees answered 304)
        ("nginx", "if_modified_since before;", True),
        ("nginx", "proxy_cache_revalidate on;", False),
        ("varnish", "set beresp.keep = 30d;", False),
    ]

    def test_each_line_keeps_the_check_cheap(self):
        top = tempfile.mkdtemp(prefix="keelpost-caches-lines-")
        self.addCleanup(shutil.rmtree, top, True)
        for kind, line, client_downloads in self.CASES:
            with self.subTest(kind=kind, line=line):
                docroot = os.path.join(top, f"www-{kind}-{len(os.listdir(top))}")
                updater = os.path.join(docroot + "-updater", "updater")
                os.makedirs(os.path.join(updater, "last"))
                write(os.path.join(updater, "version.txt"), b"2.4")
                write(os.path.join(docroot, NAME), OLD, PACKAGE_TIME)
                with CachedOrigin(kind, docroot, drop=line) as servers:
                    self.assertEqual(sandbox.run([UNSIGNED_BIN, "-u"], cwd=updater).returncode, 0)
                    seen = len(servers.origin.access_log())
                    servers.revalidated()
                    result = sandbox.run([UNSIGNED_BIN, "-u"], cwd=updater)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if client_downloads:
                        self.assertTrue(result.stdout.startswith(CHECKING), result.stdout)
                    else:
                        # The cache may answer before the origin has sent it all.
                        self.assertEqual(result.stdout, UP_TO_DATE)
                        wait_for(lambda: str(len(OLD)) in [
                            e["bytes"] for e in servers.origin.access_log()[seen:]],
                            "the origin sending the package again", timeout=10)


KEPT_WORDS = (b"; a cache in front of the server may still hold the previous release's signature: "
              b"the package is kept, and the next run checks it again without downloading it\n")


class StaleSignatureTest(InstallationTest):
    """The new package served with the previous release's signature, as a cache in front may do
    for a while: the run refuses it and keeps it; the next run whose update check names the same
    file fetches only the signature, and takes the package when that signs it now."""

    def setUp(self):
        super().setUp()
        write(self.path("version.txt"), b"2.4")
        self.releases = {}
        for label, package in (("old", OLD), ("new", NEW), ("later", NEW + b"later")):
            self.releases[label] = os.path.join(self.top, "upload-" + label)
            write(os.path.join(self.top, label + ".jar"), package)
            subprocess.run(["bash", PUBLISH, "-s", os.path.join(KEYS, "a.key"), "-o",
                            self.releases[label], "-n", NAME, os.path.join(self.top, label + ".jar")],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True)
        self.old_signature = read(os.path.join(self.releases["old"], NAME + ".minisig"))
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
        write(self.path("last/quorlan.jar.minisig"), self.old_signature)

    def serve_release(self, label, signature_of=None):
        """The package of `label` with the signature of `signature_of` (default: its own)."""
        shutil.copyfile(os.path.join(self.releases[label], NAME), os.path.join(self.docroot, NAME))
        os.utime(os.path.join(self.docroot, NAME), (PACKAGE_TIME, PACKAGE_TIME))
        shutil.copyfile(os.path.join(self.releases[signature_of or label], NAME + ".minisig"),
                        os.path.join(self.docroot, NAME + ".minisig"))

    def refused_and_kept(self, server):
        result = self.run_keelpost("-u")
        self.assertEqual(result.returncode, 101, result.stderr)
        stop = result.stderr.splitlines(keepends=True)[-1]
        self.assertTrue(stop.startswith(b"the package from '" + URL.encode()
                                        + b"' does not match its signature: "), stop)
        self.assertTrue(stop.endswith(KEPT_WORDS), stop)
        self.assertEqual(sorted(os.listdir(self.updater)),
                         ["last", "quorlan.jar.new", "quorlan.jar.new.refused", "version.txt"])
        self.assertTrue(read(self.path("quorlan.jar.new")) == NEW)
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")), self.old_signature)
        return len(server.access_log()), result

    def test_the_next_run_takes_the_kept_package_with_the_signature_served_then(self):
        self.serve_release("new", signature_of="old")
        with Nginx(self.docroot) as server:
            seen, _ = self.refused_and_kept(server)
            self.serve_release("new")
            result = self.run_keelpost("-u")
            asked = [(e["request"], e["status"]) for e in server.access_log()[seen:]]
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (CHECKING + b"the package kept by the last run matches its signature "
                          b"now: %d bytes not downloaded again\n" % len(NEW), b"", 0))
        self.assertEqual(asked, [(f"HEAD /{NAME} HTTP/1.1", "200"),
                                 (f"GET /{NAME}.minisig HTTP/1.1", "200")])
        self.assertTrue(read(self.path("last/quorlan.jar")) == NEW)
        self.assertEqual(read(self.path("last/quorlan.jar.minisig")),
                         read(os.path.join(self.releases["new"], NAME + ".minisig")))
        self.assertNotIn("quorlan.jar.new", os.listdir(self.updater))
        self.assertNotIn("quorlan.jar.new.refused", os.listdir(self.updater))

    def test_a_kept_package_that_is_not_taken_goes_and_the_run_goes_on(self):
        def tamper():
            content = bytearray(read(self.path("quorlan.jar.new")))
            content[len(content) // 2] ^= 1
            write(self.path("quorlan.jar.new"), bytes(content))

        cases = [
            # what changes before the next run, and what that run installs (None: it refuses
            # the package again and keeps it)
            ("the signature is still the old one", lambda: None, None),
            ("another release is served", lambda: self.serve_release("later"), NEW + b"later"),
            ("the kept file was changed", lambda: (tamper(), self.serve_release("new")), NEW),
            ("its record names another URL", lambda: (
                write(self.path("quorlan.jar.new.refused"), read(
                    self.path("quorlan.jar.new.refused")).replace(URL.encode(),
                                                                  URL.encode() + b"x")),
                self.serve_release("new")), NEW),
        ]
        for what, change, installed in cases:
            with self.subTest(what):
                for name in ("quorlan.jar.new", "quorlan.jar.new.refused"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                write(self.path("last/quorlan.jar.minisig"), self.old_signature)
                self.serve_release("new", signature_of="old")
                with Nginx(self.docroot) as server:
                    seen, _ = self.refused_and_kept(server)
                    change()
                    if installed is None:
                        _, result = self.refused_and_kept(server)
                    else:
                        result = self.run_keelpost("-u")
                    asked = [e["request"] for e in server.access_log()[seen:]]
                # Whatever happened to the kept file, the package was asked for again.
                self.assertIn(f"GET /{NAME} HTTP/1.1", asked)
                # Checked again only when it is the file offered and still what was kept.
                self.assertEqual(b"the package kept by the last run is refused again: the "
                                 b"package from '" in result.stderr, installed is None,
                                 result.stderr)
                if installed is not None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout.endswith(b"the package came whole: %d bytes\n"
                                                           % len(installed)), result.stdout)
                    self.assertTrue(read(self.path("last/quorlan.jar")) == installed)
                    self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])


if __name__ == "__main__":
    unittest.main()
