"""A patched update and a resumed download against the whole signed download (bench/run.sh
--patched).

For each pair of releases (bench/releases.py: real consecutive releases of large jars, and a
synthetic pair; --smoke: a small pair made here), the earlier release is installed with its
signature and the new one is published with scripts/publish.sh, patches included, into the
docroot of a local nginx in the private namespace of the process tests. A pair of jars gets the
patch between their expanded forms (made by keelpost-publish from the same build) beside the
whole-file patch, and the client takes it first. The build with the bench's key (bench/run.sh
makes it) then updates the installation. In one run:

- bytes on the wire for a patched update, counted at the server: nginx's $bytes_sent and
  $request_length (HTTP both ways, heads and bodies), and the namespace's loopback counter
  (everything: TLS, TCP/IP, both ways);
- unshaped, the CPU (user+sys) and peak resident memory of a patched update and of the whole
  signed download into a fresh installation, alternating;
- on loopback shaped to 50 Mbit/s with tc (1500-byte packets through a token bucket), the wall
  time of both, alternating;
- a download cut at 90% by the scripted server (the connection closed after exactly that much of
  the body), and the next run: the bytes it moves; again with the connection reset instead.

Each ratio is taken per pair of neighbouring runs, and the median of those is reported.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import sandbox  # noqa: E402

sandbox.enter_namespace()

import argparse  # noqa: E402
import calendar  # noqa: E402
import email.utils  # noqa: E402
import hashlib  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import bench  # noqa: E402
import releases  # noqa: E402
from sandbox import ABORT, CLOSE, Nginx, ScriptedServer, response  # noqa: E402

SIGNED_BIN = os.environ.get("KEELPOST_SIGNED_BIN")
SIGNING_KEY = os.environ.get("KEELPOST_SIGNING_KEY")
PUBLISH = os.path.join(HERE, "..", "scripts", "publish.sh")
PACKAGE_TIME = calendar.timegm((2024, 1, 1, 12, 0, 0))
KiB, MiB, MB = 1024, 1024 * 1024, 1000 * 1000

# The link: 50 Mbit/s on the wire, Ethernet-sized packets, a queue of 100 ms.
LINK_MBIT = 50
LINK_MTU = 1500
SHAPE = ["tbf", "rate", f"{LINK_MBIT}mbit", "burst", "16kb", "latency", "100ms"]

# The targets.
HTTP_ALLOWANCE = 8 * KiB
WALL_RATIO = 0.25
CPU_RATIO = 3.0
RSS_ALLOWANCE = 48 * MiB
RESUME_ALLOWANCE = 64 * KiB
# A jar patch's: the bytes on the wire of its update at most this share of the package (by pair
# name), and at most this many times the prototype's patch between the expanded forms; on the
# shaped link at most this share of the whole download's time; unshaped, the wall time and peak
# memory of the update of vnu.jar.
JAR_WIRE_SHARE = {"vnu": 0.010, "selenium-3": 0.0045}
JAR_PROTOTYPE_SHARE = {"vnu 26.9.16 -> 26.9.27": 0.0071, "vnu 26.9.27 -> 26.10.12": 0.0073,
                       "selenium-3 3.141.5 -> 3.141.59": 0.0033}
JAR_PROTOTYPE_FACTOR = 1.3
JAR_WALL_RATIO = 0.10
JAR_WALL = 1.5
JAR_RSS = 256 * MiB
MAKER = os.path.join(os.path.dirname(SIGNED_BIN or ""), "keelpost-publish")


def publish(args):
    """scripts/publish.sh, its lines shown only when it fails."""
    result = subprocess.run(["bash", PUBLISH, *args], stdin=subprocess.DEVNULL,
                            env={**os.environ, "KEELPOST_PUBLISH": MAKER},
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"scripts/publish.sh {' '.join(args)} failed:\n{result.stderr}")


def check(args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def digest(path, kind="sha256"):
    hasher = hashlib.new(kind)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            hasher.update(block)
    return hasher.hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def loopback_bytes():
    """Bytes that went through the namespace's loopback (each packet once, headers included).
    /proc/net is this namespace's; /sys/class/net would be the host's."""
    with open("/proc/net/dev", encoding="ascii") as f:
        for line in f:
            name, _, fields = line.partition(":")
            if name.strip() == "lo":
                return int(fields.split()[8])  # transmitted bytes
    raise RuntimeError("no loopback in /proc/net/dev")


def small_pair(work):
    """Two releases of 4 MiB made here for --smoke: random bytes, the second mostly the first."""
    rng = random.Random(28)
    old = rng.randbytes(4 * MiB)
    new = old[:MiB] + rng.randbytes(100_000) + old[MiB + 100_000:3 * MiB] + rng.randbytes(150_000)
    new += old[3 * MiB:]
    paths = [os.path.join(work, f"small-{i}.jar") for i in (1, 2)]
    for path, data in zip(paths, (old, new)):
        with open(path, "wb") as f:
            f.write(data)
    return [("small synthetic (smoke)", paths[0], paths[1])]


class Pair:
    """One pair of releases: the earlier one to install, the new one published beside its patch,
    and an installation of its own to update."""

    def __init__(self, number, label, earlier, new, work, docroot):
        self.label, self.earlier, self.new = label, earlier, new
        self.version = str(number)
        self.name = f"quorlan-{self.version}-latest.jar"
        self.work, self.docroot = work, docroot
        self.scratch = os.path.join(work, f"run-{number}")
        self.updater = os.path.join(self.scratch, "app", "updater")
        os.makedirs(os.path.join(self.updater, "last"))
        with open(os.path.join(self.updater, "version.txt"), "w") as f:
            f.write(self.version)
        self.size = os.path.getsize(new)
        self.installed_size = os.path.getsize(earlier)

    def publish(self, level):
        """The earlier release as it was published (its signature is installed with it), then
        the new one with its patch, moved into the docroot."""
        earlier_dir = os.path.join(self.work, f"earlier-{self.version}")
        publish(["-s", SIGNING_KEY, "-o", earlier_dir, "-n", self.name, self.earlier])
        self.installed_signature = os.path.join(earlier_dir, self.name + ".minisig")
        new_dir = os.path.join(self.work, f"published-{self.version}")
        publish(["-s", SIGNING_KEY, "-o", new_dir, "-n", self.name, "-l", str(level), self.new,
                 self.earlier])
        for entry in os.listdir(new_dir):
            os.rename(os.path.join(new_dir, entry), os.path.join(self.docroot, entry))
        served = os.path.join(self.docroot, self.name)
        os.utime(served, (PACKAGE_TIME, PACKAGE_TIME))
        ident = digest(self.earlier, "blake2b")[:32]
        # The jar patch when there is one (the client asks for it first), else the whole-file one.
        whole_file = os.path.join(self.docroot, f"{self.name}.patches/{ident}.zst")
        self.whole_file_patch = os.path.getsize(whole_file) if os.path.exists(whole_file) else None
        self.jar = os.path.exists(os.path.join(self.docroot, f"{self.name}.patches/{ident}.zipd"))
        self.patch_path = f"/{self.name}.patches/{ident}.{'zipd' if self.jar else 'zst'}"
        patch = os.path.join(self.docroot, self.patch_path.lstrip("/"))
        if not os.path.exists(patch):
            raise RuntimeError(f"{self.label}: scripts/publish.sh kept no patch")
        self.patch = os.path.getsize(patch)
        self.patch_signature = os.path.getsize(patch + ".minisig")
        self.signature = read(served + ".minisig")
        self.new_sha = digest(self.new)

    def prepare(self, installed):
        """The installation as it is before an update: with the earlier release installed, or
        fresh (nothing installed, nothing left by an earlier run)."""
        for entry in os.listdir(self.updater):
            if entry not in ("last", "version.txt"):
                os.unlink(os.path.join(self.updater, entry))
        last = os.path.join(self.updater, "last")
        for entry in os.listdir(last):
            os.unlink(os.path.join(last, entry))
        if installed:
            package = os.path.join(last, "quorlan.jar")
            shutil.copyfile(self.earlier, package)
            os.utime(package, (PACKAGE_TIME - 3600, PACKAGE_TIME - 3600))
            shutil.copyfile(self.installed_signature, package + ".minisig")

    def way_line(self, way, resumed_from=None):
        """The line that says which way the package came."""
        if way == "patch":
            kind = "a jar patch" if self.jar else "a patch"
            return (f"the package came as {kind} of {self.patch} bytes for a package of "
                    f"{self.size} bytes\n").encode()
        if way == "resumed":
            return (f"the package came as a download resumed from byte {resumed_from} of "
                    f"{self.size}\n").encode()
        return f"the package came whole: {self.size} bytes\n".encode()

    def check_installed(self, stdout, stderr, line):
        """The run installed exactly the new release and its signature, the way `line` says."""
        if not stdout.endswith(line) or stderr:
            raise RuntimeError(f"{self.label}: expected {line!r} and nothing on standard error; "
                               f"the run printed:\n{stdout.decode(errors='replace')}"
                               f"{stderr.decode(errors='replace')}")
        last = os.path.join(self.updater, "last")
        if (digest(os.path.join(last, "quorlan.jar")) != self.new_sha
                or read(os.path.join(last, "quorlan.jar.minisig")) != self.signature):
            raise RuntimeError(f"{self.label}: the installed package is not the new release")

    def update(self, way):
        """A measured `keelpost -u`: the whole package into a fresh installation, or a patch
        against the installed earlier release."""
        self.prepare(installed=way == "patch")
        out_path = os.path.join(self.scratch, "stdout")
        err_path = os.path.join(self.scratch, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            sample = bench.measure([SIGNED_BIN, "-u"], self.updater, err, self.scratch,
                                   stdout=out)
        self.check_installed(read(out_path), read(err_path), self.way_line(way))
        return sample

    def plain_run(self):
        """`keelpost -u` unmeasured, which must end with status 0."""
        result = sandbox.run([SIGNED_BIN, "-u"], cwd=self.updater, timeout=600)
        if result.returncode != 0:
            raise RuntimeError(f"{self.label}: keelpost -u ended with {result.returncode}:\n"
                               + result.stderr.decode(errors="replace"))
        return result


# --- bytes on the wire -------------------------------------------------------------------------

def wire(pair, server):
    """A patched update's requests as nginx logged them, and the loopback's bytes."""
    logged = len(server.access_log())
    before = loopback_bytes()
    pair.update("patch")
    moved = loopback_bytes() - before
    expected = [f"HEAD /{pair.name} HTTP/1.1", f"GET {pair.patch_path} HTTP/1.1",
                f"GET {pair.patch_path}.minisig HTTP/1.1", f"GET /{pair.name}.minisig HTTP/1.1"]
    # nginx logs a request once its answer is sent, which may be just after the client is done.
    deadline = time.monotonic() + 5
    while len(server.access_log()) - logged < len(expected) and time.monotonic() < deadline:
        time.sleep(0.02)
    entries = server.access_log()[logged:]
    asked = [e["request"] for e in entries]
    if asked != expected or any(e["status"] != "200" for e in entries):
        raise RuntimeError(f"{pair.label}: the patched update asked for {asked}")
    http = sum(int(e["sent"]) + int(e["received"]) for e in entries)
    return http, moved


# --- the shaped link ---------------------------------------------------------------------------

class ShapedLink:
    """The namespace's loopback as a 50 Mbit/s link while in the `with` block. Every packet, in
    either direction, leaves through lo's one queue, so both ways are shaped; they also share the
    rate, which costs a download its ACKs (about 2% here)."""

    def __enter__(self):
        self.mtu = _lo_mtu()
        check(["ip", "link", "set", "lo", "mtu", str(LINK_MTU)])
        result = subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", *SHAPE],
                                capture_output=True, text=True)
        if result.returncode != 0:
            check(["ip", "link", "set", "lo", "mtu", str(self.mtu)])
            raise RuntimeError("tc cannot shape the loopback (is the kernel's tbf queue "
                               f"there?): {result.stderr.strip()}")
        return self

    def __exit__(self, *exc):
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)
        check(["ip", "link", "set", "lo", "mtu", str(self.mtu)])
        return False


def _lo_mtu():
    result = subprocess.run(["ip", "-o", "link", "show", "lo"], capture_output=True, text=True,
                            check=True)
    words = result.stdout.split()
    return int(words[words.index("mtu") + 1])


def stream_rate(size, download):
    """Mbit/s of TCP payload over loopback, server to client (download) or client to server."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    data = b"\0" * size

    def pour(sock):
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)

    def drain(sock):
        while sock.recv(MiB):
            pass

    # The receiver says when it has everything: data still in the sender's buffers is not there.
    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(60)
            if download:
                pour(conn)
                conn.recv(1)
            else:
                drain(conn)
                conn.sendall(b"!")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        start = time.perf_counter()
        if download:
            drain(sock)
            sock.sendall(b"!")
        else:
            pour(sock)
            sock.recv(1)
        took = time.perf_counter() - start
    thread.join(60)
    listener.close()
    return size * 8 / took / 1e6


