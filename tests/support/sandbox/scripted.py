"""A server whose answers the test scripts byte by byte, and what it saw on the wire."""

import socket
import ssl
import struct
import threading

from .certificates import cert_for
from .loopback import LoopbackServer
from .namespace import ORIGIN_HOST

HANG = object()
ABORT = object()
CLOSE = object()


class Request:
    def __init__(self, raw, conn):
        self.raw = raw
        self.conn = conn
        head = raw.decode("latin-1").split("\r\n")
        parts = head[0].split(" ")
        self.method, self.target, self.version = (parts + ["", "", ""])[:3]
        self.headers = []
        for line in head[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name, value.strip()))

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class Connection:
    def __init__(self):
        self.raw = b""
        self.requests = []
        self.tls_version = None
        self.alpn_offered = None
        self.sni = None
        self.handshake_error = None
        self.client_closed = threading.Event()


class ScriptedServer(LoopbackServer):
    def __init__(self, handler, tls=True, port=443, cert=None, tls13_only=False):
        super().__init__(port)
        self.handler = handler
        self.tls = tls
        self.connections = []
        self._lock = threading.Lock()
        self._context = None
        if tls:
            cert = cert or cert_for(ORIGIN_HOST)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3 if tls13_only else ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3
            ctx.load_cert_chain(cert.cert, cert.key)
            # With protocols set, a selected protocol appears exactly when the client offered ALPN.
            ctx.set_alpn_protocols(["http/1.1", "h2"])
            ctx.sni_callback = self._on_sni
            self._context = ctx

    @property
    def requests(self):
        with self._lock:
            return [r for c in self.connections for r in c.requests]

    def url(self, path, host=None):
        scheme = "https" if self.tls else "http"
        default = 443 if self.tls else 80
        port = "" if self.port == default else f":{self.port}"
        return f"{scheme}://{host or ORIGIN_HOST}{port}{path}"

    def _on_sni(self, sock, name, _ctx):
        sock.keelpost_sni = name

    def _handle(self, sock):
        conn = Connection()
        with self._lock:
            self.connections.append(conn)
        self._serve(sock, conn)

    def _serve(self, sock, conn):
        sock.settimeout(0.2)
        try:
            if self._context is not None:
                sock.settimeout(10)
                try:
                    sock = self._context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    conn.handshake_error = str(error)
                    sock.close()
                    return
                conn.tls_version = sock.version()
                conn.alpn_offered = sock.selected_alpn_protocol() is not None
                conn.sni = getattr(sock, "keelpost_sni", None)
                sock.settimeout(0.2)
            # One request per connection: every answer ends with the connection.
            raw = self._read_request(sock, conn)
            if raw is None:
                return
            request = Request(raw, conn)
            with self._lock:
                conn.requests.append(request)
            self._reply(sock, conn, self.handler(request))
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _recv(self, sock, conn):
        """Next bytes from the client; b"" when it closed; None when stopping."""
        while not self._stop.is_set():
            try:
                data = sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                conn.client_closed.set()
            conn.raw += data
            return data
        return None

    def _read_request(self, sock, conn):
        buffer = b""
        while b"\r\n\r\n" not in buffer:
            data = self._recv(sock, conn)
            if not data:
                return None
            buffer += data
        return buffer

    def _hang(self, sock, conn):
        while self._recv(sock, conn):
            pass

    def _reply(self, sock, conn, reply):
        """Sends the handler's answer, then ends the connection as the answer says."""
        if reply is None:
            self._hang(sock, conn)
            return
        pieces = [reply] if isinstance(reply, (bytes, bytearray)) else reply
        try:
            for piece in pieces:
                if piece is HANG:
                    self._hang(sock, conn)
                    return
                if piece is ABORT:
                    raw = sock.detach() if isinstance(sock, ssl.SSLSocket) else sock
                    if isinstance(raw, int):
                        raw = socket.socket(fileno=raw)
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    raw.close()
                    return
                if piece is CLOSE:
                    break
                self._send_all(sock, bytes(piece))
                if self._stop.is_set():
                    return
        except OSError:
            conn.client_closed.set()
            return
        self._close_cleanly(sock)

    def _send_all(self, sock, data):
        view = memoryview(data)
        while view:
            try:
                sent = sock.send(view)
            except (socket.timeout, ssl.SSLWantWriteError):
                if self._stop.is_set():
                    raise OSError("stopping")
                continue
            view = view[sent:]

    def _close_cleanly(self, sock):
        try:
            if isinstance(sock, ssl.SSLSocket):
                sock.settimeout(2)
                sock = sock.unwrap()
            sock.shutdown(socket.SHUT_WR)
        except (ssl.SSLError, OSError, ValueError):
            pass


def response(status, body=b"", headers=(), reason="X", length=True):
    """Raw bytes of a simple answer: status line, Content-Length (unless length=False), headers."""
    lines = [f"HTTP/1.1 {status} {reason}"]
    if length:
        lines.append(f"Content-Length: {len(body)}")
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def held_package_server(package, release, holding=None):
    """An update server that answers a HEAD with 200 and every GET with `package`, sending its
    first half, then setting `holding` (when given) and waiting for the event `release` (120 s
    at most) before the rest: a run caught in the middle of its download."""
    half = len(package) // 2

    def answer(request):
        if request.method == "HEAD":
            return response(200)

        def pieces():
            yield b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(package) + package[:half]
            if holding is not None:
                holding.set()
            release.wait(120)
            yield package[half:]
        return pieces()
    return ScriptedServer(answer)
