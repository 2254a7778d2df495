"""The progress display on a real pseudo-terminal, rendered by a terminal emulator.

Runs the progress_demo support program (a display driven through a scripted transfer) with
standard error on a pty and checks the screen a user would see.
"""

import os
import re
import subprocess
import sys
import unittest

from ptyrun import run_on_pty

try:
    import pyte
except ImportError:
    print("skipped: the terminal emulator module pyte is not installed (Debian: python3-pyte)")
    sys.exit(77)

DEMO = os.environ.get("KEELPOST_PROGRESS_DEMO") or os.path.join(
    os.environ["KEELPOST_BUILD_DIR"], "tests", "progress_demo")
COLUMNS, ROWS = 80, 24
FULL = "\u2588"


def demo_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CLICOLOR", "NO_COLOR"))}
    env["TERM"] = "xterm-256color"
    env.update(extra)
    return env


def run_demo(scenario, stdout_on_pty=True, env=None):
    """Runs the demo with standard error (and standard output unless piped) on a new pty.

    Returns the bytes the terminal received and the bytes of a piped standard output."""
    ran = run_on_pty([DEMO, scenario], env=env or demo_env(), stdout_on_pty=stdout_on_pty,
                     columns=COLUMNS, rows=ROWS, timeout=60)
    assert ran.status == 0, ran.status
    return ran.received, ran.piped


def render(data):
    screen = pyte.Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(data)
    return screen


class FinishedDisplay(unittest.TestCase):
    def test_final_frame_stays_with_a_full_bar_and_the_cursor_below(self):
        received, _ = run_demo("finish")
        screen = render(received)
        lines = screen.display
        self.assertEqual(lines[0].rstrip(), "start")
        self.assertEqual(lines[1].rstrip(), "Downloaded demo to demo.bin")
        status = lines[2]
        # Spinner blank, bar all full, position at the total, nothing left to wait for; the
        # bar takes exactly what the rest leaves of the 80 columns.
        self.assertRegex(status, r"^  \[00:00:00\] \[" + FULL
                         + r"+\] 1\.00MB/1\.00MB \([0-9.]+[KMG]?B/s, 0s\)$")
        self.assertTrue(all(not line.strip() for line in lines[3:]), lines[3:6])
        self.assertEqual((screen.cursor.y, screen.cursor.x), (3, 0))


class ReleasedDisplay(unittest.TestCase):
    def test_release_in_progress_blanks_both_lines_and_returns_to_the_first(self):
        received, _ = run_demo("release")
        self.assertIn("Downloading demo".encode(), received)  # it was drawn, then erased
        screen = render(received)
        self.assertEqual(screen.display[0].rstrip(), "start")
        self.assertEqual(screen.display[1].strip(), "")
        self.assertEqual(screen.display[2].strip(), "")
        self.assertEqual((screen.cursor.y, screen.cursor.x), (1, 0))


class Colour(unittest.TestCase):
    def test_colour_follows_standard_output_and_the_colour_variables(self):
        cases = [
            # (standard output on the pty, extra environment, colour expected)
            (True, {}, True),
            (True, {"CLICOLOR": "0"}, False),
            (True, {"TERM": "dumb"}, False),
            (False, {}, False),
            (False, {"CLICOLOR_FORCE": "1"}, True),
            (False, {"CLICOLOR_FORCE": "0"}, False),
        ]
        for stdout_on_pty, extra, coloured in cases:
            with self.subTest(stdout_on_pty=stdout_on_pty, env=extra):
                received, _ = run_demo("finish", stdout_on_pty, demo_env(**extra))
                self.assertEqual(b"\x1b[32m" in received, coloured)
                self.assertEqual(b"\x1b[37m" in received, coloured)
                if not coloured:
                    self.assertIsNone(re.search(rb"\x1b\[[0-9;]*m", received))
                # Either way the user sees the same text.
                status = render(received).display
                self.assertIn("  [00:00:00] [" + FULL, "\n".join(status))


class NotATerminal(unittest.TestCase):
    def test_nothing_on_standard_error_when_it_is_no_terminal(self):
        for scenario in ("finish", "release"):
            with self.subTest(scenario=scenario):
                proc = subprocess.run([DEMO, scenario], capture_output=True, env=demo_env(),
                                      timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.stdout, b"start\n")


class FastFeed(unittest.TestCase):
    def test_at_most_fifteen_frames_a_second(self):
        received, _ = run_demo("fast")
        text = received.decode()
        report = [line for line in text.splitlines() if line.startswith("updates ")]
        self.assertEqual(len(report), 1, text[-500:])
        fields = report[0].split()
        updates, seconds = int(fields[1]), float(fields[3])
        self.assertGreater(updates, 100000)  # the feed really was fast
        # Every frame after the first starts by moving up over the previous one.
        frames = 1 + received.count(b"\x1b[2A")
        print(f"{report[0]}; {frames} frames", file=sys.stderr)
        self.assertGreaterEqual(frames, 10)
        # A redraw at most every 66 ms, plus the first and the final frame.
        self.assertLessEqual(frames, int(seconds * 1000 / 66) + 2, f"{frames} frames in {seconds} s")
        screen = render(received)
        self.assertTrue(screen.display[2].startswith("  ["), screen.display[2])


if __name__ == "__main__":
    unittest.main()
