"""Peers the program must not trust: whatever such a server would send is never asked for and
never lands on disk, and each of the three kinds of request ends as if no answer had come."""

import sandbox

sandbox.enter_namespace()

import os  # noqa: E402
import shutil  # noqa: E402
import unittest  # noqa: E402

from installation import InstallationTest  # noqa: E402
from sandbox import ORIGIN, ORIGIN_HOST, ScriptedServer, response  # noqa: E402

BIN = sandbox.KEELPOST_BIN
OLD = b"the package that was there before"
GOOD = b"a package from an untrusted peer" * 100


def honest(request):
    """Answers every request as a real update server would: the trust is all that is wrong."""
    return response(200, b"" if request.method == "HEAD" else GOOD)


class RedirectToPlainHttp:
    """The origin redirects every request to the same path over plain http, where an honest
    server waits."""

    def __enter__(self):
        def moved(request):
            return response(302, b"", [("Location", f"http://{ORIGIN_HOST}{request.target}")])

        self.origin = ScriptedServer(moved).__enter__()
        self.plain = ScriptedServer(honest, tls=False, port=80).__enter__()
        return self

    def __exit__(self, *exc):
        self.plain.__exit__(*exc)
        self.origin.__exit__(*exc)
        return False

    def untrusted_requests(self):
        return self.plain.requests


class UntrustedTls:
    def __init__(self, **options):
        self.server = ScriptedServer(honest, **options)

    def __enter__(self):
        self.server.__enter__()
        return self

    def __exit__(self, *exc):
        return self.server.__exit__(*exc)

    def untrusted_requests(self):
        return self.server.requests


NOT_TRUSTED = b"the server's certificate is not trusted"
PEERS = [
    # peer, its server, the cause that a stop's diagnostic names
    ("certificate from an unknown CA",
     lambda: UntrustedTls(cert=sandbox.untrusted_cert(ORIGIN_HOST)), NOT_TRUSTED),
    ("expired certificate", lambda: UntrustedTls(cert=sandbox.expired_cert(ORIGIN_HOST)),
     NOT_TRUSTED),
    ("certificate for another host", lambda: UntrustedTls(cert=sandbox.cert_for("other.test")),
     b"the server's certificate is not valid for its host name"),
    ("server that speaks only TLS 1.3", lambda: UntrustedTls(tls13_only=True),
     b"the TLS handshake with the server failed"),
    ("redirect from https to http", RedirectToPlainHttp,
     b"the server redirected to 'http://" + ORIGIN_HOST.encode() + b"/{path}', which is not "
     b"encrypted"),
]


class TrustTest(InstallationTest):
    def fresh(self, files):
        shutil.rmtree(self.updater, ignore_errors=True)
        os.makedirs(os.path.join(self.updater, "last"))
        for name, content in files.items():
            with open(os.path.join(self.updater, name), "wb") as f:
                f.write(content)
        os.utime(self.updater)

    def snapshot(self):
        found = {}
        for root, dirs, names in os.walk(self.updater):
            for name in dirs + names:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, self.updater)
                if os.path.isdir(full):
                    found[rel] = None
                else:
                    with open(full, "rb") as f:
                        found[rel] = f.read()
        return found

    def test_untrusted_peers_get_no_request_and_change_nothing(self):
        package_url = ORIGIN.encode() + b"/quorlan-latest.jar"
        procedures = [
            # name, files before, arguments, stdout, status, path asked for, what the
            # diagnostic begins its line with (the cause follows)
            ("update check", {"version.txt": b"", "last/quorlan.jar": OLD}, ["-u"],
             b"running update...\n", 101, b"quorlan-latest.jar",
             b"update check failed: no response for '" + package_url + b"'"),
            ("package transfer", {"version.txt": b""}, ["-u"],
             b"running update...\nnew appserver version detected\n"
             b"download failed: Failed to GET from '" + package_url + b"'", 0, None, None),
            ("migration transfer", {"cygz.dll": b"x"}, [], b"removing file cygz.dll\n", 101,
             b"version.txt", b"Failed to GET from '" + ORIGIN.encode() + b"/version.txt'"),
        ]
        for peer, make_server, cause in PEERS:
            for procedure, files, args, stdout, status, path, diagnostic in procedures:
                with self.subTest(peer=peer, procedure=procedure):
                    self.fresh(files)
                    expected = self.snapshot()
                    expected.pop("cygz.dll", None)  # the migration deletes it before fetching
                    with make_server() as server:
                        result = sandbox.run([BIN, *args], cwd=self.updater)
                        self.assertEqual(server.untrusted_requests(), [])
                    self.assertEqual((result.stdout, result.returncode), (stdout, status),
                                     result.stderr)
                    if diagnostic is None:
                        self.assertEqual(result.stderr, b"")
                    else:
                        self.assertIn(b"\n" + diagnostic + b": " + cause.replace(b"{path}", path),
                                      b"\n" + result.stderr)
                    self.assertEqual(self.snapshot(), expected)


if __name__ == "__main__":
    unittest.main()
