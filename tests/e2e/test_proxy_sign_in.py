"""A package update through a proxy that asks for a sign-in, with Debian's squid as the proxy.

The first request to a proxy is always the one of a proxy that asks for nothing (with Basic
when the address carries credentials); only a 407 that offers a scheme the program can use
leads to a sign-in with the strongest of them. A refused sign-in stops the run and names its
scheme; no credential ever appears in the output.
"""

import sandbox

sandbox.enter_namespace()

import base64  # noqa: E402
import os  # noqa: E402
import unittest  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, TRANSFER, InstallationTest, read,  # noqa: E402
                          write)
from proxy_sign_in import USERS, KerberosRealm, Squid  # noqa: E402
from sandbox import ORIGIN, ORIGIN_HOST, ConnectProxy, Nginx  # noqa: E402

PACKAGE = os.urandom(64 * 1024 + 5)
OLD = b"the package that was there before"
URL = (ORIGIN + "/quorlan-latest.jar").encode()
NO_ANSWER_TO_CHECK = b"update check failed: no response for '" + URL + b"': "
PASSWORD = USERS["keel"]
RIGHT = f"http://keel:{PASSWORD}@proxy.test:3128"
WRONG = "http://keel:wrong-word@proxy.test:3128"
# What the proxy sees of each request when it asks for nothing, or when Basic is accepted.
CONNECT = f"CONNECT {ORIGIN_HOST}:443 HTTP/1.1\r\nHost: {ORIGIN_HOST}:443\r\n".encode()
KEEP_ALIVE = b"Proxy-Connection: Keep-Alive\r\n\r\n"


class ProxyTest(InstallationTest):
    UPDATER = "app/updater"

    def setUp(self):
        super().setUp()
        self.serve("quorlan-latest.jar", PACKAGE, PACKAGE_TIME)
        write(self.path("version.txt"), b"")
        write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)

    def update_through(self, proxy_address, extra_env=None):
        env = sandbox.clean_env(HTTPS_PROXY=proxy_address, **(extra_env or {}))
        with Nginx(self.docroot):
            return self.run_keelpost("-u", env=env)

    def assertUpdated(self, result):
        self.assertEqual((result.stdout, result.returncode), (CHECKING + TRANSFER, 0),
                         result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

    def assertStopped(self, result, cause):
        self.assertEqual((result.stdout, result.returncode), (b"running update...\n", 101),
                         result.stderr)
        # libcurl's own words may follow in parentheses.
        self.assertTrue(result.stderr.startswith(NO_ANSWER_TO_CHECK + cause), result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), OLD)

    def assertNothingSecret(self, result, *secrets):
        for secret in (PASSWORD, "wrong-word", *secrets):
            self.assertNotIn(secret.encode(), result.stdout + result.stderr)


class TodaysWireTest(ProxyTest):
    def test_the_first_connect_is_unchanged(self):
        token = base64.b64encode(f"keel:{PASSWORD}".encode())
        cases = [
            # proxy address, the CONNECT request's head
            ("http://proxy.test:3128", CONNECT + KEEP_ALIVE),
            (RIGHT, CONNECT + b"Proxy-Authorization: Basic " + token + b"\r\n" + KEEP_ALIVE),
        ]
        for address, head in cases:
            with self.subTest(address), ConnectProxy(port=3128) as proxy:
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                result = self.update_through(address)
                self.assertUpdated(result)
                # The check and the download: one CONNECT each, exactly as ever.
                self.assertEqual(proxy.requests, [head, head])
                self.assertNothingSecret(result, token.decode())


class SignInTest(ProxyTest):
    def test_right_credentials_fetch_the_package_through_the_tunnel(self):
        cases = [
            # what squid offers, in its order; the schemes each CONNECT carries
            (("basic",), ["Basic"]),
            # Basic first, as ever; Digest's challenge, then the answer to it.
            (("digest",), ["Basic", None, "Digest"]),
            # The strongest that the credentials can do: NTLM's two legs, not Digest.
            (("ntlm", "digest"), ["Basic", "NTLM", "NTLM"]),
        ]
        for schemes, carried in cases:
            with self.subTest(schemes=schemes):
                write(self.path("last/quorlan.jar"), OLD, PACKAGE_TIME - 3600)
                with Squid(schemes) as squid:
                    result = self.update_through(RIGHT)
                self.assertUpdated(result)
                self.assertNothingSecret(result)
                # The update check (HEAD) and the download (GET): each signs in the same way.
                connects = [(m, s) for m, t, status, s in squid.sign_ins() if m == "CONNECT"]
                self.assertEqual(connects, [("CONNECT", s) for s in carried * 2])

    def test_a_refused_sign_in_names_its_scheme(self):
        cases = [
            # what squid offers, the proxy address, the cause in the stop line
            (("basic",), WRONG, b"the proxy refused the sign-in (Basic): it answered 407"),
            (("digest",), WRONG, b"the proxy refused the sign-in (Digest): it answered 407"),
        ]
        for schemes, address, cause in cases:
            with self.subTest(schemes=schemes, address=address):
                with Squid(schemes) as squid:
                    result = self.update_through(address)
                self.assertStopped(result, cause)
                self.assertNothingSecret(result)
                statuses = {status for _, _, status, _ in squid.sign_ins()}
                self.assertEqual(statuses, {407}, squid.sign_ins())

    def test_a_sign_in_that_cannot_be_given_names_what_the_proxy_offers(self):
        # No credentials in the address, and nothing offered that works without them (NTLM
        # needs the system's account, which only Windows lends): no sign-in is sent, and the
        # stop line says what the proxy asked for and what it takes.
        needs = (b", and the proxy address holds no user name and password to give it "
                 b"(http://user:password@host:port): it answered 407\n")
        cases = [
            (("ntlm",), b"NTLM"),
            (("digest", "basic"), b"Digest or Basic"),
        ]
        for schemes, offered in cases:
            with self.subTest(schemes=schemes):
                with Squid(schemes) as squid:
                    result = self.update_through("http://proxy.test:3128")
                self.assertStopped(result, b"")
                self.assertEqual(result.stderr, NO_ANSWER_TO_CHECK
                                 + b"the proxy requires a sign-in with " + offered + needs)
                self.assertEqual({(status, scheme) for _, _, status, scheme in squid.sign_ins()},
                                 {(407, None)}, squid.sign_ins())

    def test_negotiate_signs_in_with_the_users_kerberos_ticket(self):
        with KerberosRealm() as realm:
            with Squid(("negotiate", "basic"), realm=realm):
                without_ticket = self.update_through(
                    "http://proxy.test:3128",
                    {"KRB5_CONFIG": realm.config, "KRB5CCNAME": "FILE:/nonexistent"})
            self.assertStopped(without_ticket,
                               b"the proxy refused the sign-in (Negotiate): it answered 407")
            with Squid(("negotiate", "basic"), realm=realm) as squid:
                result = self.update_through("http://proxy.test:3128", realm.kinit())
        self.assertUpdated(result)
        self.assertNothingSecret(result)
        connects = [(s, status) for m, _, status, s in squid.sign_ins() if m == "CONNECT"]
        self.assertEqual(connects, [(None, 407), ("Negotiate", 200)] * 2)

if __name__ == "__main__":
    unittest.main()
