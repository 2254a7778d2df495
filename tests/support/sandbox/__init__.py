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

One module per concern: `namespace` (the namespace and the names it resolves), `certificates`,
`programs` (the program under test and how to run it), `webservers` (the documented server
configurations), `scripted` (the scripted server), `proxy` (a tunnelling proxy), and under them
`workdir` (the scratch directory) and `loopback` (the threaded listener). Their public names are
all importable from `sandbox` itself:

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
        bytes, if_modified_since, referer, user_agent, range, sent (the whole answer's bytes,
        head included) and received (the request's).

    CachedOrigin(kind, docroot, drop=None)
        The nginx origin serving `docroot` (on other.test:8443, and for Varnish also on plain
        8080) behind a cache on 443 with the configuration docs/servers/ gives: kind "nginx"
        (NginxCache, proxy_cache) or "varnish" (Varnish behind Hitch). `.origin.access_log()`
        is what reached the origin; `revalidated()` waits until the cache has to ask again.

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
        `.requests` holds the raw head of each CONNECT request; `.cut_after = N` resets the
        next tunnel once N bytes have gone from the server to the client.

    SilentResolver(hidden)
        The system resolver asks a name server on 127.0.0.1 that never answers, and the host
        names in `hidden` are taken out of /etc/hosts: looking them up hangs.
"""

from .certificates import CertPair, cert_for, expired_cert, untrusted_cert
from .namespace import EXTRA_HOSTS, ORIGIN, ORIGIN_HOST, SKIP, enter_namespace
from .programs import BUILD_DIR, KEELPOST_BIN, build_program, clean_env, run
from .proxy import ConnectProxy
from .resolver import SilentResolver
from .scripted import (ABORT, CLOSE, HANG, Connection, Request, ScriptedServer,
                       held_package_server, response)
from .caches import CachedOrigin, Hitch, NginxCache, Varnish
from .webservers import DOCUMENTED_CONFIGS, ApacheHttpd, Lighttpd, Nginx, documented_config

__all__ = [
    "CachedOrigin", "Hitch", "NginxCache", "Varnish", "ABORT", "BUILD_DIR", "CLOSE", "DOCUMENTED_CONFIGS", "EXTRA_HOSTS", "HANG", "KEELPOST_BIN",
    "ORIGIN", "ORIGIN_HOST", "SKIP", "ApacheHttpd", "CertPair", "ConnectProxy", "Connection",
    "Lighttpd", "Nginx", "Request", "ScriptedServer", "SilentResolver", "build_program",
    "cert_for", "clean_env", "documented_config", "enter_namespace", "expired_cert",
    "held_package_server", "response", "run", "untrusted_cert",
]
