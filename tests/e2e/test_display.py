"""What a user sees of the progress display on a terminal: the real program's transfers from a
real update server, and a display fed flat out by the progress_demo helper, each on a
pseudo-terminal whose screen a terminal emulator renders."""

import sys

try:
    import pyte  # noqa: F401
except ImportError:
    # A missing emulator must not pass for a display that works: scripts/deps.sh installs it.
    print("the terminal emulator module pyte is not installed (Debian: python3-pyte)",
          file=sys.stderr)
    sys.exit(1)

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import pyte  # noqa: E402
from installation import (CHECKING, PACKAGE_TIME, TRANSFER, InstallationTest, read,  # noqa: E402
                          write)
from ptyrun import plain_env, run_on_pty  # noqa: E402
from sandbox import ORIGIN, Nginx, ScriptedServer, response  # noqa: E402
from screen import SGR, render  # noqa: E402

BIN = sandbox.KEELPOST_BIN
DEMO = sandbox.build_program("progress_demo")
COLUMNS, ROWS = 100, 30
URL = ORIGIN + "/quorlan-latest.jar"
PACKAGE = os.urandom(3 * 1024 * 1024)
DOWNLOADED = "Downloaded " + URL + " to quorlan.jar.new"
CUT = "download failed: Error while downloading file"

FULL = "\u2588"
HUMAN = r"(\d+|\d+\.\d\d[KMGTPEZY])B"  # a byte count as the display writes it


def first_frame(total):
    """Spinner frame 1, nothing transferred yet, an empty bar."""
    return r"^\u2801 \[00:00:00\] \[ +\] 0B/" + total + r" \(0B/s, 0s\)$"


def final_frame(total):
    """Spinner blank, the bar full, nothing left to wait for. (The rate reads 0B/s above 1 GB/s:
    the time per byte is counted in whole nanoseconds.)"""
    return (r"^  \[00:00:0\d\] \[" + FULL + "+\\] " + total + "/" + total + r" \(" + HUMAN
            + r"/s, 0s\)$")


def cut_transfer(request):
    """A package of 1,000,000 bytes, cut after 600,000, with pauses long enough for frames after
    the first."""
    yield b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 300000
    time.sleep(0.5)
    yield b"x" * 300000
    time.sleep(0.3)
    yield sandbox.ABORT


