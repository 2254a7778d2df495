"""Harness for process-level tests: real servers on loopback inside a private namespace.

The update server's origin is built into the program, so the tests never point it elsewhere:
they run in a private network and mount namespace where that host name resolves to 127.0.0.1
and a test CA, generated at test time, is part of the system trust store.

At the top of a test script, before anything else touches the network:

    import sandbox
    sandbox.enter_namespace()

`enter_namespace()` re-runs the script under `unshare -mn` (as root; exit status 77, which CTest
counts as skipped, with a message when that is not permitted). Inside, it brings `lo` up,
bind-mounts a hosts file over /etc/hosts that maps ORIGIN_HOST and EXTRA_HOSTS to 127.0.0.1,
and bind-mounts the system CA bundle plus the test CA over /etc/ssl/certs/ca-certificates.crt.

Module values and helpers:

    ORIGIN, ORIGIN_HOST      the built-in origin (env KEELPOST_UPDATE_ORIGIN) and its host name
    EXTRA_HOSTS              further names that resolve to 127.0.0.1 ("other.test", "proxy.test")
    KEELPOST_BIN             path of the program under test (env KEELPOST_BIN)
    build_program(name)      path of a test program built from tests/support/<name>.cpp
    clean_env(**extra)       os.environ without proxy variables, plus `extra`
    run(args, cwd=None, env=None, timeout=120)
                             runs a program, returns subprocess.CompletedProcess (bytes stdout,
                             stderr); env defaults to clean_env()
    cert_for(host)           CertPair(cert, key) for `host`, signed by the trusted test CA
    untrusted_cert(host)     the same, signed by a CA that nothing trusts
    expired_cert(host)       signed by the test CA, but no longer valid

Servers (context managers; each listens on 127.0.0.1 and stops on exit):

    Nginx(docroot, port=443, cert=None, drop=None)
    ApacheHttpd(docroot, port=443, cert=None, drop=None)
    Lighttpd(docroot, port=443, cert=None, drop=None)
        Debian's nginx, Apache httpd and lighttpd serving `docroot` with the configuration that
        docs/servers/ gives the people who run the update server (TLS 1.2/1.3; for nginx
        `if_modified_since before;`), its paths, host name and address replaced by the test's;
        `drop` leaves out one line of it. cert defaults to cert_for(ORIGIN_HOST).
        `Nginx.access_log()` returns the logged requests as dicts with keys request, status,
        bytes, if_modified_since, referer, user_agent, range.

    ScriptedServer(handler, tls=True, port=443, cert=None, tls13_only=False)
        A threaded server that lets `handler(request)` decide the raw bytes of each answer.
        `request` has .method, .target, .version, .headers (list of (name, value)),
        .header(name) (first value or None), .raw (the request's bytes) and .conn.
        The handler returns:
            bytes                 sent as they are; the connection is then closed cleanly
            an iterable           of bytes pieces and the markers below, sent in turn (use a
                                  generator to stream large bodies); closed cleanly at its end
            None                  never answer: wait until the client goes away
        Markers: HANG (stop sending and wait until the client closes), ABORT (reset the
        connection at once, without a TLS close), CLOSE (close cleanly now).
        `.connections` lists a Connection per accepted connection, in order, with .raw (every
        byte received), .requests, .tls_version ("TLSv1.2", ...), .alpn_offered (bool),
        .sni (server name sent, or None), .handshake_error (text, or None),
        .client_closed (threading.Event set when the client closed its side).
        `.requests` is every request of every connection. `.url(path, host=ORIGIN_HOST)` builds
        a URL that reaches this server.

    ConnectProxy(port=3128)
        An HTTP proxy that only tunnels (CONNECT host:port, relayed to 127.0.0.1:port).
        `.requests` holds the raw head of each CONNECT request.
"""

import atexit
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import namedtuple