# --- a cut download ----------------------------------------------------------------------------

class CuttingServer:
    """The scripted server's answers for one pair: the package with a strong ETag, cut when told,
    and its rest for a Range request whose If-Range matches; the bytes of every answer are
    counted."""

    def __init__(self, pair):
        self.pair = pair
        self.package = read(pair.new)
        self.etag = f'"{pair.new_sha[:24]}"'
        self.date = email.utils.formatdate(PACKAGE_TIME, usegmt=True)
        self.cut = None  # (bytes of the body, ABORT or CLOSE) for the next GET of the package
        self.sent = 0
        self.asked = []

    def answer(self, request):
        pair, reply = self.pair, None
        if request.target == f"/{pair.name}.minisig":
            reply = response(200, pair.signature)
        elif request.target != f"/{pair.name}":
            reply = response(404)
        elif request.method == "HEAD":
            reply = response(200, headers=[("Content-Length", str(pair.size)),
                                           ("Last-Modified", self.date), ("ETag", self.etag)],
                             length=False)
        else:
            wanted = request.header("Range")
            self.asked.append((wanted, request.header("If-Range")))
            if wanted and request.header("If-Range") == self.etag:
                start = int(wanted[len("bytes="):-1])
                reply = response(206, self.package[start:], headers=[
                    ("Content-Range", f"bytes {start}-{pair.size - 1}/{pair.size}"),
                    ("ETag", self.etag), ("Last-Modified", self.date)])
            else:
                reply = response(200, self.package,
                                 headers=[("ETag", self.etag), ("Last-Modified", self.date)])
                if self.cut:
                    (at, how), self.cut = self.cut, None
                    head = len(reply) - len(self.package)
                    self.sent += head + at
                    return [reply[:head + at], how]
        self.sent += len(reply)
        return reply