class TransferDisplayTest(InstallationTest):
    def setUp(self):
        super().setUp()
        write(self.path("version.txt"), b"")
        os.mkdir(self.path("last"))
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)

    def run_keelpost(self, stdout_on_pty=True, stderr_on_pty=True, **env):
        """`keelpost -u` without a local package, so that it fetches one; the streams not on the
        pty are piped."""
        package = os.path.join(self.updater, "last", "quorlan.jar")
        if os.path.exists(package):
            os.remove(package)
        environment = plain_env(sandbox.clean_env(), **{"TERM": "xterm-256color", **env})
        ran = run_on_pty([BIN, "-u"], cwd=self.updater, env=environment,
                         stdout_on_pty=stdout_on_pty, stderr_on_pty=stderr_on_pty,
                         columns=COLUMNS, rows=ROWS)
        self.assertEqual(ran.status, 0, ran.received[-500:])
        return ran

    def assertFinalFrame(self, lines, row):
        """The closing message on `row`, the final frame's status line below it, its bar taking
        what the rest leaves of the terminal's width."""
        self.assertEqual(lines[row], DOWNLOADED)
        self.assertRegex(lines[row + 1], final_frame(r"3\.00MB"))
        self.assertEqual(len(lines[row + 1]), COLUMNS)

    def test_finished_display_stays_under_the_step_lines(self):
        with Nginx(self.docroot):
            ran = self.run_keelpost()
        lines, cursor = render(ran.received, COLUMNS, ROWS)
        self.assertEqual(lines[:3], CHECKING.decode().splitlines() + ["Downloading " + URL])
        self.assertRegex(lines[3], first_frame(r"3\.00MB"))
        self.assertEqual(lines[4], "Seeking in file.")
        # Later frames were drawn over the last two step lines; the final one stays there, the
        # cursor below it.
        self.assertFinalFrame(lines, 5)
        self.assertEqual(lines[7:], [""] * (ROWS - 7))
        self.assertEqual(cursor, (7, 0))

    def test_failed_transfer_erases_the_live_display(self):
        with ScriptedServer(cut_transfer):
            ran = self.run_keelpost()
        kept = CHECKING.decode().splitlines() + ["Downloading " + URL]
        # The two lines directly above the cursor were blanked, and the message that follows
        # starts on the first of them; the first frame stays above.
        lines, cursor = render(ran.received, COLUMNS, ROWS)
        self.assertEqual(lines[:3], kept)
        self.assertRegex(lines[3], first_frame(r"976\.56KB"))
        self.assertEqual(lines[4:], ["Seeking in file.", CUT] + [""] * (ROWS - 6))
        self.assertEqual(cursor, (5, len(CUT)))
        # Those two lines held a later frame, part way through, drawn in place of the last two
        # step lines: the screen just before the erase.
        erase = ran.received.rindex(b"\x1b[2A")
        lines, cursor = render(ran.received[:erase], COLUMNS, ROWS)
        self.assertEqual(lines[:3], kept)
        self.assertEqual(lines[4:6], ["Seeking in file.", "Downloading " + URL])
        self.assertRegex(lines[6], r"^[\u2801-\u28ff] \[00:00:0\d\] \[" + FULL + r"+ +\] "
                         r"\d+\.\d\dKB/976\.56KB \(" + HUMAN + r"/s, \d+[smh]\)$")
        self.assertEqual(len(lines[6]), COLUMNS)
        self.assertEqual(cursor, (7, 0))

    def test_colour_follows_standard_output_and_the_colour_variables(self):
        cases = [
            # (standard output on the pty, environment, colour expected)
            (True, {}, True),
            (True, {"CLICOLOR": "0"}, False),
            (True, {"TERM": "dumb"}, False),
            (False, {}, False),
            (False, {"CLICOLOR_FORCE": "1"}, True),
            (False, {"CLICOLOR_FORCE": "0"}, False),
        ]
        with Nginx(self.docroot):
            for stdout_on_pty, env, coloured in cases:
                with self.subTest(stdout_on_pty=stdout_on_pty, env=env):
                    ran = self.run_keelpost(stdout_on_pty=stdout_on_pty, **env)
                    self.assertEqual(b"\x1b[32m" in ran.received, coloured)  # the spinner
                    self.assertEqual(b"\x1b[37m" in ran.received, coloured)  # the bar
                    if not coloured:
                        self.assertIsNone(SGR.search(ran.received))  # only the cursor work
                    # Either way the user sees the same frames, and messages on a pipe stay
                    # plain lines.
                    lines, _ = render(ran.received, COLUMNS, ROWS)
                    if stdout_on_pty:
                        self.assertFinalFrame(lines, 5)
                    else:
                        self.assertEqual(ran.piped, CHECKING + TRANSFER)
                        self.assertFinalFrame(lines, 0)

    def test_nothing_on_standard_error_when_it_is_no_terminal(self):
        # Standard output alone on the terminal: the display asks the stream it writes to.
        with Nginx(self.docroot):
            done = self.run_keelpost(stderr_on_pty=False)
        with ScriptedServer(cut_transfer):
            failed = self.run_keelpost(stderr_on_pty=False)
        for ran, stdout in ((done, CHECKING + TRANSFER),
                            (failed, CHECKING + TRANSFER + CUT.encode())):
            self.assertEqual(ran.piped, b"")  # no frame, no final frame, no erasing
            self.assertEqual(ran.received.replace(b"\r\n", b"\n"), stdout)


