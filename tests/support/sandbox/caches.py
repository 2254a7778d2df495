"""The caches that docs/serving-updates.md gives to the people who put one in front of the
update server, each run with its documented configuration in front of the documented nginx
origin: Debian's nginx with proxy_cache, and Debian's Varnish behind hitch for TLS."""

import os
import subprocess
import tempfile
import time

from .certificates import cert_for
from .namespace import ORIGIN_HOST
from .webservers import Nginx, _WebServer, documented_config
from .workdir import check, wait_port, workdir

# The origin's own name, as the cache reaches it (it resolves to 127.0.0.1 in the namespace).
ORIGIN_NAME = "other.test"
ORIGIN_TLS_PORT = 8443
ORIGIN_PLAIN_PORT = 8080
VARNISH_PORT = 6086


class NginxCache(Nginx):
    """nginx with docs/servers/nginx-cache.conf on 127.0.0.1:port, in front of the origin at
    https://ORIGIN_NAME:origin_port. Its access log (access_log()) has the fields of Nginx's,
    `cache` being HIT, MISS, EXPIRED, REVALIDATED and so on."""

    CONFIG = "nginx-cache.conf"

    def __init__(self, port=443, origin_port=ORIGIN_TLS_PORT, cert=None, drop=None):
        super().__init__(self._no_docroot(), port, cert, drop)
        self.origin_port = origin_port

    @staticmethod
    def _no_docroot():
        return tempfile.mkdtemp(prefix="nginx-cache-root-", dir=workdir())

    def site(self):
        return documented_config(self.CONFIG, [
            ("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;"),
            ("updates.example.com", ORIGIN_HOST),
            ("/etc/ssl/updates/cert.pem", self.cert.cert),
            ("/etc/ssl/updates/key.pem", self.cert.key),
            ("https://origin.example.com", f"https://{ORIGIN_NAME}:{self.origin_port}"),
            ("/var/cache/nginx/updates", os.path.join(self.dir, "cache")),
        ], self.drop)


class Varnish(_WebServer):
    """varnishd with docs/servers/varnish.vcl, taking the PROXY protocol on 127.0.0.1:port, its
    backend the origin's plain listener. `served()` is the bytes it sent to its clients, heads
    and bodies (or bodies only)."""

    CONFIG = "varnish.vcl"

    def __init__(self, port=VARNISH_PORT, origin_port=ORIGIN_PLAIN_PORT, drop=None):
        super().__init__(self._no_docroot(), port, None, drop)
        self.origin_port = origin_port
        self.name = os.path.join(self.dir, "instance")

    @staticmethod
    def _no_docroot():
        return tempfile.mkdtemp(prefix="varnish-root-", dir=workdir())

    def command(self):
        vcl = os.path.join(self.dir, "updates.vcl")
        with open(vcl, "w") as out:
            out.write(documented_config(self.CONFIG, [
                ('.host = "10.0.0.2";', '.host = "127.0.0.1";'),
                ('.port = "8080";', f'.port = "{self.origin_port}";'),
            ], self.drop))
        # -j none: the test runs as root and has no account of Varnish's own to drop to.
        return ["varnishd", "-F", "-j", "none", "-n", self.name, "-a",
                f"127.0.0.1:{self.port},PROXY", "-T", "127.0.0.1:6082", "-f", vcl, "-s", "malloc,256m"]

    def adm(self, *args):
        return check(["varnishadm", "-n", self.name, *args]).stdout.decode()

    def served(self, bodies_only=False):
        fields = ["-f", "MAIN.s_resp_bodybytes"]
        if not bodies_only:
            fields += ["-f", "MAIN.s_resp_hdrbytes"]
        stats = check(["varnishstat", "-n", self.name, "-1", *fields]).stdout.decode()
        return sum(int(line.split()[1]) for line in stats.splitlines() if line.strip())


class Hitch(_WebServer):
    """hitch with docs/servers/hitch.conf on 127.0.0.1:port, ending TLS for Varnish."""

    CONFIG = "hitch.conf"

    def __init__(self, port=443, backend_port=VARNISH_PORT, cert=None):
        super().__init__(tempfile.mkdtemp(prefix="hitch-root-", dir=workdir()), port, cert)
        self.backend_port = backend_port

    def command(self):
        pem = os.path.join(self.dir, "updates.pem")
        with open(pem, "wb") as out:
            for part in (self.cert.cert, self.cert.key):
                with open(part, "rb") as f:
                    out.write(f.read())
        conf = os.path.join(self.dir, "hitch.conf")
        with open(conf, "w") as out:
            out.write(documented_config(self.CONFIG, [
                ('frontend = "[*]:443"', f'frontend = "[127.0.0.1]:{self.port}"'),
                ('backend = "[127.0.0.1]:6086"', f'backend = "[127.0.0.1]:{self.backend_port}"'),
                ("/etc/ssl/updates/updates.pem", pem),
            ]))
        # As Debian's hitch.service starts it: hitch refuses to run its workers as root.
        return ["hitch", "--user", "_hitch", "--group", "_hitch", f"--config={conf}"]


class CachedOrigin:
    """The documented nginx origin serving `docroot`, and in front of it on 127.0.0.1:443 the
    cache `kind` ("nginx" or "varnish") with its documented configuration. `.origin` is the
    origin (Nginx, with its access_log()), `.cache` the cache; `drop` leaves a line out of the
    cache's configuration. `revalidated()` returns once every file the cache holds has to be
    asked for again (the document's wait between a release's signature and its package)."""

    KINDS = ("nginx", "varnish")

    def __init__(self, kind, docroot, drop=None):
        self.kind = kind
        self.origin = Nginx(docroot, port=ORIGIN_TLS_PORT, cert=cert_for(ORIGIN_NAME),
                            plain_port=ORIGIN_PLAIN_PORT if kind == "varnish" else None)
        if kind == "nginx":
            self.cache = NginxCache(drop=drop)
            self._front = []
        elif kind == "varnish":
            self.cache = Varnish(drop=drop)
            self._front = [Hitch()]
        else:
            raise ValueError(kind)
        self._started = []

    def __enter__(self):
        try:
            for server in [self.origin, self.cache, *self._front]:
                server.__enter__()
                self._started.append(server)
        except Exception:
            self.__exit__(None, None, None)
            raise
        if self.kind == "varnish":
            wait_port(ORIGIN_PLAIN_PORT, self.origin.proc)
        return self

    def __exit__(self, *exc):
        for server in reversed(self._started):
            server.__exit__(None, None, None)
        self._started.clear()
        return False

    def revalidated(self):
        # nginx counts a second's validity in whole seconds of its clock: up to two seconds.
        time.sleep(2.1 if self.kind == "nginx" else 1.1)