ORIGIN = os.environ.get("KEELPOST_UPDATE_ORIGIN", "https://updates.orvane.example")
ORIGIN_HOST = urllib.parse.urlsplit(ORIGIN).hostname
EXTRA_HOSTS = ("other.test", "proxy.test")
KEELPOST_BIN = os.environ.get("KEELPOST_BIN", "")
BUILD_DIR = os.environ.get("KEELPOST_BUILD_DIR", "")

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
_INSIDE_MARK = "KEELPOST_SANDBOX_INSIDE"
SKIP = 77

CertPair = namedtuple("CertPair", "cert key")

_workdir = None
_certs = {}


def _skip(message):
    print(f"SKIPPED: {message}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def _tmp():
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="keelpost-sandbox-")
        atexit.register(shutil.rmtree, _workdir, True)
    return _workdir


def _check(args, **kwargs):
    result = subprocess.run(args, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({result.returncode}): "
                           f"{result.stderr.decode(errors='replace')}")
    return result


def enter_namespace():
    """Runs the calling script inside a private network and mount namespace (see above)."""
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
    _check(["ip", "link", "set", "lo", "up"])
    work = _tmp()
    hosts = os.path.join(work, "hosts")
    with open("/etc/hosts", encoding="utf-8") as original, open(hosts, "w") as out:
        out.write(original.read())
        out.write("\n127.0.0.1 " + " ".join((ORIGIN_HOST,) + EXTRA_HOSTS) + "\n")
    _check(["mount", "--bind", hosts, "/etc/hosts"])
    ca = _test_ca()
    bundle = os.path.join(work, "ca-certificates.crt")
    with open(SYSTEM_BUNDLE, "rb") as system, open(ca.cert, "rb") as test_ca, \
            open(bundle, "wb") as out:
        out.write(system.read().rstrip(b"\n") + b"\n" + test_ca.read())
    _check(["mount", "--bind", bundle, SYSTEM_BUNDLE])


# --- certificates ------------------------------------------------------------------------------

def _new_ca(name):
    directory = os.path.join(_tmp(), name)
    os.makedirs(directory, exist_ok=True)
    pair = CertPair(os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key"))
    _check(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-keyout", pair.key, "-out", pair.cert,
            "-subj", f"/CN=keelpost {name}", "-days", "30"])
    return pair


def _test_ca():
    if "ca" not in _certs:
        _certs["ca"] = _new_ca("test-ca")
    return _certs["ca"]


def _untrusted_ca():
    if "untrusted-ca" not in _certs:
        _certs["untrusted-ca"] = _new_ca("untrusted-ca")
    return _certs["untrusted-ca"]


def _issue(host, ca, days, label):
    key = (label, host)
    if key in _certs:
        return _certs[key]
    directory = os.path.join(_tmp(), f"{label}-{host}")
    os.makedirs(directory, exist_ok=True)
    pair = CertPair(os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    csr = os.path.join(directory, "req.csr")
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as out:
        out.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    _check(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", pair.key, "-out", csr, "-subj", f"/CN={host}"])
    # A negative validity puts notAfter in the past: an expired certificate.
    _check(["openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
            "-CAcreateserial", "-out", pair.cert, "-days", str(days), "-extfile", ext])
    _certs[key] = pair
    return pair


def cert_for(host):
    return _issue(host, _test_ca(), 30, "trusted")


def untrusted_cert(host):
    return _issue(host, _untrusted_ca(), 30, "untrusted")


def expired_cert(host):
    return _issue(host, _test_ca(), -1, "expired")


# --- programs ----------------------------------------------------------------------------------

def build_program(name):
    return os.path.join(BUILD_DIR, "tests", name)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
           and k != "REQUEST_METHOD"}
    env.update(extra)
    return env


def run(args, cwd=None, env=None, timeout=120):
    return subprocess.run([str(a) for a in args], cwd=cwd,
                          env=clean_env() if env is None else env,
                          capture_output=True, timeout=timeout)


def _wait_port(port, proc=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


# --- web servers -------------------------------------------------------------------------------

# The configurations that docs/serving-updates.md gives to the people who run the update server.
DOCUMENTED_CONFIGS = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "servers"))


