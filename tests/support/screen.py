"""What a user sees on a terminal: the bytes a program wrote to a pseudo-terminal (see ptyrun.py),
rendered by a terminal emulator."""

import re
from collections import namedtuple

import pyte

# A select-graphic-rendition sequence: a colour, or the reset after it.
SGR = re.compile(rb"\x1b\[[0-9;]*m")

Screen = namedtuple("Screen", "lines cursor")


def render(received, columns, rows):
    """The screen of a terminal of `columns` x `rows` after `received`: Screen(lines: its rows
    without trailing blanks, cursor: (row, column))."""
    screen = pyte.Screen(columns, rows)
    pyte.ByteStream(screen).feed(received)
    return Screen([line.rstrip() for line in screen.display], (screen.cursor.y, screen.cursor.x))
