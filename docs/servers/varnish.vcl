vcl 4.1;

# The origin, over plain HTTP on an address that only the cache reaches
# (Varnish speaks no TLS to its backends).
backend origin {
    .host = "10.0.0.2";
    .port = "8080";
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (synth(405));
    }
    # One variant of each file, never a compressed one.
    unset req.http.Accept-Encoding;
    unset req.http.Cookie;
    unset req.http.Authorization;
    return (hash);
}

sub vcl_backend_response {
    # Never compressed or changed on the way: the clients need its length.
    set beresp.do_gzip = false;
    set beresp.do_gunzip = false;
    set beresp.do_esi = false;
    if (beresp.status == 200) {
        # Kept, and after one second asked for again with If-Modified-Since and
        # If-None-Match (the origin answers 304 while the file is the same).
        # No grace: an old package or signature is never served once expired.
        set beresp.ttl = 1s;
        set beresp.grace = 0s;
        set beresp.keep = 30d;
    } else {
        # An error is never kept: a stored 404 under .patches/ would hide a
        # patch published later.
        set beresp.ttl = 1s;
        set beresp.grace = 0s;
        set beresp.uncacheable = true;
    }
    return (deliver);
}
