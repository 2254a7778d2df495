"""Smoke tests of the real keelpost.exe under Wine, against a local HTTPS update server.

Runs inside the private network and mount namespace of sandbox.py (the built-in origin resolves
to 127.0.0.1 there, and the test CA is in the system bundle, which Wine's crypt32 reads), with a
fresh Wine prefix whose wineserver is started inside the namespace.

Standard output and standard error are pipes here, so no console is involved and the bytes are
compared exactly: they also show that "\n" is not turned into "\r\n".

Under Wine 8, libcurl with Schannel checks neither the certificate chain nor the host name, so
an untrusted or mismatched certificate would pass here: the certificate tests belong to the
Linux build only and are not repeated in this file.
"""

import email.utils
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import sandbox

sandbox.enter_namespace()

from installation import (CHECKING, PACKAGE_TIME, REFUSAL, help_text, read,  # noqa: E402
                          transfer_lines, write)
from sandbox import ConnectProxy, Nginx, ScriptedServer  # noqa: E402

EXE = os.environ["KEELPOST_BIN"]
HOLD_OPEN = sandbox.build_program("hold_open") + ".exe"
ORIGIN = sandbox.ORIGIN
WINE = shutil.which("wine") or "/usr/bin/wine"

PACKAGE = bytes(range(256)) * 4096 + b"end of package"
SYNC = b"@echo off\r\nrem synchronise\r\n"
VERSION = b"2.4"

_wine_home = None


def wine_env(**extra):
    env = sandbox.clean_env(WINEPREFIX=_wine_home, WINEARCH="win64", WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                            LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "CLICOLOR", "CLICOLOR_FORCE"):
        env.pop(name, None)
    env.update(extra)
    return env


def quiet(args, env):
    # Wine's helper processes inherit standard streams: keep them off pipes that a reader waits on.
    subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=180, check=True)


def setUpModule():
    global _wine_home
    _wine_home = tempfile.mkdtemp(prefix="keelpost-wine-")
    env = wine_env()
    quiet(["wineserver", "-p"], env)
    quiet([WINE, "wineboot", "-i"], env)


def tearDownModule():
    env = wine_env()
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(_wine_home, ignore_errors=True)


def keelpost(*args, cwd, exe=EXE, env=None):
    return subprocess.run([WINE, exe, *args], cwd=cwd, env=env or wine_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def held_server():
    """The update server, its GET held after half of the package until the event is set."""
    holding, release = threading.Event(), threading.Event()
    return sandbox.held_package_server(PACKAGE, release, holding), holding, release


class ServedVersionTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-smoke-")
        self.updater = os.path.join(self.top, "Orvane Appserver", "updater")
        os.makedirs(self.updater)
        self.docroot = os.path.join(self.top, "www")
        write(os.path.join(self.docroot, "version.txt"), VERSION)
        write(os.path.join(self.docroot, "sync.cmd"), SYNC)
        write(os.path.join(self.docroot, "quorlan-2.4-latest.jar"), PACKAGE, PACKAGE_TIME)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.updater, name)

    def assertRun(self, result, stdout, status=0):
        self.assertEqual(result.stdout, stdout, result.stderr)
        self.assertEqual(result.returncode, status, result.stderr)


