"""The HTTP client against real servers on loopback, driven through tests/support/http_probe.

Each case runs the probe (one request, as the program makes them) and compares what it reports
with what the scripted server sent and received on the wire.
"""

import sandbox

sandbox.enter_namespace()

import base64  # noqa: E402
import sys  # noqa: E402
import unittest  # noqa: E402

PROBE = sandbox.build_program("http_probe")
HOST = sandbox.ORIGIN_HOST
ORIGIN = sandbox.ORIGIN
REDIRECT_CODES = (301, 302, 303, 307, 308)


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def probe(url, *options, env=None, timeout=60):
    """Runs the probe; returns its report as a dict and the completed process."""
    result = sandbox.run([PROBE, *options, url], env=env, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(f"probe exited {result.returncode}: {result.stderr.decode()}")
    report = {}
    for line in result.stdout.decode().splitlines():
        key, _, rest = line.partition(" ")
        report[line if key == "no" else key] = rest
    return report, result


def body_report(body):
    return f"{len(body)} {fnv1a64(body)} end"


def numbered(size):
    """A body of `size` bytes that shows where a piece went missing."""
    return bytes(i % 251 for i in range(size))


def big_body(size):
    yield f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n\r\n".encode()
    piece = bytes(range(256)) * 1024
    sent = 0
    while sent < size:
        chunk = piece[: min(len(piece), size - sent)]
        yield chunk
        sent += len(chunk)


def redirect_chain(kind):
    """Answers /chain/<kind>/<n>: a redirect to step n - 1 (a different redirect status at each
    step; an absolute Location for "abs", one of three relative forms otherwise) and "end of
    chain" at step 0."""

    def answer(request):
        n = int(request.target.split("?")[0].rsplit("/", 1)[1])
        if n == 0:
            return sandbox.response(200, b"end of chain")
        path = f"/chain/{kind}/{n - 1}"
        location = f"https://{HOST}{path}" if kind == "abs" else \
            (str(n - 1), path, f"//{HOST}{path}")[n % 3]
        return sandbox.response(REDIRECT_CODES[n % len(REDIRECT_CODES)], b"moved",
                                [("Location", location)])
    return answer


OK = sandbox.response(200, b"hello")


class ServerTest(unittest.TestCase):
    """Runs the scripted update server on the origin for the whole class; each test says what it
    answers with `serve`."""

    @classmethod
    def setUpClass(cls):
        cls.server = sandbox.ScriptedServer(lambda request: cls._answer(request)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.serve(sandbox.response(500, b"this test served nothing"))

    def serve(self, answer):
        """Every request gets `answer`, or `answer(request)` when it is callable (a generator's
        answer must be made anew for each request)."""
        type(self)._answer = staticmethod(answer if callable(answer) else lambda request: answer)

    def last_connection(self):
        return self.server.connections[-1]


class Answers(ServerTest):
    def test_every_status_comes_back_with_its_body(self):
        cases = [
            # name, answer, status, declared length, body
            ("200", sandbox.response(200, numbered(1234)), 200, "1234", numbered(1234)),
            ("200 empty", sandbox.response(200, b""), 200, "0", b""),
            ("200 large", sandbox.response(200, numbered(300000)), 200, "300000",
             numbered(300000)),
            ("404", sandbox.response(404, numbered(1234)), 404, "1234", numbered(1234)),
            ("500", sandbox.response(500, numbered(77)), 500, "77", numbered(77)),
            ("304", sandbox.response(304, length=False, headers=[("ETag", '"x"')]), 304, None,
             b""),
            ("100 then 200",
             b"HTTP/1.1 100 Continue\r\n\r\n" + sandbox.response(200, b"after interim"), 200,
             "13", b"after interim"),
        ]
        for name, answer, status, length, body in cases:
            with self.subTest(name):
                self.serve(answer)
                report, _ = probe(ORIGIN + "/")
                self.assertEqual(report["status"], str(status))
                if length is not None:
                    self.assertEqual(report["length"], length)
                self.assertEqual(report["body"], body_report(body))

    def test_bodies_without_a_declared_length_stream_to_their_end(self):
        cases = [
            ("chunked", [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                         b"5\r\nhello\r\n", b"7\r\n, world\r\n", b"0\r\n\r\n"],
             b"hello, world"),
            ("close-delimited", [b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                 b"until the end", sandbox.CLOSE], b"until the end"),
        ]
        for name, answer, body in cases:
            with self.subTest(name):
                self.serve(answer)
                report, _ = probe(ORIGIN + "/")
                self.assertEqual(report["length"], "none")
                self.assertEqual(report["body"], body_report(body))

    def test_a_body_cut_short_ends_in_an_error(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
        cases = [
            # name, answer, what arrived before the cut (None: a reset may lose some)
            ("closed", [head, b"x" * 400, sandbox.CLOSE], b"x" * 400),
            ("reset", [head, b"x" * 400, sandbox.ABORT], None),
            ("closed in a chunked body",
             [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\nhello\r\n",
              sandbox.CLOSE], b"hello"),
        ]
        for name, answer, received in cases:
            with self.subTest(name):
                self.serve(answer)
                report, _ = probe(ORIGIN + "/")
                self.assertEqual(report["status"], "200")
                self.assertTrue(report["body"].endswith(" error"), report)
                self.assertEqual(report["error"], "cut")
                if received is not None:
                    self.assertEqual(report["body"], body_report(received)[: -len("end")] + "error")

    def test_releasing_the_body_of_a_silent_server_ends_the_transfer(self):
        self.serve([b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n", b"s" * 1000,
                    sandbox.HANG])
        # Without cancellation the probe would wait for the silent server forever.
        report, _ = probe(ORIGIN + "/", "--release-after", "1000", "--pause-ms", "500",
                          timeout=60)
        self.assertEqual(report["released"], "after 1000")
        self.assertTrue(self.last_connection().client_closed.wait(10))

    def test_a_large_body_streams_without_growing_memory(self):
        size = 256 * 1024 * 1024
        self.serve(lambda request: big_body(size))
        report, _ = probe(ORIGIN + "/", timeout=600)
        self.assertEqual(report["length"], str(size))
        self.assertTrue(report["body"].startswith(f"{size} ") and report["body"].endswith("end"))
        # A client that held the body, or let chunks pile up, would need hundreds of MiB here.
        if "sanitized" not in report:
            self.assertLess(int(report["maxrss_kib"]), 64 * 1024)


class OnTheWire(ServerTest):
    def test_request_bytes_are_exactly_the_request_line_host_accept_and_own_headers(self):
        self.serve(OK)
        cases = [
            (ORIGIN + "/p/a%20b?q=1&r", [],
             b"GET /p/a%20b?q=1&r HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\n\r\n"),
            (ORIGIN + "/p?", [], b"GET /p? HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\n\r\n"),
            (f"https://user:secret@{HOST}/a/./b/../c d#fragment", [],
             b"GET /a/c%20d HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\n\r\n"),
            (f"HTTPS://{HOST.upper()}:443/x", ["--head", "--header",
                                                "If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT"],
             b"HEAD /x HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\n"
             b"If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT\r\n\r\n"),
        ]
        for url, options, expected in cases:
            with self.subTest(url=url, options=options):
                report, _ = probe(url, *options)
                self.assertEqual(report["status"], "200")
                self.assertEqual(self.last_connection().raw, expected.replace(b"{H}", HOST.encode()))

    def test_tls_1_2_without_alpn_and_with_sni_though_the_server_allows_1_3(self):
        self.serve(OK)
        report, _ = probe(ORIGIN + "/")
        self.assertEqual(report["status"], "200")
        connection = self.last_connection()
        self.assertEqual(connection.tls_version, "TLSv1.2")
        self.assertFalse(connection.alpn_offered)
        self.assertEqual(connection.sni, HOST)

    def test_an_invalid_or_non_web_url_gets_no_response(self):
        before = len(self.server.connections)
        for url in ("not a url", f"ftp://{HOST}/x", "https://exa mple.test/", ""):
            with self.subTest(url=url):
                report, _ = probe(url)
                self.assertIn("no response", report)
                self.assertEqual(report["error"], "invalid-url")
        self.assertEqual(len(self.server.connections), before)


class Redirects(ServerTest):
    def test_chains_of_up_to_nine_redirects_are_followed_and_the_tenth_fails(self):
        for kind in ("abs", "rel"):
            self.serve(redirect_chain(kind))
            for length in range(1, 11):
                with self.subTest(kind=kind, redirects=length):
                    before = len(self.server.requests)
                    report, _ = probe(f"{ORIGIN}/chain/{kind}/{length}")
                    requests = self.server.requests[before:]
                    if length <= 9:
                        self.assertEqual(report["status"], "200")
                        self.assertEqual(report["body"], body_report(b"end of chain"))
                        self.assertEqual([r.target for r in requests],
                                         [f"/chain/{kind}/{n}" for n in range(length, -1, -1)])
                    else:
                        self.assertIn("no response", report)
                        self.assertEqual(report["error"], "too-many-redirects")
                        self.assertEqual(len(requests), 10)

    def test_method_and_headers_are_kept_and_referer_names_the_previous_url(self):
        self.serve(redirect_chain("abs"))
        before = len(self.server.requests)
        report, _ = probe(f"https://user:secret@{HOST}/chain/abs/2?q=1#fragment", "--head",
                          "--header", "If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT")
        self.assertEqual(report["status"], "200")
        requests = self.server.requests[before:]
        self.assertEqual([r.method for r in requests], ["HEAD"] * 3)
        self.assertEqual([r.header("Referer") for r in requests],
                         [None, f"https://{HOST}/chain/abs/2?q=1", f"https://{HOST}/chain/abs/1"])
        for request in requests:
            names = [name.lower() for name, _ in request.headers]
            self.assertEqual(sorted(set(names) - {"referer"}),
                             ["accept", "host", "if-modified-since"])
            self.assertEqual(request.header("If-Modified-Since"), "Tue, 01 Jan 2030 00:00:00 GMT")

    def test_an_answer_without_a_usable_location_is_the_final_answer(self):
        cases = [
            (302, None),                      # no Location
            (301, "https://exa mple.test/"),  # not a URL
            (307, "ftp://other.test/file"),   # not a web URL
            (300, f"https://{HOST}/elsewhere"),  # not a redirect status
            (304, f"https://{HOST}/elsewhere"),
        ]
        for code, location in cases:
            with self.subTest(code=code, location=location):
                self.serve(sandbox.response(code, b"redirect body",
                                            [] if location is None else [("Location", location)]))
                before = len(self.server.requests)
                report, _ = probe(f"{ORIGIN}/start")
                self.assertEqual(report["status"], str(code))
                self.assertEqual(len(self.server.requests), before + 1)

    def test_a_redirect_from_https_to_http_is_refused(self):
        self.serve(sandbox.response(302, b"", [("Location", "http://other.test:8080/plain")]))
        with sandbox.ScriptedServer(lambda request: OK, tls=False, port=8080) as plain:
            report, _ = probe(ORIGIN + "/to-http")
            self.assertIn("no response", report)
            self.assertEqual(report["error"], "insecure-redirect")
            self.assertEqual(plain.connections, [])

    def test_a_redirect_from_http_to_https_is_followed(self):
        self.serve(OK)
        upgrade = sandbox.response(301, b"", [("Location", f"{ORIGIN}/file")])
        with sandbox.ScriptedServer(lambda request: upgrade, tls=False, port=8080) as plain:
            report, _ = probe("http://other.test:8080/start")
            self.assertEqual(report["status"], "200")
            self.assertEqual(plain.requests[0].raw,
                             b"GET /start HTTP/1.1\r\nHost: other.test:8080\r\nAccept: */*\r\n\r\n")
            self.assertEqual(self.server.requests[-1].header("Referer"),
                             "http://other.test:8080/start")


class Certificates(unittest.TestCase):
    def test_only_a_trusted_certificate_for_the_host_gets_a_response(self):
        cases = [
            # name, certificate, the client's error (None: answered)
            ("trusted", sandbox.cert_for(HOST), None),
            ("untrusted CA", sandbox.untrusted_cert(HOST), "certificate-untrusted"),
            ("expired", sandbox.expired_cert(HOST), "certificate-untrusted"),
            ("other host name", sandbox.cert_for("other.test"), "certificate-name-mismatch"),
        ]
        for name, cert, error in cases:
            with self.subTest(cert=name), sandbox.ScriptedServer(lambda r: OK, port=8443,
                                                                 cert=cert) as server:
                report, _ = probe(f"https://{HOST}:8443/file")
                if error is None:
                    self.assertEqual(report["status"], "200")
                    self.assertEqual(server.requests[0].header("Host"), f"{HOST}:8443")
                else:
                    self.assertIn("no response", report)
                    self.assertEqual(report["error"], error)
                    self.assertEqual(server.requests, [])

    def test_a_server_that_speaks_only_tls_1_3_gets_no_request(self):
        with sandbox.ScriptedServer(lambda r: OK, port=8443, tls13_only=True) as server:
            report, _ = probe(f"https://{HOST}:8443/file")
            self.assertIn("no response", report)
            self.assertEqual(report["error"], "tls-handshake-failed")
            self.assertEqual(server.requests, [])
            self.assertIsNotNone(server.connections[0].handshake_error)


class Proxies(ServerTest):
    def test_https_goes_through_a_connect_tunnel_and_the_credentials_stay_private(self):
        self.serve(OK)
        env = sandbox.clean_env(HTTPS_PROXY="http://keel:s3cret-word@proxy.test:3128")
        with sandbox.ConnectProxy(port=3128) as proxy:
            report, result = probe(ORIGIN + "/file", env=env)
        self.assertEqual(report["status"], "200")
        self.assertEqual(len(proxy.requests), 1)
        connect = proxy.requests[0].decode("latin-1")
        self.assertTrue(connect.startswith(f"CONNECT {HOST}:443 HTTP/1.1\r\n"), connect)
        token = base64.b64encode(b"keel:s3cret-word").decode()
        self.assertIn(f"Proxy-Authorization: Basic {token}\r\n", connect)
        self.assertNotIn("If-Modified-Since", connect)
        # Through the tunnel the origin sees the usual origin-form request.
        self.assertEqual(self.last_connection().raw,
                         f"GET /file HTTP/1.1\r\nHost: {HOST}\r\nAccept: */*\r\n\r\n"
                         .encode())
        for secret in (b"s3cret-word", token.encode()):
            self.assertNotIn(secret, result.stdout + result.stderr)

    def test_plain_http_goes_to_the_proxy_in_absolute_form_unless_bypassed(self):
        cases = [
            # environment, through the proxy
            ({"HTTP_PROXY": "proxy.test:3129"}, True),
            ({"http_proxy": "http://proxy.test:3129", "HTTPS_PROXY": "http://proxy.test:1"}, True),
            ({"ALL_PROXY": "proxy.test:3129", "HTTP_PROXY": "http://proxy.test:1"}, True),
            ({"HTTP_PROXY": "proxy.test:3129", "NO_PROXY": "localhost,.test"}, False),
            ({"HTTP_PROXY": "proxy.test:3129", "no_proxy": "other.test"}, False),
            ({"HTTP_PROXY": "proxy.test:3129", "REQUEST_METHOD": "GET"}, False),
            ({"HTTPS_PROXY": "proxy.test:3129"}, False),
        ]
        for variables, proxied in cases:
            with self.subTest(env=variables), \
                    sandbox.ScriptedServer(lambda r: OK, tls=False, port=3129) as proxy, \
                    sandbox.ScriptedServer(lambda r: OK, tls=False, port=8080) as origin:
                report, _ = probe("http://other.test:8080/p?q", env=sandbox.clean_env(**variables))
                self.assertEqual(report["status"], "200")
                served = proxy if proxied else origin
                self.assertEqual(len(served.requests), 1)
                self.assertEqual(len((origin if proxied else proxy).requests), 0)
                target = "http://other.test:8080/p?q" if proxied else "/p?q"
                self.assertEqual(served.requests[0].target, target)


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
