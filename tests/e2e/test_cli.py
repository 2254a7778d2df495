"""The command line, the start-up and the directory rule, run against the real binary."""

import os
import resource
import subprocess
import tempfile
import unittest

from installation import REFUSAL, InstallationTest, help_text
from ptyrun import plain_env, run_on_pty

BIN = os.environ["KEELPOST_BIN"]

HELP = help_text()


def frame(line, usage="keelpost [OPTIONS]", tip=None):
    text = b"error: " + line + b"\n"
    if tip:
        text += b"\n  tip: a similar argument exists: '" + tip + b"'\n"
    return text + b"\nUsage: " + usage.encode() + b"\n\nFor more information, try '--help'.\n"


def run(args, cwd, argv0="keelpost", env=None, **kwargs):
    return subprocess.run([argv0, *args], executable=BIN, cwd=cwd, capture_output=True,
                          env=env or plain_env(), timeout=60, **kwargs)


def snapshot(path):
    return sorted((root, tuple(sorted(dirs)), tuple(sorted(files)))
                  for root, dirs, files in os.walk(path))


class CommandLineTest(InstallationTest):
    def test_words_that_end_the_run_in_the_parser(self):
        cases = [
            (["-h"], HELP, b"", 0),
            (["--help"], HELP, b"", 0),
            (["--help", "--foo"], HELP, b"", 0),
            (["-u", "-h"], HELP, b"", 0),
            (["-V"], b"keelpost 0.1.0\n", b"", 0),
            (["--version"], b"keelpost 0.1.0\n", b"", 0),
            (["--update=1"], b"",
             frame(b"unexpected value '1' for '--update...' found; no more were expected",
                   "keelpost --update..."), 2),
            (["--update", "1"], b"", frame(b"unexpected argument '1' found"), 2),
            (["--updat"], b"",
             frame(b"unexpected argument '--updat' found", "keelpost --update...", b"--update"), 2),
            (["--foo", "--help"], b"", frame(b"unexpected argument '--foo' found"), 2),
            (["--vers"], b"",
             frame(b"unexpected argument '--vers' found", "keelpost --version", b"--version"), 2),
            (["--hel"], b"",
             frame(b"unexpected argument '--hel' found", "keelpost --help", b"--help"), 2),
            (["-u", "--vers"], b"",
             frame(b"unexpected argument '--vers' found", "keelpost --update... --version",
                   b"--version"), 2),
            (["--", "-u"], b"", frame(b"unexpected argument '-u' found"), 2),
        ]
        # Outside an updater directory too: the parser decides before the directory rule.
        for cwd in (self.updater, self.top):
            for args, out, err, status in cases:
                with self.subTest(args=args, cwd=cwd):
                    result = run(args, cwd)
                    self.assertEqual((result.stdout, result.stderr, result.returncode),
                                     (out, err, status))

    def test_usage_names_the_invoked_program(self):
        result = run(["--update=1"], self.top, argv0="/opt/app/updater/keelpost.exe")
        self.assertIn(b"\nUsage: keelpost.exe --update...\n", result.stderr)
        result = run(["-h"], self.top, argv0="/opt/app/renamed")
        self.assertIn(b"\nUsage: renamed [OPTIONS]\n", result.stdout)
        result = run(["-V"], self.top, argv0="/opt/app/renamed")
        self.assertEqual(result.stdout, b"keelpost 0.1.0\n")

    def test_update_flag_in_every_form_starts_the_package_update(self):
        # Without version.txt the package update stops right after its first line.
        for args in (["-u"], ["--update"], ["-u", "-u"], ["-uu"], ["--update", "--update"],
                     ["-u"] * 300):
            with self.subTest(args=args[:3]):
                result = run(args, self.updater)
                self.assertEqual(result.stdout, b"running update...\n")
                self.assertEqual(result.returncode, 101)
                self.assertIn(b"version.txt", result.stderr)
                self.assertEqual(os.listdir(self.updater), [])

    def test_directory_rule(self):
        for name in ("Updater", "UPDATER", "updater.old", "updater ", "xupdater"):
            with self.subTest(name=name):
                path = os.path.join(self.top, name)
                os.mkdir(path)
                with open(os.path.join(path, "sync.cmd"), "w") as f:
                    f.write("keep")
                before = snapshot(path)
                for args in ([], ["-u"]):
                    result = run(args, path)
                    self.assertEqual((result.stdout, result.stderr, result.returncode),
                                     (REFUSAL, b"", 1))
                self.assertEqual(snapshot(path), before)
        result = run(["-u"], "/")
        self.assertEqual((result.stdout, result.stderr, result.returncode), (REFUSAL, b"", 1))

    def test_updater_at_any_depth_passes(self):
        deep = os.path.join(self.top, "a b", "Updater", "updater")
        os.makedirs(deep)
        result = run(["-u"], deep)
        self.assertEqual(result.stdout, b"running update...\n")

    def test_unreadable_current_directory_is_a_stop(self):
        gone = os.path.join(self.top, "gone", "updater")
        os.makedirs(gone)
        script = 'cd "$1" && rmdir "$1" && exec "$2" -u'
        result = subprocess.run(["sh", "-c", script, "sh", gone, BIN], capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, b"")
        self.assertNotEqual(result.stderr, b"")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
    def test_runtime_that_cannot_start_threads_is_a_stop(self):
        # A user allowed a single process cannot start a worker thread. The user is one that no
        # other test runs as: another test's processes would count against its single one.
        alone = 64999

        def limit():
            os.setgid(alone)
            os.setgroups([])
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setuid(alone)

        os.chmod(self.top, 0o755)
        # In a sanitizer build the leak check needs a thread of its own, which this user cannot
        # start either.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        result = subprocess.run([BIN, "--help"], cwd=self.top, capture_output=True, timeout=60,
                                preexec_fn=limit, env=dict(os.environ, ASAN_OPTIONS=options))
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(b"Failed building the Runtime: "), result.stderr)
        self.assertTrue(result.stderr.endswith(b"\n"))


