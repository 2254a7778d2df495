"""Configures the build with trusted keys for the signature tests: two key pairs made with
Debian's minisign under BUILD/keys (kept while they are there, so that the build stays
incremental), then the project configured into BUILD with both public keys trusted.

    python3 signed_build.py BUILD [--keys DIR] [--freshness] [cmake arguments...]

--keys DIR takes the key pairs from DIR (made there when missing) instead, so that a second
signed build trusts the same keys; --freshness makes a third pair, f, and trusts its public key
for the freshness statement only.
"""

import os
import subprocess
import sys


def public_key(path):
    with open(path, encoding="ascii") as f:
        return f.read().splitlines()[1]


def make_pair(keys, name):
    pub, key = os.path.join(keys, name + ".pub"), os.path.join(keys, name + ".key")
    if not (os.path.exists(pub) and os.path.exists(key)):
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return public_key(pub)


def main():
    build, arguments = sys.argv[1], sys.argv[2:]
    keys = os.path.join(build, "keys")
    if arguments[:1] == ["--keys"]:
        keys, arguments = arguments[1], arguments[2:]
    freshness = arguments[:1] == ["--freshness"]
    if freshness:
        arguments = arguments[1:]
    os.makedirs(keys, exist_ok=True)
    trusted = ";".join(make_pair(keys, n) for n in ("a", "b"))
    settings = [f"-DKEELPOST_TRUSTED_KEYS={trusted}"]
    if freshness:
        settings.append(f"-DKEELPOST_FRESHNESS_KEYS={make_pair(keys, 'f')}")
    subprocess.run(["cmake", "-B", build, *arguments, *settings], check=True)


if __name__ == "__main__":
    main()
