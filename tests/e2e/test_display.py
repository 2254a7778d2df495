"""What a user sees of real transfers on a terminal: the real program, a real update server, and
its screen rendered by a terminal emulator."""

import sys

try:
    import pyte
except ImportError:
    print("skipped: the terminal emulator module pyte is not installed (Debian: python3-pyte)")
    sys.exit(77)

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from installation import PACKAGE_TIME, write  # noqa: E402
from ptyrun import run_on_pty  # noqa: E402
from sandbox import ORIGIN, Nginx, ScriptedServer  # noqa: E402

BIN = sandbox.KEELPOST_BIN
COLUMNS, ROWS = 100, 30
URL = ORIGIN + "/quorlan-latest.jar"
PACKAGE = os.urandom(3 * 1024 * 1024)
FULL = "\u2588"


def run_keelpost(cwd, stdout_on_pty=True, **env):
    """`keelpost -u` with standard error (and standard output unless piped) on a pty."""
    environment = {k: v for k, v in sandbox.clean_env().items()
                   if not k.startswith(("CLICOLOR", "NO_COLOR"))}
    environment.update(TERM="xterm-256color", **env)
    ran = run_on_pty([BIN, "-u"], cwd=cwd, env=environment, stdout_on_pty=stdout_on_pty,
                     columns=COLUMNS, rows=ROWS)
    return ran.received, ran.piped


def render(received):
    screen = pyte.Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(received)
    return screen, [line.rstrip() for line in screen.display]


class DisplayTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keelpost-display-")
        self.updater = os.path.join(self.top, "updater")
        os.makedirs(os.path.join(self.updater, "last"))
        write(os.path.join(self.updater, "version.txt"), b"")
        self.docroot = os.path.join(self.top, "www")
        write(os.path.join(self.docroot, "quorlan-latest.jar"), PACKAGE, PACKAGE_TIME)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def test_finished_display_stays_with_a_full_bar(self):
        with Nginx(self.docroot):
            received, _ = run_keelpost(self.updater)
        screen, lines = render(received)
        self.assertEqual(lines[:5], [
            "running update...",
            "new appserver version detected",
            "Downloading " + URL,
            lines[3],
            "Seeking in file.",
        ])
        # The first frame: spinner frame 1, nothing yet, an empty bar.
        self.assertRegex(lines[3], r"^\u2801 \[00:00:00\] \[ +\] 0B/3\.00MB \(0B/s, 0s\)$")
        # The last frame was drawn over the last two step lines and stays, the cursor below it.
        self.assertEqual(lines[5], "Downloaded " + URL + " to quorlan.jar.new")
        # (The rate reads 0B/s above 1 GB/s: the time per byte is counted in whole nanoseconds.)
        self.assertRegex(lines[6], r"^  \[00:00:0\d\] \[" + FULL + r"+\] 3\.00MB/3\.00MB "
                         r"\((0B|\d+\.\d\d[KMG]B)/s, 0s\)$")
        self.assertEqual(len(screen.display[6].rstrip()), COLUMNS)  # the bar takes the rest
        self.assertEqual(lines[7:], [""] * (ROWS - 7))
        self.assertEqual((screen.cursor.y, screen.cursor.x), (7, 0))

    def test_failed_transfer_erases_the_display(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"

        def cut():
            yield head + b"x" * 300000
            time.sleep(0.5)  # long enough for a frame after the first
            yield b"x" * 300000
            time.sleep(0.3)
            yield sandbox.ABORT

        with ScriptedServer(lambda request: cut()):
            received, _ = run_keelpost(self.updater)
        screen, lines = render(received)
        # The two lines directly above the cursor were blanked, and the message that follows
        # starts on the first of them.
        self.assertEqual(lines[:6], [
            "running update...",
            "new appserver version detected",
            "Downloading " + URL,
            lines[3],
            "Seeking in file.",
            "download failed: Error while downloading file",
        ])
        self.assertEqual(lines[6:], [""] * (ROWS - 6))
        self.assertEqual(screen.cursor.y, 5)

    def test_colour_follows_standard_output(self):
        with Nginx(self.docroot):
            on_terminal, _ = run_keelpost(self.updater)
            os.remove(os.path.join(self.updater, "last", "quorlan.jar"))
            piped, out = run_keelpost(self.updater, stdout_on_pty=False)
            os.remove(os.path.join(self.updater, "last", "quorlan.jar"))
            forced, _ = run_keelpost(self.updater, stdout_on_pty=False, CLICOLOR_FORCE="1")
        green = b"\x1b[32m"
        self.assertIn(green, on_terminal)
        self.assertNotIn(b"\x1b[3", piped)  # no colour, only the cursor work
        self.assertIn(green, forced)
        self.assertEqual(out, b"running update...\nnew appserver version detected\n"
                         b"Seeking in file.\nFresh file..\nCommencing transfer\n")


if __name__ == "__main__":
    unittest.main()