class CommandLineTest(ServedVersionTest):
    def test_help_and_version_name_the_program_as_invoked(self):
        # Outside an installation: help and version need no updater directory.
        result = keelpost("--help", cwd=self.top)
        self.assertRun(result, help_text(b"keelpost.exe"))
        self.assertEqual(result.stderr, b"")
        self.assertRun(keelpost("-V", cwd=self.top), b"keelpost 0.1.0\n")

        # A name outside every ANSI code page survives only through the UTF-16 command line.
        renamed = os.path.join(self.top, "k\u00eb\u0435lpost-\u043a\u043b\u044e\u0447.exe")
        shutil.copyfile(EXE, renamed)
        result = keelpost("-h", "--bogus", cwd=self.top, exe=renamed)
        self.assertRun(result, help_text("k\u00eb\u0435lpost-\u043a\u043b\u044e\u0447.exe".encode()))

    def test_runs_that_end_early_end_cleanly_every_time(self):
        # Help, version, a command-line error and a wrong directory end the process while the
        # runtime's workers wait for work. Ended one by one, a blocked thread under Wine
        # sometimes died writing "wine client error: ... sendmsg: ..." on standard error (about
        # one run in thirty): many runs, each with exactly its own output and status.
        frame = (b"error: unexpected argument '--bogus' found\n\nUsage: keelpost.exe [OPTIONS]\n\n"
                 b"For more information, try '--help'.\n")
        cases = [(("-V",), self.top, (0, b"keelpost 0.1.0\n", b"")),
                 (("--bogus",), self.updater, (2, b"", frame)),
                 (("-u",), self.top, (1, REFUSAL, b""))]
        for round_ in range(90):
            args, cwd, expected = cases[round_ % len(cases)]
            result = keelpost(*args, cwd=cwd)
            self.assertEqual((result.returncode, result.stdout, result.stderr), expected)

    def test_error_frame(self):
        result = keelpost("-u", "--updat", cwd=self.updater)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr,
                         b"error: unexpected argument '--updat' found\n"
                         b"\n"
                         b"  tip: a similar argument exists: '--update'\n"
                         b"\n"
                         b"Usage: keelpost.exe --update...\n"
                         b"\n"
                         b"For more information, try '--help'.\n")

    def test_directory_rule(self):
        # No "updater " with a trailing space here: Windows names cannot end in one, and Wine
        # shows such a Linux directory under another name.
        for name in ("Updater", "UPDATER", "updater.old"):
            directory = os.path.join(self.top, name)
            os.makedirs(directory, exist_ok=True)
            with self.subTest(directory=name):
                self.assertRun(keelpost("-u", cwd=directory), REFUSAL, status=1)
                self.assertEqual(os.listdir(directory), [])
        # "/" is the root of Wine's drive Z:, which has no final component.
        self.assertRun(keelpost(cwd="/"), REFUSAL, status=1)
        # The right name passes, whatever the parent is called: the run gets as far as
        # reading version.txt, which is missing here.
        result = keelpost("-u", cwd=self.updater)
        self.assertEqual(result.stdout, b"running update...\n")
        self.assertEqual(result.returncode, 101)
        self.assertNotEqual(result.stderr, b"")


class MigrationTest(ServedVersionTest):
    def test_migration_deletes_obsolete_files_and_fetches_the_rest(self):
        write(self.path("cygwin1.dll"), b"old runtime")
        write(self.path("cygz.dll"), b"old zlib")
        write(self.path("sync.cmd"), b"old script")
        os.makedirs(self.path("id_rsa"))  # a directory: announced, but never removed
        with Nginx(self.docroot) as server:
            result = keelpost(cwd=self.updater)
            log = server.access_log()
        self.assertRun(result,
                       b"removing file cygwin1.dll\n"
                       b"removing file cygz.dll\n"
                       b"removing file id_rsa\n"
                       b"removing file sync.cmd\n"
                       + transfer_lines() + transfer_lines())
        self.assertEqual(sorted(os.listdir(self.updater)), ["id_rsa", "sync.cmd", "version.txt"])
        self.assertEqual(read(self.path("version.txt")), VERSION)
        self.assertEqual(read(self.path("sync.cmd")), SYNC)
        self.assertEqual([e["request"] for e in log],
                         ["GET /version.txt HTTP/1.1", "GET /sync.cmd HTTP/1.1"])


class PackageUpdateTest(ServedVersionTest):
    def test_download_then_all_up_to_date(self):
        write(self.path("version.txt"), VERSION)
        write(self.path("quorlan.jar.new"), b"left over by an earlier run")
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600.75)
        with Nginx(self.docroot) as server:
            first = keelpost("-u", cwd=self.updater)
            second = keelpost("--update", cwd=self.updater)
            log = server.access_log()
        self.assertRun(first, b"running update...\nnew appserver version detected\n"
                       + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))
        self.assertRun(second, b"running update...\nall up to date\n")

        # The date sent is the local copy's last write in UTC, its fraction dropped.
        downloaded = int(os.stat(self.path("last/quorlan.jar")).st_mtime)
        self.assertEqual([(e["request"], e["status"], e["if_modified_since"]) for e in log], [
            ("HEAD /quorlan-2.4-latest.jar HTTP/1.1", "200", "Mon, 01 Jan 2024 10:59:59 GMT"),
            ("GET /quorlan-2.4-latest.jar HTTP/1.1", "200", ""),
            ("HEAD /quorlan-2.4-latest.jar HTTP/1.1", "304",
             email.utils.formatdate(downloaded, usegmt=True)),
        ])

    def test_requests_speak_tls_1_2_without_alpn(self):
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"current", PACKAGE_TIME)
        with ScriptedServer(lambda request: sandbox.response(304)) as server:
            result = keelpost("-u", cwd=self.updater)
        self.assertRun(result, b"running update...\nall up to date\n")
        self.assertEqual(len(server.connections), 1)
        connection = server.connections[0]
        self.assertEqual((connection.tls_version, connection.alpn_offered, connection.sni),
                         ("TLSv1.2", False, sandbox.ORIGIN_HOST))
        request = connection.requests[0]
        self.assertEqual((request.method, request.target), ("HEAD", "/quorlan-2.4-latest.jar"))
        self.assertIsNone(request.header("User-Agent"))