class HostileVersionTextTest(InstallationTest):
    """A version.txt that tries to drive the terminal through every channel that quotes it."""

    # A title change, a screen erase in both forms, a line break, NUL, backspace, DEL, the C1
    # "next line", and each as the messages write it out.
    TEXT = b"2.4\x1b]0;owned\x07\x1b[2J\r\n\x00\x08\x7f\xc2\x9b2J\xc2\x85end"
    SHOWN = (ORIGIN + "/quorlan-2.4\\x1b]0;owned\\x07\\x1b[2J\\r\\n\\x00\\x08\\x7f\\u009b2J"
             "\\u0085end-latest.jar")
    # The control sequences of the display's own cursor work and colours, and the line ends.
    OWN = re.compile(rb"\x1b\[\d+A|\r\x1b\[2K|\x1b\[1B|\x1b\[(?:32|37|34|0)m|\r\n")

    def run_on_terminal(self):
        columns, rows = 300, 30
        environment = plain_env(sandbox.clean_env(), TERM="xterm-256color")
        ran = run_on_pty([BIN, "-u"], cwd=self.updater, env=environment, columns=columns,
                         rows=rows)
        screen = pyte.Screen(columns, rows)
        pyte.ByteStream(screen).feed(ran.received)
        return ran, screen, [line.rstrip() for line in screen.display]

    def test_no_channel_passes_a_control_character_to_the_terminal(self):
        package = b"the package"

        def answer(request):
            return response(200, package)

        cases = [
            # (what, local copy, answer (None: no server), exit status, lines the screen shows)
            ("display", False, answer, 0,
             ["Downloading " + self.SHOWN, "Downloaded " + self.SHOWN + " to quorlan.jar.new"]),
            ("no length", False, lambda r: response(200, package, length=False), 0,
             ["download failed: Failed to get content length from '" + self.SHOWN + "'"]),
            ("no answer", False, None, 0,
             ["download failed: Failed to GET from '" + self.SHOWN + "'"]),
            # The NUL no longer ends the stop line: the reason after the URL is there.
            ("stop line", True, None, 101,
             ["update check failed: no response for '" + self.SHOWN + "': the server refused "
              "the connection"]),
        ]
        write(self.path("version.txt"), self.TEXT)
        os.mkdir(self.path("last"))
        for what, local_copy, handler, status, shown in cases:
            with self.subTest(what):
                package_path = self.path("last/quorlan.jar")
                if local_copy:
                    write(package_path, b"old", 0)
                elif os.path.exists(package_path):
                    os.remove(package_path)
                if handler is None:
                    ran, screen, lines = self.run_on_terminal()
                else:
                    with ScriptedServer(handler):
                        ran, screen, lines = self.run_on_terminal()
                self.assertEqual(ran.status, status, ran.received[-800:])
                self.assertEqual((screen.title, screen.icon_name), ("", ""))
                for line in shown:
                    self.assertTrue(any(row.startswith(line) for row in lines),
                                    f"{line!r} not on the screen:\n" + "\n".join(lines))
                # Past the display's own sequences, not one control character reached the pty.
                rest = self.OWN.sub(b"", ran.received)
                self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", rest),
                                  rest)
                if what == "display":
                    self.assertEqual(read(package_path), package)


class FrameRateTest(unittest.TestCase):
    def test_at_most_fifteen_frames_a_second(self):
        columns, rows = 80, 24
        ran = run_on_pty([DEMO, "fast"], env=plain_env(TERM="xterm-256color"),
                         columns=columns, rows=rows, timeout=60)
        self.assertEqual(ran.status, 0)
        lines, cursor = render(ran.received, columns, rows)
        # Every frame was drawn in place of the one before: the final one stays under the
        # demo's first line, its bar taking what the rest leaves of these 80 columns.
        self.assertEqual(lines[:2], ["start", "Downloaded demo to demo.bin"])
        self.assertRegex(lines[2], final_frame(r"1\.00PB"))
        self.assertEqual(len(lines[2]), columns)
        report = lines[3]
        self.assertRegex(report, r"^updates \d+ seconds [0-9.]+ ")
        self.assertEqual((lines[4], cursor), ("", (4, 0)))
        fields = report.split()
        updates, seconds = int(fields[1]), float(fields[3])
        self.assertGreater(updates, 100000)  # the feed really was fast
        # Every frame after the first starts by moving up over the previous one.
        frames = 1 + ran.received.count(b"\x1b[2A")
        print(f"{report}; {frames} frames", file=sys.stderr)
        self.assertGreaterEqual(frames, 10)
        # A redraw at most every 66 ms, plus the first and the final frame.
        self.assertLessEqual(frames, int(seconds * 1000 / 66) + 2,
                             f"{frames} frames in {seconds} s")


if __name__ == "__main__":
    unittest.main()