def documented_config(name, replacements, drop=None):
    """docs/servers/<name> with each (placeholder, text) of `replacements` put in, and without
    the line `drop` when given. A placeholder or line that is not there is an error, so the
    tests never run a configuration other than the documented one by accident."""
    with open(os.path.join(DOCUMENTED_CONFIGS, name), encoding="utf-8") as f:
        text = f.read()
    for placeholder, value in replacements:
        if placeholder not in text:
            raise RuntimeError(f"docs/servers/{name} has no {placeholder!r}")
        text = text.replace(placeholder, value)
    if drop is not None:
        lines = text.splitlines(keepends=True)
        kept = [line for line in lines if line.strip() != drop]
        if len(kept) == len(lines):
            raise RuntimeError(f"docs/servers/{name} has no line {drop!r}")
        text = "".join(kept)
    return text


class _WebServer:
    """A web server run in the foreground with its documented configuration, serving `docroot`
    on 127.0.0.1:port while in its `with` block. Subclasses name the file (CONFIG), the text
    of its listening address, and write the rest of a whole configuration around it."""

    CONFIG = None
    LISTEN = None
    HOST = "updates.example.com"  # None where the configuration names no host

    def __init__(self, docroot, port=443, cert=None, drop=None):
        self.docroot = os.path.abspath(docroot)
        self.port = port
        self.cert = cert or cert_for(ORIGIN_HOST)
        self.drop = drop
        self.dir = tempfile.mkdtemp(prefix=type(self).__name__.lower() + "-", dir=_tmp())
        self.proc = None

    def site(self):
        listen, local = self.LISTEN
        replacements = [
            (listen, local.format(port=self.port)),
            ("/srv/updates", self.docroot),
            ("/etc/ssl/updates/cert.pem", self.cert.cert),
            ("/etc/ssl/updates/key.pem", self.cert.key),
        ]
        if self.HOST:
            replacements.append((self.HOST, ORIGIN_HOST))
        return documented_config(self.CONFIG, replacements, self.drop)

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            _wait_port(self.port, self.proc)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return False


class Nginx(_WebServer):
    CONFIG = "nginx.conf"
    LISTEN = ("listen 443 ssl;", "listen 127.0.0.1:{port} ssl;")
    _FIELDS = ("request", "status", "bytes", "if_modified_since", "referer", "user_agent",
               "range")

    def __init__(self, docroot, port=443, cert=None, drop=None):
        super().__init__(docroot, port, cert, drop)
        self.log = os.path.join(self.dir, "access.log")

    def command(self):
        d = self.dir
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as out:
            out.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format fields '$request\\t$status\\t$body_bytes_sent\\t$http_if_modified_since\\t'
                      '$http_referer\\t$http_user_agent\\t$http_range';
    access_log {self.log} fields;
    client_body_temp_path {d}/client;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    default_type application/octet-stream;
    sendfile on;
{self.site()}
}}
""")
        return ["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf]

    def access_log(self):
        if not os.path.exists(self.log):
            return []
        entries = []
        with open(self.log, encoding="utf-8", errors="replace") as log:
            for line in log:
                values = line.rstrip("\n").split("\t")
                entries.append({k: ("" if v == "-" else v) for k, v in zip(self._FIELDS, values)})
        return entries


class ApacheHttpd(_WebServer):
    CONFIG = "apache.conf"
    LISTEN = ("<VirtualHost *:443>", "<VirtualHost 127.0.0.1:{port}>")
    MODULES = "/usr/lib/apache2/modules"

    def command(self):
        # Its workers run as www-data: the docroot must be open to others, as on a real server.
        _open_to_others(self.docroot)
        d = self.dir
        conf = os.path.join(d, "httpd.conf")
        with open(conf, "w") as out:
            out.write(f"""