def cut_and_resume(pair, how):
    """A download cut after 90% of the body (the connection closed, or reset), then the next run.
    Returns what the first run kept, and the bytes the second one moved at the server and through
    the loopback."""
    server = CuttingServer(pair)
    with ScriptedServer(server.answer):
        pair.prepare(installed=False)
        server.cut = (pair.size * 9 // 10, how)
        first = pair.plain_run()
        if b"download failed" not in first.stdout:
            raise RuntimeError(f"{pair.label}: the cut download did not fail:\n"
                               + first.stdout.decode(errors="replace"))
        kept = os.path.getsize(os.path.join(pair.updater, "quorlan.jar.new"))
        server.sent, server.asked = 0, []
        before = loopback_bytes()
        second = pair.plain_run()
        moved = loopback_bytes() - before
    pair.check_installed(second.stdout, second.stderr, pair.way_line("resumed", kept))
    if server.asked != [(f"bytes={kept}-", server.etag)]:
        raise RuntimeError(f"{pair.label}: the second run asked for {server.asked}")
    return kept, server.sent, moved


# --- the report --------------------------------------------------------------------------------

def ratio_median(a, b, field):
    return statistics.median(bench.pair_ratios(a, b, field))


def verdict(value, limit, unit=""):
    """'met', or 'MISS' with by how much the value is over its limit."""
    if value <= limit:
        return "met"
    return f"MISS by {value - limit:.3g}{unit} ({(value / limit - 1) * 100:.0f}% over)"


def megabytes(n):
    return f"{n / MB:.2f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help="a small pair made here, one round each: proves the bench works")
    parser.add_argument("--rounds", type=int, default=None,
                        help="unshaped rounds of whole and patched update (default 5)")
    parser.add_argument("--shaped-rounds", type=int, default=None,
                        help="rounds on the shaped link (default 3)")
    parser.add_argument("--level", type=int, default=None,
                        help="zstd level of the patches (default 19, as scripts/publish.sh; "
                             "3 with --smoke)")
    opts = parser.parse_args()
    rounds = opts.rounds or (1 if opts.smoke else 5)
    shaped_rounds = opts.shaped_rounds or (1 if opts.smoke else 3)
    level = opts.level or (3 if opts.smoke else 19)
    if not SIGNED_BIN or not os.access(SIGNED_BIN, os.X_OK) or not SIGNING_KEY:
        sys.exit("KEELPOST_SIGNED_BIN and KEELPOST_SIGNING_KEY must name the build with the "
                 "bench's key and that key (run bench/run.sh --patched)")

    cache = os.environ.get("KEELPOST_BENCH_CACHE",
                           os.path.join(os.path.expanduser("~"), ".cache", "keelpost-bench"))
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="patched-", dir=cache)
    try:
        run(opts, work, rounds, shaped_rounds, level)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(opts, work, rounds, shaped_rounds, level):
    found = small_pair(work) if opts.smoke else releases.pairs()
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    pairs = [Pair(i + 1, label, earlier, new, work, docroot)
             for i, (label, earlier, new) in enumerate(found)]
    print(f"keelpost: {SIGNED_BIN}")
    load = [os.getloadavg()[0]]
    print(f"publishing {len(pairs)} pairs with scripts/publish.sh -l {level} ...", flush=True)
    for pair in pairs:
        pair.publish(level)

    wires, unshaped, shaped, cuts = {}, {}, {}, {}
    with Nginx(docroot) as server:
        print("counting the bytes of a patched update ...", flush=True)
        for pair in pairs:
            wires[pair] = wire(pair, server)
        print(f"unshaped: {rounds} rounds of whole download and patched update ...", flush=True)
        for pair in pairs:
            unshaped[pair] = bench.rounds(rounds, [lambda p=pair: p.update("whole"),
                                                   lambda p=pair: p.update("patch")])
        print(f"shaping the loopback to {LINK_MBIT} Mbit/s ...", flush=True)
        with ShapedLink():
            probe = (2 if opts.smoke else 8) * MiB
            down, up = stream_rate(probe, True), stream_rate(probe, False)
            print(f"  the link carries {down:.1f} Mbit/s of TCP payload down, {up:.1f} up",
                  flush=True)
            print(f"  {shaped_rounds} rounds of whole download and patched update ...",
                  flush=True)
            for pair in pairs:
                shaped[pair] = bench.rounds(shaped_rounds, [lambda p=pair: p.update("whole"),
                                                            lambda p=pair: p.update("patch")])
    print("cutting downloads at 90% ...", flush=True)
    for pair in pairs:
        cuts[pair] = {how: cut_and_resume(pair, marker)
                      for how, marker in (("closed", CLOSE), ("reset", ABORT))}

    load.append(os.getloadavg()[0])
    report(pairs, level, wires, unshaped, shaped, (down, up), cuts, rounds, shaped_rounds)
    print(f"Load average (1 min) on {os.cpu_count()} cores: {load[0]:.1f} at the start, "
          f"{load[1]:.1f} at the end.")


