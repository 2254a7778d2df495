"""Configures the build with trusted keys for the signature tests: two key pairs made with
Debian's minisign under BUILD/keys (kept while they are there, so that the build stays
incremental), then the project configured into BUILD with both public keys trusted.

    python3 signed_build.py BUILD [cmake arguments...]
"""

import os
import subprocess
import sys


def public_key(path):
    with open(path, encoding="ascii") as f:
        return f.read().splitlines()[1]


def main():
    build, cmake_arguments = sys.argv[1], sys.argv[2:]
    keys = os.path.join(build, "keys")
    os.makedirs(keys, exist_ok=True)
    for name in ("a", "b"):
        pub, key = os.path.join(keys, name + ".pub"), os.path.join(keys, name + ".key")
        if not (os.path.exists(pub) and os.path.exists(key)):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    trusted = ";".join(public_key(os.path.join(keys, n + ".pub")) for n in ("a", "b"))
    subprocess.run(["cmake", "-B", build, *cmake_arguments, f"-DKEELPOST_TRUSTED_KEYS={trusted}"],
                   check=True)


if __name__ == "__main__":
    main()
