"""Writes a zip whose bytes depend only on the files' contents, their names and one time.

    python3 release_zip.py OUT.zip EPOCH DIRECTORY NAME...

Each NAME is read from DIRECTORY and stored under that name, in the order given, deflated,
dated EPOCH (seconds since 1970, UTC; the zip format starts in 1980), as a plain file with no
Unix permissions or owner and no extra fields, so that neither the clock, the time zone, the
umask nor the file system of the machine that packs it shows in the result.
"""

import sys
import time
import zipfile


def main(out, epoch, directory, names):
    stamp = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
    with zipfile.ZipFile(out, "w") as archive:
        for name in names:
            with open(f"{directory}/{name}", "rb") as f:
                data = f.read()
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.create_system = 0  # MS-DOS attributes, as Windows' own zips have
            entry.external_attr = 0
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data, compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