def report(pairs, level, wires, unshaped, shaped, link, cuts, rounds, shaped_rounds):
    width = max(len(p.label) for p in pairs) + len(", closed") + 2
    misses = []

    def row(label, *cells):
        print(f"  {label:<{width}}" + "".join(cells))

    print()
    print(f"Pairs, published with scripts/publish.sh -l {level}: the whole-file patch, and the jar "
          "patch that the client takes first where there is one")
    row("pair", f"{'installed':>12}{'new':>12}{'whole-file':>12}{'share':>8}{'jar patch':>12}"
        f"{'share':>8}")
    for p in pairs:
        whole_file = (f"{megabytes(p.whole_file_patch):>12}{p.whole_file_patch / p.size:>8.2%}"
                      if p.whole_file_patch else f"{'(none)':>12}{'':>8}")
        jar = f"{megabytes(p.patch):>12}{p.patch / p.size:>8.2%}" if p.jar else f"{'(none)':>12}"
        row(p.label, f"{megabytes(p.installed_size):>12}{megabytes(p.size):>12}{whole_file}{jar}")

    print()
    print("Bytes on the wire for a patched update, counted at the server: HTTP is nginx's "
          "$bytes_sent + $request_length of the 4 requests;")
    print("the loopback's counter adds TLS and TCP/IP, both ways. Limit: the patch, the two "
          "signatures and 8 KiB of HTTP.")
    row("pair", f"{'HTTP':>12}{'limit':>12}{'share':>8}{'loopback':>12}{'share':>8}   target")
    for p in pairs:
        http, moved = wires[p]
        limit = p.patch + p.patch_signature + len(p.signature) + HTTP_ALLOWANCE
        mark = verdict(http, limit, " bytes")
        row(p.label, f"{http:>12}{limit:>12}{http / p.size:>8.2%}{moved:>12}"
            f"{moved / p.size:>8.2%}   {mark}")
        if mark != "met":
            misses.append(f"{p.label}: HTTP bytes of a patched update {mark}")

    print()
    down, up = link
    print(f"On loopback shaped to {LINK_MBIT} Mbit/s (measured {down:.1f} Mbit/s of TCP payload "
          f"down, {up:.1f} up), wall time in s,")
    print(f"medians of {shaped_rounds} rounds; the ratio is the median of each round's "
          f"patched / whole. Target: at most {WALL_RATIO}.")
    print("A patched update takes about its bytes at the link's rate (\"bytes\") plus its "
          "time unshaped (\"unshaped\": start, 4 TLS")
    print("connections, hashing the installed package, decoding, hashing and writing the new "
          "one).")
    row("pair", f"{'whole':>9}{'patched':>9}{'ratio':>8}{'bytes':>8}{'unshaped':>10}   target")
    for p in pairs:
        whole, patched = shaped[p]
        ratio = ratio_median(patched, whole, "wall")
        # What the link alone costs the patched update: its bytes at the measured rate.
        alone = wires[p][1] * 8 / (down * 1e6)
        local = bench.med(unshaped[p][1], "wall")
        mark = verdict(ratio, WALL_RATIO)
        row(p.label, f"{bench.med(whole, 'wall'):>9.2f}{bench.med(patched, 'wall'):>9.2f}"
            f"{ratio:>8.3f}{alone:>8.2f}{local:>10.2f}   {mark}")
        if mark != "met":
            misses.append(
                f"{p.label}: shaped wall ratio {mark}: of the patched update's "
                f"{bench.med(patched, 'wall'):.2f} s, its bytes take {alone:.2f} s at the "
                f"link's rate ({alone / bench.med(whole, 'wall'):.3f} of the whole download's "
                f"time) and its own work about {local:.2f} s (its time unshaped), which a "
                f"faster link does not shorten")

    print()
    print(f"Unshaped: wall and CPU (user+sys) in s, peak resident memory in MiB, medians of "
          f"{rounds} rounds. Targets: CPU at most {CPU_RATIO:g} x")
    print("the whole signed download's; memory at most 48 MiB + the installed and the new "
          "package.")
    row("pair", f"{'whole wall':>11}{'patched':>9}{'whole cpu':>11}{'patched':>9}{'ratio':>7}   "
        f"{'target':<8}{'whole rss':>10}{'patched':>9}{'limit':>7}   target")
    for p in pairs:
        whole, patched = unshaped[p]
        ratio = ratio_median(patched, whole, "cpu")
        rss = max(s.rss_kib for s in patched) * KiB
        limit = RSS_ALLOWANCE + p.installed_size + p.size
        cpu_mark, rss_mark = verdict(ratio, CPU_RATIO), verdict(rss / MiB, limit / MiB, " MiB")
        row(p.label, f"{bench.med(whole, 'wall'):>11.3f}{bench.med(patched, 'wall'):>9.3f}"
            f"{bench.med(whole, 'cpu'):>11.3f}{bench.med(patched, 'cpu'):>9.3f}"
            f"{ratio:>7.2f}   {cpu_mark:<8}{bench.med(whole, 'rss_kib') / KiB:>10.1f}"
            f"{rss / MiB:>9.1f}{limit / MiB:>7.0f}   {rss_mark}")
        if cpu_mark != "met":
            misses.append(f"{p.label}: CPU ratio {cpu_mark}")
        if rss_mark != "met":
            misses.append(f"{p.label}: peak RSS {rss_mark}")

    print()
    print("A download cut after 90% of the body, then run again: the bytes the second run moves "
          "(HTTP at the server; the loopback's")
    print("counter adds TLS and TCP/IP). Target, for the cut that closes the connection: at most "
          "10% of the package + 64 KiB. A reset")
    print("also loses what was in flight; there the second run is held to the missing part + "
          "64 KiB.")
    row("pair, cut", f"{'kept':>8}{'HTTP':>12}{'limit':>12}{'loopback':>12}   target")
    for p in pairs:
        for how, (kept, sent, moved) in cuts[p].items():
            missing = p.size - kept
            limit = (p.size // 10 if how == "closed" else missing) + RESUME_ALLOWANCE
            mark = verdict(sent, limit, " bytes")
            row(f"{p.label}, {how}", f"{kept / p.size:>8.2%}{sent:>12}{limit:>12}{moved:>12}   "
                f"{mark}")
            if mark != "met":
                misses.append(f"{p.label}: resumed after a {how} cut {mark}")

    print()
    print(f"Jar patches, on {os.cpu_count()} cores: bytes on the wire of the update (loopback, "
          f"all of it) as a share of the package, against")
    print(f"the pair's target and {JAR_PROTOTYPE_FACTOR:g} x the prototype's patch between the "
          f"expanded forms; shaped, the median patched / whole wall ratio (target "
          f"{JAR_WALL_RATIO:g});")
    print(f"unshaped, the median wall time (target {JAR_WALL:g} s) and the peak resident memory "
          f"(target {JAR_RSS // MiB} MiB) of the update, targets for vnu.jar.")
    row("pair", f"{'wire':>8}{'target':>8}{'proto':>8}{'shaped':>8}{'wall':>7}{'rss MiB':>9}"
        f"   target")
    for p in pairs:
        if not p.jar:
            row(p.label, "   no jar patch: the whole-file patch was taken")
            continue
        moved = wires[p][1]
        share = moved / p.size
        name = p.label.split()[0]
        wire_target = JAR_WIRE_SHARE.get(name)
        proto = JAR_PROTOTYPE_SHARE.get(p.label)
        ratio = ratio_median(shaped[p][1], shaped[p][0], "wall")
        wall = bench.med(unshaped[p][1], "wall")
        rss = max(s.rss_kib for s in unshaped[p][1]) * KiB
        marks = []
        if wire_target is not None:
            marks.append(("wire", verdict(share, wire_target)))
        if proto is not None:
            marks.append(("prototype", verdict(share, proto * JAR_PROTOTYPE_FACTOR)))
        marks.append(("shaped", verdict(ratio, JAR_WALL_RATIO)))
        if name == "vnu":
            marks.append(("wall", verdict(wall, JAR_WALL, " s")))
            marks.append(("rss", verdict(rss / MiB, JAR_RSS / MiB, " MiB")))
        missed = [f"{what} {mark}" for what, mark in marks if mark != "met"]
        row(p.label, f"{share:>8.2%}{f'{wire_target:.2%}' if wire_target else '-':>8}"
            f"{f'{proto * JAR_PROTOTYPE_FACTOR:.2%}' if proto else '-':>8}{ratio:>8.3f}"
            f"{wall:>7.2f}{rss / MiB:>9.1f}   {'; '.join(missed) or 'met'}")
        misses.extend(f"{p.label}: jar patch {m}" for m in missed)

    print()
    if len(pairs) == 1 and pairs[0].size < 8 * MiB:
        print("(A small pair: fixed costs outweigh its transfer, so its targets say little; "
              "they are for the full run.)")
    if misses:
        print("Targets missed:")
        for miss in misses:
            print(f"  {miss}")
    else:
        print("All targets met.")


if __name__ == "__main__":
    main()
