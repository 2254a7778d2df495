"""Shows keelpost at work against a local update server: a migration, a package download, and a
check that finds the package up to date. Runs in a private namespace where the built-in origin
resolves to a local nginx with a test certificate (see tests/support/sandbox/)."""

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
    for name in ("cygwin1.dll", "id_rsa"):
        open(os.path.join(updater, name), "w").close()

    print(f"update server: {sandbox.ORIGIN} (local nginx), installation: {updater}")
    with sandbox.Nginx(docroot):
        show("keelpost            # migrate the updater directory", [], updater)
        show("keelpost -u         # no local package yet: download it", ["-u"], updater)
        show("keelpost -u         # ask again", ["-u"], updater)
    print("\nfiles now:", ", ".join(sorted(
        os.path.relpath(os.path.join(r, n), updater) for r, _, fs in os.walk(updater) for n in fs)))
    shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
