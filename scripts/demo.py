"""Shows keelpost at work against a local update server: a migration, a package download, and a
check that finds the package up to date. Runs in a private namespace where the built-in origin
resolves to a local nginx with a test certificate (see tests/support/sandbox/). With
KEELPOST_DEMO_KEY (a minisign secret key without password, which the build trusts), every file is
served with its signature, and a package that someone changed on the server is refused."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import sandbox  # noqa: E402

sandbox.enter_namespace()

import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402


def show(title, args, cwd):
    print(f"\n$ {title}", flush=True)
    # The program's own streams, so that a terminal shows its progress display.
    result = subprocess.run([sandbox.KEELPOST_BIN, *args], cwd=cwd, env=sandbox.clean_env())
    print(f"[exit status {result.returncode}]", flush=True)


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
    with open(os.path.join(docroot, "quorlan-2.4-latest.jar"), "wb") as f:
        f.write(os.urandom(48 * 1024 * 1024))
    os.utime(os.path.join(docroot, "quorlan-2.4-latest.jar"), (1700000000, 1700000000))
    key = os.environ.get("KEELPOST_DEMO_KEY")
    if key:
        for name in ("version.txt", "sync.cmd", "quorlan-2.4-latest.jar"):
            subprocess.run(["minisign", "-S", "-s", key, "-m", os.path.join(docroot, name)],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    for name in ("cygwin1.dll", "id_rsa"):
        open(os.path.join(updater, name), "w").close()

    print(f"update server: {sandbox.ORIGIN} (local nginx), installation: {updater}")
    with sandbox.Nginx(docroot):
        show("keelpost            # migrate the updater directory", [], updater)
        show("keelpost -u         # no local package yet: download it", ["-u"], updater)
        show("keelpost -u         # ask again", ["-u"], updater)
        if key:
            package = os.path.join(docroot, "quorlan-2.4-latest.jar")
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
