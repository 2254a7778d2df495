"""Small jars for the tests of jar patches, made the way the JDK's zip writes them."""

import io
import random
import zipfile


def jar(seed, changed=(), classes=200):
    """A jar of `classes` deflated classes made of words, as zipfile (zlib at level 6) writes
    them; the classes numbered in `changed` differ a little from those of the same seed."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(3, 9)))
             for _ in range(200)]
    target = io.BytesIO()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(classes):
            body = b" ".join(rng.choice(words) for _ in range(600))
            if i in changed:
                body = body[:1000] + b" changed " + body[1000:]
            z.writestr(zipfile.ZipInfo(f"org/example/C{i}.class", (2026, 9, 27, 12, 0, 0)), body)
    return target.getvalue()
