"""Debian's nginx, Apache httpd and lighttpd, each serving a docroot on loopback with the
configuration that docs/servers/ gives the people who run the update server."""

import os
import subprocess
import tempfile

from .certificates import cert_for
from .namespace import ORIGIN_HOST
from .workdir import wait_port, workdir

# The configurations that docs/serving-updates.md gives to the people who run the update server.
DOCUMENTED_CONFIGS = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "servers"))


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
        self.dir = tempfile.mkdtemp(prefix=type(self).__name__.lower() + "-", dir=workdir())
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
            wait_port(self.port, self.proc)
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
               "range", "sent", "received", "if_none_match", "cache")

    def __init__(self, docroot, port=443, cert=None, drop=None, plain_port=None):
        super().__init__(docroot, port, cert, drop)
        self.log = os.path.join(self.dir, "access.log")
        self.plain_port = plain_port

    def site(self):
        text = super().site()
        if self.plain_port is None:
            return text
        # A cache that speaks no TLS to its backend reaches the origin on a second, plain
        # listener, as docs/serving-updates.md tells the origin's operator to add.
        listen = self.LISTEN[1].format(port=self.port)
        return text.replace(listen, f"{listen}\n    listen 127.0.0.1:{self.plain_port};", 1)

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
                      '$http_referer\\t$http_user_agent\\t$http_range\\t$bytes_sent\\t'
                      '$request_length\t$http_if_none_match\t$upstream_cache_status';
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