def run_on_pty_stream(args, cwd, env, pty_stream):
    """Runs the program with one of its streams on a pty; returns (pty bytes, piped bytes)."""
    ran = run_on_pty([BIN, *args], cwd=cwd, env=env, stdout_on_pty=pty_stream == "stdout",
                     stderr_on_pty=pty_stream == "stderr", timeout=30)
    return ran.received.replace(b"\r\n", b"\n"), ran.piped


class ColourTest(unittest.TestCase):
    def test_styles_only_a_colour_terminal(self):
        cwd = tempfile.gettempdir()
        shown, _ = run_on_pty_stream(["--help"], cwd, plain_env(TERM="xterm"), "stdout")
        self.assertIn(b"\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkeelpost\x1b[0m [OPTIONS]", shown)
        self.assertIn(b"  \x1b[1m-u\x1b[0m, \x1b[1m--update...\x1b[0m  Update appserver\n", shown)

        shown, piped = run_on_pty_stream(["--updat"], cwd, plain_env(TERM="xterm"), "stderr")
        self.assertTrue(shown.startswith(b"\x1b[1m\x1b[31merror:\x1b[0m unexpected argument "
                                         b"'\x1b[33m--updat\x1b[0m' found\n"), shown)
        self.assertIn(b"\x1b[32mtip:\x1b[0m", shown)
        self.assertEqual(piped, b"")

        for env in (plain_env(TERM="dumb"), plain_env(TERM="xterm", CLICOLOR="0")):
            shown, _ = run_on_pty_stream(["--help"], cwd, env, "stdout")
            self.assertEqual(shown, HELP)

    def test_pipes_stay_plain_unless_colour_is_forced(self):
        cwd = tempfile.gettempdir()
        result = run(["--help"], cwd, env=plain_env(TERM="xterm"))
        self.assertEqual(result.stdout, HELP)
        result = run(["--help"], cwd, env=plain_env(TERM="xterm", CLICOLOR_FORCE="1"))
        self.assertIn(b"\x1b[1m\x1b[4mUsage:\x1b[0m", result.stdout)


if __name__ == "__main__":
    unittest.main()