class LockedPackageTest(ServedVersionTest):
    def test_package_held_open_is_replaced_by_the_next_run_after_the_lock(self):
        # A running service keeps its package open without delete sharing: the rename onto it
        # fails, and the downloaded package waits beside it for the next run.
        old_time = PACKAGE_TIME - 86400
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", old_time)
        with subprocess.Popen([WINE, HOLD_OPEN, "last/quorlan.jar"], cwd=self.updater,
                              env=wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as holder:
            try:
                held = holder.stdout.readline()
                with Nginx(self.docroot):
                    locked = keelpost("-u", cwd=self.updater)
            finally:
                holder.stdin.close()  # lets go of the file
                holder_stderr = holder.stderr.read()
        self.assertEqual(held.rstrip(), b"held", holder_stderr)
        self.assertRun(locked, CHECKING + transfer_lines()
                       + b"could not move quorlan.jar.new to last/quorlan.jar\n")
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old package")
        self.assertEqual(os.stat(self.path("last/quorlan.jar")).st_mtime, old_time)
        self.assertEqual(read(self.path("quorlan.jar.new")), PACKAGE)

        with Nginx(self.docroot):
            after = keelpost("-u", cwd=self.updater)
        self.assertRun(after, CHECKING + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.exists(self.path("quorlan.jar.new")))


class SystemProxyTest(ServedVersionTest):
    def test_internet_settings_proxy_when_the_environment_names_none(self):
        key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
        proxy = "127.0.0.1:3128"
        quiet([WINE, "reg", "add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", proxy, "/f"],
              wine_env())
        quiet([WINE, "reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"],
              wine_env())
        try:
            write(self.path("version.txt"), VERSION)
            write(self.path("last/quorlan.jar"), b"current", PACKAGE_TIME)
            with Nginx(self.docroot), ConnectProxy() as tunnel:
                through_proxy = keelpost("-u", cwd=self.updater)
                tunnelled = list(tunnel.requests)
                # A proxy variable in the environment wins: the registry is not consulted.
                direct = keelpost("-u", cwd=self.updater,
                                  env=wine_env(HTTPS_PROXY="http://127.0.0.1:9"))
        finally:
            quiet([WINE, "reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0",
                   "/f"], wine_env())
        self.assertRun(through_proxy, b"running update...\nall up to date\n")
        self.assertEqual(len(tunnelled), 1)
        self.assertTrue(tunnelled[0].startswith(
            f"CONNECT {sandbox.ORIGIN_HOST}:443 HTTP/1.1\r\n".encode()), tunnelled[0])
        # Port 9 answers nothing, so the HEAD request gets no response: a stop.
        self.assertRun(direct, b"running update...\n", status=101)


class UnattendedTest(ServedVersionTest):
    """Two runs in one directory, and a run that is killed or interrupted in mid-transfer."""

    BUSY = b"another run of keelpost is working in this directory\n"

    def start(self, *args):
        return subprocess.Popen([WINE, EXE, *args], cwd=self.updater, env=wine_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_second_run_is_refused_while_the_first_works(self):
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        server, holding, release = held_server()
        with server:
            first = self.start("-u")
            try:
                self.assertTrue(holding.wait(120), "the first run's transfer did not start")
                second = keelpost("-u", cwd=self.updater)
            finally:
                release.set()
                stdout, stderr = first.communicate(timeout=120)
        self.assertEqual((second.stdout, second.stderr, second.returncode), (b"", self.BUSY, 101))
        self.assertEqual((stdout, first.returncode),
                         (b"running update...\nnew appserver version detected\n"
                          + transfer_lines(), 0), stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        # The hold went with the run that held it: no file of it is left.
        self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])

    def test_hold_ends_with_a_killed_or_interrupted_run(self):
        write(self.path("version.txt"), VERSION)
        os.mkdir(self.path("last"))
        # SIGINT reaches a Windows program as a Ctrl-C event, which ends it with
        # STATUS_CONTROL_C_EXIT (of which a Linux parent sees the low byte); SIGKILL ends it
        # the way TerminateProcess would.
        for sig, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGINT, 0xC000013A & 0xFF)):
            with self.subTest(signal=sig.name):
                server, holding, release = held_server()
                with server:
                    first = self.start("-u")
                    self.assertTrue(holding.wait(120), "the transfer did not start")
                    first.send_signal(sig)
                    first.communicate(timeout=30)
                    release.set()
                self.assertEqual(first.returncode, status)
                self.assertFalse(os.path.exists(self.path("last/quorlan.jar")))
                with Nginx(self.docroot):
                    again = keelpost("-u", cwd=self.updater)
                self.assertRun(again, b"running update...\nnew appserver version detected\n"
                               + transfer_lines())
                self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
                self.assertEqual(sorted(os.listdir(self.updater)), ["last", "version.txt"])
                os.remove(self.path("last/quorlan.jar"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
