"""Shows keelpost at work against a local update server: a migration, a package download, and a
check that finds the package up to date. Runs in a private namespace where the built-in origin
resolves to a local nginx with a test certificate (see tests/support/sandbox/). With
KEELPOST_DEMO_KEY (a minisign secret key without password, which the build trusts), every file is
served with its signature, the releases are published with scripts/publish.sh, the next release
comes as a patch against the installed one, and a package that someone changed on the server is
refused."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import sandbox  # noqa: E402

sandbox.enter_namespace()

import random  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

PACKAGE = "quorlan-2.4-latest.jar"
MiB = 1024 * 1024


def show(title, args, cwd):
    print(f"\n$ {title}", flush=True)
    # The program's own streams, so that a terminal shows its progress display.
    result = subprocess.run([sandbox.KEELPOST_BIN, *args], cwd=cwd, env=sandbox.clean_env())
    print(f"[exit status {result.returncode}]", flush=True)


def releases(top):
    """Two releases of the package: random bytes, the second mostly the first, as a build that
    changes part of a project gives."""
    rng = random.Random(24)
    first = rng.randbytes(48 * MiB)
    second = (first[:10 * MiB] + rng.randbytes(MiB // 2) + first[10 * MiB + MiB // 2:30 * MiB]
              + rng.randbytes(MiB) + first[30 * MiB:])
    paths = []
    for number, data in ((1, first), (2, second)):
        paths.append(os.path.join(top, f"release-{number}.jar"))
        with open(paths[-1], "wb") as f:
            f.write(data)
    return paths


def publish(top, docroot, release, earlier, mtime):
    """scripts/publish.sh, shown as run in `top`, and what it wrote put on the server."""
    out = os.path.basename(release)[:-len(".jar")]
    args = ["-s", "demo.key", "-l", "3", "-o", out, "-n", PACKAGE, os.path.basename(release)]
    args += [os.path.basename(e) for e in earlier]
    print(f"\n$ bash scripts/publish.sh {' '.join(args)}", flush=True)
    subprocess.run(["bash", os.path.join(HERE, "publish.sh"), *args], cwd=top, check=True,
                   stdin=subprocess.DEVNULL)
    for name in os.listdir(os.path.join(top, out)):
        target = os.path.join(docroot, name)
        if os.path.isdir(target):
            shutil.rmtree(target)
        os.replace(os.path.join(top, out, name), target)
    os.utime(os.path.join(docroot, PACKAGE), (mtime, mtime))
    print(f"[{out}/ uploaded to the server]", flush=True)


def main():
    top = tempfile.mkdtemp(prefix="keelpost-demo-")
    docroot = os.path.join(top, "www")
    updater = os.path.join(top, "appserver", "updater")
    os.makedirs(docroot)
    os.makedirs(os.path.join(updater, "last"))
    with open(os.path.join(docroot, "version.txt"), "w") as f:
        f.write("2.4")
    with open(os.path.join(docroot, "sync.cmd"), "w") as f:
        f.write("@echo off\r\necho synchronising\r\n")
    key = os.environ.get("KEELPOST_DEMO_KEY")
    if key:
        os.symlink(os.path.abspath(key), os.path.join(top, "demo.key"))
        for name in ("version.txt", "sync.cmd"):
            subprocess.run(["minisign", "-S", "-s", key, "-m", os.path.join(docroot, name)],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        first, second = releases(top)
    else:
        with open(os.path.join(docroot, PACKAGE), "wb") as f:
            f.write(os.urandom(48 * MiB))
        os.utime(os.path.join(docroot, PACKAGE), (1700000000, 1700000000))
    for name in ("cygwin1.dll", "id_rsa"):
        open(os.path.join(updater, name), "w").close()

    print(f"update server: {sandbox.ORIGIN} (local nginx), installation: {updater}")
    print(f"publisher's folder: {top}")
    if key:
        publish(top, docroot, first, [], 1700000000)
    with sandbox.Nginx(docroot):
        show("keelpost            # migrate the updater directory", [], updater)
        show("keelpost -u         # no local package yet: download it", ["-u"], updater)
        show("keelpost -u         # ask again", ["-u"], updater)
        if key:
            publish(top, docroot, second, [first], 1800000000)
            show("keelpost -u         # the next release: a patch against the installed one",
                 ["-u"], updater)
            package = os.path.join(docroot, PACKAGE)
            with open(package, "r+b") as f:  # someone changes one byte on the server
                f.write(b"X")
            os.utime(package, (1900000000, 1900000000))
            show("keelpost -u         # the package changed without a new signature", ["-u"],
                 updater)
    print("\nfiles now:", ", ".join(sorted(
        os.path.relpath(os.path.join(r, n), updater) for r, _, fs in os.walk(updater) for n in fs)))
    shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
