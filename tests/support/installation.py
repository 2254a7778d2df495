"""What the process-level tests share about an installation: its files and the program's lines."""

import calendar
import os

# The update server's packages are dated here; local copies are made older or newer than this.
PACKAGE_TIME = calendar.timegm((2024, 1, 1, 12, 0, 0))
CHECKING = b"running update...\nnew appserver version detected\n"
TRANSFER = b"Seeking in file.\nFresh file..\nCommencing transfer\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content, mtime=None):
    """Writes a file, making its directories, and sets its last-write time when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
