"""Writes the patch tests' files into the directory given: an earlier file and a later one that
differs from it as releases do (pieces replaced, inserted, removed and appended), an unrelated
file of the same size, and patches made from them by Debian's zstd as a publisher would, with
`zstd --patch-from`:

    level3.zst            base -> new, zstd's default level
    level19.zst           base -> new, -19
    long31.zst            base -> new, --long=31 (the window still fits the sizes)
    no-content-size.zst   base -> new, --no-content-size (the frame names a window instead)
    zeros.zst             base -> new-zeros (new followed by 1 MiB of zeros), with --no-check:
                          a few bytes of patch that decode to many pieces of output, in a frame
                          without a checksum
    from-empty.zst        an empty file -> new
    empty.zst             an empty file, compressed without a base (zstd 1.5.4 stops on an
                          assertion when asked for a patch to an empty file)

The inputs come from a seeded generator, so every run writes the same files.

    python3 make_patches.py DIRECTORY
"""

import os
import random
import subprocess
import sys


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = random.Random(28)
    base = rng.randbytes(300_000)
    new = (base[:10_000] + rng.randbytes(2_000) + base[12_000:100_000] + rng.randbytes(5_000)
           + base[100_000:200_000] + base[203_000:] + rng.randbytes(1_000))
    files = {"base": base, "new": new, "new-zeros": new + bytes(1 << 20),
             "other": rng.randbytes(len(base)), "empty": b""}
    for name, content in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)
    patches = {
        "level3.zst": ("base", "new", []),
        "level19.zst": ("base", "new", ["-19"]),
        "long31.zst": ("base", "new", ["--long=31"]),
        "no-content-size.zst": ("base", "new", ["--no-content-size"]),
        "zeros.zst": ("base", "new-zeros", ["--no-check"]),
        "from-empty.zst": ("empty", "new", []),
        "empty.zst": (None, "empty", []),
    }
    for name, (old, target, options) in patches.items():
        if old is not None:
            options = options + [f"--patch-from={old}"]
        subprocess.run(["zstd", "-q", "-f", *options, target, "-o", name], cwd=out, check=True,
                       stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