ServerRoot {d}
PidFile {d}/httpd.pid
ErrorLog {d}/error.log
LoadModule mpm_event_module {self.MODULES}/mod_mpm_event.so
LoadModule authz_core_module {self.MODULES}/mod_authz_core.so
LoadModule ssl_module {self.MODULES}/mod_ssl.so
User www-data
Group www-data
Listen 127.0.0.1:{self.port}
{self.site()}
""")
        return ["apache2", "-f", conf, "-DFOREGROUND"]


class Lighttpd(_WebServer):
    CONFIG = "lighttpd.conf"
    LISTEN = ('"socket"] == ":443"', '"socket"] == "127.0.0.1:{port}"')
    HOST = None

    def command(self):
        d = self.dir
        conf = os.path.join(d, "lighttpd.conf")
        with open(conf, "w") as out:
            out.write(f"""
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{d}/error.log"
{self.site()}
""")
        return ["lighttpd", "-D", "-f", conf]


def _open_to_others(docroot):
    """Lets any user read `docroot` and reach it from the root directory."""

    def add(path, bits):
        mode = os.stat(path).st_mode
        if mode & bits != bits:
            os.chmod(path, mode | bits)

    for root, _, files in os.walk(docroot):
        add(root, 0o005)
        for name in files:
            add(os.path.join(root, name), 0o004)
    path = os.path.dirname(docroot)
    while path != os.path.dirname(path):
        add(path, 0o001)
        path = os.path.dirname(path)


# --- scripted server ---------------------------------------------------------------------------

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


class _LoopbackServer:
    """Listens on 127.0.0.1:port while in its `with` block; each accepted connection is served
    on a thread of its own by `_handle(sock)`."""

    def __init__(self, port):
        self.port = port
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        accept = threading.Thread(target=self._accept_loop, daemon=True)
        accept.start()
        self._threads.append(accept)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in list(self._threads):
            thread.join(10)
        self._listener.close()
        return False

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._handle, args=(sock,), daemon=True)
            thread.start()
            self._threads.append(thread)


class ScriptedServer(_LoopbackServer):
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
            while not self._stop.is_set():
                raw = self._read_request(sock, conn)
                if raw is None:
                    return
                request = Request(raw, conn)
                with self._lock:
                    conn.requests.append(request)
                if not self._reply(sock, conn, self.handler(request)):
                    return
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
        """Sends the handler's answer; True when the connection may carry another request."""
        if reply is None:
            self._hang(sock, conn)
            return False
        pieces = [reply] if isinstance(reply, (bytes, bytearray)) else reply
        try:
            for piece in pieces:
                if piece is HANG:
                    self._hang(sock, conn)
                    return False
                if piece is ABORT:
                    raw = sock.detach() if isinstance(sock, ssl.SSLSocket) else sock
                    if isinstance(raw, int):
                        raw = socket.socket(fileno=raw)
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    raw.close()
                    return False
                if piece is CLOSE:
                    break
                self._send_all(sock, bytes(piece))
                if self._stop.is_set():
                    return False
        except OSError:
            conn.client_closed.set()
            return False
        self._close_cleanly(sock)
        return False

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


# --- CONNECT proxy -----------------------------------------------------------------------------

class ConnectProxy(_LoopbackServer):
    def __init__(self, port=3128):
        super().__init__(port)
        self.requests = []

    def _handle(self, client):
        self._tunnel(client)

    def _tunnel(self, client):
        with client:
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            self.requests.append(head)
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            if len(line) < 2 or line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Only CONNECT\r\nContent-Length: 0\r\n\r\n")
                return
            _, _, port = line[1].rpartition(":")
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            except (OSError, ValueError):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                client.settimeout(0.2)
                upstream.settimeout(0.2)
                ends = [client, upstream]
                open_ends = {client: True, upstream: True}
                while not self._stop.is_set() and all(open_ends.values()):
                    for src in ends:
                        dst = upstream if src is client else client
                        try:
                            data = src.recv(65536)
                        except socket.timeout:
                            continue
                        except OSError:
                            data = b""
                        if not data:
                            open_ends[src] = False
                            try:
                                dst.shutdown(socket.SHUT_WR)
                            except OSError:
                                pass
                            break
                        dst.sendall(data)
