"""The private network and mount namespace the process tests run in, and the names it resolves."""

import os
import shutil
import subprocess
import sys
import urllib.parse

from .certificates import trusted_ca
from .workdir import check, workdir

ORIGIN = os.environ.get("KEELPOST_UPDATE_ORIGIN", "https://updates.orvane.example")
ORIGIN_HOST = urllib.parse.urlsplit(ORIGIN).hostname
EXTRA_HOSTS = ("other.test", "proxy.test")

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
_INSIDE_MARK = "KEELPOST_SANDBOX_INSIDE"
SKIP = 77


def _skip(message):
    print(f"SKIPPED: {message}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def enter_namespace():
    """Runs the calling script inside a private network and mount namespace (see the package)."""
    mark = os.environ.get(_INSIDE_MARK)
    if mark == "ready":
        return
    if mark is None:
        if shutil.which("unshare") is None:
            _skip("unshare is not installed; these tests need a private network namespace")
        probe = subprocess.run(["unshare", "-mn", "true"], capture_output=True)
        if probe.returncode != 0:
            _skip("unshare -mn is not permitted here (these tests must run as root): "
                  + probe.stderr.decode(errors="replace").strip())
        env = dict(os.environ, **{_INSIDE_MARK: "pending"})
        argv = [sys.executable] + sys.orig_argv[1:]
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvpe("unshare", ["unshare", "-mn", "--propagation", "private", "--"] + argv, env)
    os.environ[_INSIDE_MARK] = "ready"
    check(["ip", "link", "set", "lo", "up"])
    work = workdir()
    hosts = os.path.join(work, "hosts")
    with open("/etc/hosts", encoding="utf-8") as original, open(hosts, "w") as out:
        out.write(original.read())
        out.write("\n127.0.0.1 " + " ".join((ORIGIN_HOST,) + EXTRA_HOSTS) + "\n")
    check(["mount", "--bind", hosts, "/etc/hosts"])
    ca = trusted_ca()
    bundle = os.path.join(work, "ca-certificates.crt")
    with open(SYSTEM_BUNDLE, "rb") as system, open(ca.cert, "rb") as test_ca_file, \
            open(bundle, "wb") as out:
        out.write(system.read().rstrip(b"\n") + b"\n" + test_ca_file.read())
    check(["mount", "--bind", bundle, SYSTEM_BUNDLE])
