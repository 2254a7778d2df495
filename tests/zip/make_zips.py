"""Writes the small jars that the zip and jar-patch tests read, made with Python's zipfile (which
deflates with zlib at level 6, as most jar builders do) into the directory given:

  plain.jar      deflated and stored entries, an empty one, a directory, a comment
  plain.d/<i>    the content of plain.jar's entry i, in the order of the file
  streamed.jar   the same entries written to a stream that cannot seek back: each entry's sizes
                 and CRC-32 follow its data in a data descriptor (with its signature)
  prefixed.jar   plain.jar behind a launcher script, its offsets counted from the file's start
  launcher.jar   plain.jar behind a launcher script put before it as it was, its offsets counted
                 from the zip's start
  twins.jar      two entries with the same name and content
  next.jar       the release after plain.jar: a deflated and a stored entry changed, one removed,
                 one deflated and one compressed with bzip2 added
"""

import io
import os
import random
import sys
import zipfile

out = sys.argv[1]
os.makedirs(os.path.join(out, "plain.d"), exist_ok=True)
rng = random.Random(36)
words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(60)]


def text(count):
    return b" ".join(rng.choice(words) for _ in range(count))


# (name, content, compression); a name ending in / is a directory.
ENTRIES = [
    ("META-INF/", b"", zipfile.ZIP_STORED),
    ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\nMain-Class: org.example.Main\r\n\r\n",
     zipfile.ZIP_DEFLATED),
    ("org/example/Main.class", text(3000), zipfile.ZIP_DEFLATED),
    ("org/example/Data.bin", rng.randbytes(5000), zipfile.ZIP_DEFLATED),
    ("org/example/empty.txt", b"", zipfile.ZIP_DEFLATED),
    ("org/example/stored.txt", text(200), zipfile.ZIP_STORED),
    ("org/example/Other.class", text(1500), zipfile.ZIP_DEFLATED),
]
STAMP = (2026, 9, 27, 12, 0, 0)


def jar(entries, stream=None, comment=b"made for the tests"):
    target = stream or io.BytesIO()
    with zipfile.ZipFile(target, "w") as z:
        for name, content, compression in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = compression
            z.writestr(info, content)
        z.comment = comment
    return target


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


save("plain.jar", jar(ENTRIES).getvalue())
for i, (_, content, _) in enumerate(ENTRIES):
    save(os.path.join("plain.d", str(i)), content)


class Unseekable(io.RawIOBase):
    """A stream that only goes forward, so that zipfile writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


stream = Unseekable()
jar(ENTRIES, stream)
save("streamed.jar", bytes(stream.data))

prefixed = io.BytesIO()
prefixed.write(b'#!/bin/sh\nexec java -jar "$0" "$@"\n')
jar(ENTRIES, prefixed)
save("prefixed.jar", prefixed.getvalue())

save("launcher.jar", b'#!/bin/sh\nexec java -jar "$0" "$@"\n' + jar(ENTRIES).getvalue())

twin = ENTRIES[2]
save("twins.jar", jar([twin, twin]).getvalue())

changed = list(ENTRIES)
name, content, compression = changed[2]
changed[2] = (name, content[:4000] + b" a change in the middle " + content[4000:], compression)
name, content, compression = changed[5]
changed[5] = (name, content + b" and more", compression)
del changed[6]
changed.append(("org/example/Added.class", text(800), zipfile.ZIP_DEFLATED))
changed.append(("org/example/Packed.bz2", text(400), zipfile.ZIP_BZIP2))
save("next.jar", jar(changed, comment=b"made for the tests, the next release").getvalue())
