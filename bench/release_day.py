"""Release day behind a cache (bench/run.sh --release-day).

An origin (the documented nginx site), a cache in front of it on 443 (the documented nginx
proxy_cache, and Varnish behind hitch), and a fleet of installations, each an updater directory
of its own holding the previous release with its signature, all inside the private namespace of
the process tests. The build with the bench's key runs `-u` in every installation, in parallel
batches of a bounded size:

1. a quiet day: every installation checks, nothing is published;
2. release day: the fleet's runs start over a few seconds (--spread), and the new release is
   published meanwhile in the order that docs/serving-updates.md gives (patches, signature,
   the cache's revalidation time, package);
3. the next runs: every installation runs once more, up to three times, until each holds the
   new release (a run that came while its cache was fetching the new package was told "all up
   to date" from the copy the cache held, and takes it the next time).

That once with the package and its signature only, and once with a patch from the previous
release published too. For each round: the bytes the origin sent and the bytes the cache sent
(heads and bodies), how many times the origin sent each file of the new release whole, how the
runs ended (up to date, patched, whole, refused, and why), and at the end how many installations
hold the new release with a signature that minisign -V accepts.

Targets: the origin sends each file of the release once per cache; no installation ends with a
pair that minisign refuses; with patches, the cache's bodies per installation are at most the
patch, its signature and the package's signature.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import sandbox  # noqa: E402

sandbox.enter_namespace()

import argparse  # noqa: E402
import calendar  # noqa: E402
import collections  # noqa: E402
import concurrent.futures  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from sandbox import CachedOrigin  # noqa: E402

SIGNED_BIN = os.environ.get("KEELPOST_SIGNED_BIN")
SIGNING_KEY = os.environ.get("KEELPOST_SIGNING_KEY")
PUBLISH = os.path.join(HERE, "..", "scripts", "publish.sh")
NAME = "quorlan-2.4-latest.jar"
PACKAGE_TIME = calendar.timegm((2024, 1, 1, 12, 0, 0))
MiB = 1024 * 1024
RUN_TIMEOUT = 300  # seconds for one run of keelpost; a run that takes longer is a failure
# Rounds of every installation after the release day, until each holds the new release: a run
# told "all up to date" while its cache was fetching the new package takes it the next time.
NEXT_RUNS = 3


def releases(size, scratch):
    """The previous release and the new one: most of it, a part changed and some added."""
    rng = random.Random(34)
    old = rng.randbytes(size)
    cut = size // 3
    new = old[:cut] + rng.randbytes(size // 50) + old[cut + size // 100:] + rng.randbytes(4096)
    paths = {}
    for label, content in (("old", old), ("new", new)):
        paths[label] = os.path.join(scratch, label + ".jar")
        with open(paths[label], "wb") as f:
            f.write(content)
    return paths


def publish_tree(scratch, label, source, earlier=()):
    out = os.path.join(scratch, "upload-" + label)
    result = subprocess.run(["bash", PUBLISH, "-s", SIGNING_KEY, "-o", out, "-n", NAME, "-l", "3",
                             source, *earlier], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise RuntimeError(f"scripts/publish.sh failed:\n{result.stderr}")
    return out


def put(src, dst):
    """A file put in place as the document says: under another name, then renamed."""
    shutil.copyfile(src, dst + ".part")
    os.replace(dst + ".part", dst)


def publish(docroot, upload, servers):
    """The documented order: .patches/, the signature, the cache's revalidation time, the
    package."""
    patches = os.path.join(upload, NAME + ".patches")
    if os.path.isdir(patches):
        staged = os.path.join(docroot, ".patches.part")
        shutil.copytree(patches, staged)
        os.replace(staged, os.path.join(docroot, NAME + ".patches"))
    put(os.path.join(upload, NAME + ".minisig"), os.path.join(docroot, NAME + ".minisig"))
    servers.revalidated()
    put(os.path.join(upload, NAME), os.path.join(docroot, NAME))


def fleet(top, count, upload):
    """`count` installations holding the release in `upload` with its signature, dated before
    it was published."""
    updaters = []
    package = os.path.join(upload, NAME)
    for n in range(count):
        updater = os.path.join(top, f"site-{n:04d}", "updater")
        os.makedirs(os.path.join(updater, "last"))
        with open(os.path.join(updater, "version.txt"), "wb") as f:
            f.write(b"2.4")
        shutil.copyfile(package, os.path.join(updater, "last", "quorlan.jar"))
        os.utime(os.path.join(updater, "last", "quorlan.jar"), (PACKAGE_TIME, PACKAGE_TIME))
        shutil.copyfile(package + ".minisig", os.path.join(updater, "last", "quorlan.jar.minisig"))
        updaters.append(updater)
    return updaters


# How a run ended, from its exit status and its lines.
def outcome(result):
    if result is None:
        return "did not end in time"
    if result.returncode == 101:
        lines = result.stderr.decode(errors="replace").strip().splitlines()
        why = lines[-1] if lines else "no line"
        why = re.sub(r"'[^']*'", "'…'", why)
        why = re.sub(r"\b[0-9A-F]{16}\b", "<key>", why)
        return "refused: " + why
    if result.returncode != 0:
        return f"exit status {result.returncode}"
    out = result.stdout
    if out.endswith(b"all up to date\n"):
        return "up to date"
    for marker, label in ((b"came as a patch", "patched"), (b"came as a download resumed",
                                                             "resumed"), (b"came whole", "whole")):
        if marker in out:
            return label
    return "other: " + out.decode(errors="replace").strip().splitlines()[-1]


def run_fleet(updaters, parallel, during=None, spread=0.0):
    """Runs every installation once, at most `parallel` at a time, the n-th not before
    n * spread / len(updaters) seconds; `during` is called on a thread of its own once a third
    of them have started. Returns the outcomes."""
    started = threading.Semaphore(0)
    begin = time.monotonic()
    slots = {u: begin + n * spread / len(updaters) for n, u in enumerate(updaters)}

    def one(updater):
        time.sleep(max(0.0, slots[updater] - time.monotonic()))
        started.release()
        try:
            return outcome(subprocess.run([SIGNED_BIN, "-u"], cwd=updater, capture_output=True,
                                          env=sandbox.clean_env(), timeout=RUN_TIMEOUT))
        except subprocess.TimeoutExpired:
            return outcome(None)

    side = None
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        futures = [pool.submit(one, u) for u in updaters]
        if during is not None:
            for _ in range(max(1, len(updaters) // 3)):
                started.acquire()
            side = threading.Thread(target=during)
            side.start()
        results = [f.result() for f in futures]
    if side is not None:
        side.join(RUN_TIMEOUT)
    return collections.Counter(results)


class Meter:
    """Bytes sent by the origin and by the cache since the last reading, and the origin's whole
    answers per path."""

    def __init__(self, servers):
        self.servers = servers
        self.origin_seen = 0
        self.cache_seen = 0
        self.cache_bodies_seen = 0

    def cache_totals(self):
        cache = self.servers.cache
        if self.servers.kind == "varnish":
            return cache.served(), cache.served(bodies_only=True)
        log = cache.access_log()
        return sum(int(e["sent"] or 0) for e in log), sum(int(e["bytes"] or 0) for e in log)

    def reading(self):
        log = self.servers.origin.access_log()
        fresh, self.origin_seen = log[self.origin_seen:], len(log)
        origin = sum(int(e["sent"] or 0) for e in fresh)
        whole = collections.Counter(e["request"].split(" ")[1] for e in fresh
                                    if e["status"] == "200" and e["request"].startswith("GET "))
        cache, bodies = self.cache_totals()
        cache_bytes, self.cache_seen = cache - self.cache_seen, cache
        body_bytes, self.cache_bodies_seen = bodies - self.cache_bodies_seen, bodies
        return origin, cache_bytes, body_bytes, whole


def verified(updater, public_key, upload):
    last = os.path.join(updater, "last")
    with open(os.path.join(last, "quorlan.jar"), "rb") as a, \
            open(os.path.join(upload, NAME), "rb") as b:
        if a.read() != b.read():
            return False
    check = subprocess.run(["minisign", "-V", "-q", "-P", public_key, "-m",
                            os.path.join(last, "quorlan.jar"), "-x",
                            os.path.join(last, "quorlan.jar.minisig")],
                           stdin=subprocess.DEVNULL, capture_output=True)
    return check.returncode == 0


def scenario(kind, with_patches, args, scratch, uploads, public_key, report):
    top = tempfile.mkdtemp(prefix=f"{kind}-", dir=scratch)
    docroot = os.path.join(top, "www")
    os.makedirs(docroot)
    old = uploads["old"]
    put(os.path.join(old, NAME + ".minisig"), os.path.join(docroot, NAME + ".minisig"))
    put(os.path.join(old, NAME), os.path.join(docroot, NAME))
    os.utime(os.path.join(docroot, NAME), (PACKAGE_TIME - 86400, PACKAGE_TIME - 86400))
    updaters = fleet(top, args.installations, old)
    new = uploads["new-patched" if with_patches else "new"]
    sizes = {path: os.path.getsize(os.path.join(new, path.lstrip("/")))
             for path in ("/" + NAME, "/" + NAME + ".minisig")}
    for root, _, names in os.walk(os.path.join(new, NAME + ".patches")):
        for name in names:
            sizes["/" + os.path.relpath(os.path.join(root, name), new)] = \
                os.path.getsize(os.path.join(root, name))
    title = f"{kind} cache, {args.installations} installations, " + \
        ("patch published" if with_patches else "no patch")
    print(f"\n== {title}", flush=True)
    with CachedOrigin(kind, docroot) as servers:
        meter = Meter(servers)
        rows = []
        rounds = [("quiet day", None), ("release day", lambda: publish(docroot, new, servers))]
        rounds += [(f"next run {n}", None) for n in range(1, NEXT_RUNS + 1)]
        for label, during in rounds:
            if label.startswith("next run"):
                if all(verified(u, public_key, new) for u in updaters):
                    break
                servers.revalidated()
            began = time.monotonic()
            ends = run_fleet(updaters, args.parallel, during,
                             args.spread if label == "release day" else 0.0)
            wall = time.monotonic() - began
            time.sleep(0.2)  # the last log lines of answers that a cache finished after a client
            origin, cache, bodies, whole = meter.reading()
            rows.append((label, origin, cache, bodies, whole, ends, wall))
    ok = sum(verified(u, public_key, new) for u in updaters)
    shutil.rmtree(top, ignore_errors=True)

    failures = []
    for label, origin, cache, bodies, whole, ends, wall in rows:
        print(f"{label:12} origin sent {origin / MiB:9.2f} MiB, cache sent {cache / MiB:9.2f} MiB "
              f"({bodies / args.installations / 1024:8.1f} KiB of bodies per installation), "
              f"{wall:6.1f} s")
        for path, size in sorted(sizes.items()):
            if whole.get(path):
                print(f"{'':12}   the origin sent {path} ({size} bytes) whole {whole[path]} times")
        for end, n in sorted(ends.items(), key=lambda kv: -kv[1]):
            print(f"{'':12}   {n:5d} runs: {end}")
    print(f"{'':12} {ok} of {args.installations} installations hold the new release with a "
          f"signature that minisign -V accepts")

    # The targets.
    for path in sizes:
        sent = sum(row[4].get(path, 0) for row in rows[1:])
        if sent > 1:
            failures.append(f"{title}: the origin sent {path} whole {sent} times")
    if ok != args.installations:
        failures.append(f"{title}: {args.installations - ok} installations without the new "
                        "release and its signature")
    if with_patches:
        patch = max(s for p, s in sizes.items() if p.endswith(".zst"))
        allowed = patch + sizes["/" + NAME + ".minisig"] + \
            max(s for p, s in sizes.items() if p.endswith(".zst.minisig"))
        per = sum(row[3] for row in rows[1:]) / args.installations
        print(f"{'':12} the cache's bodies per installation over the release: {per:.0f} bytes, "
              f"the patch and both signatures {allowed} bytes")
        if per > allowed:
            failures.append(f"{title}: the cache sent {per:.0f} bytes of bodies per installation, "
                            f"more than the patch and the signatures ({allowed})")
    report.extend(failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--installations", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=12,
                        help="runs at a time (bounded; the machine is shared)")
    parser.add_argument("--size", type=float, default=4, help="the package's size in MiB")
    parser.add_argument("--spread", type=float, default=8,
                        help="seconds over which the release day's runs start, so that many "
                             "run while the release is published")
    parser.add_argument("--cache", choices=CachedOrigin.KINDS, action="append")
    parser.add_argument("--smoke", action="store_true",
                        help="20 installations, a 1 MiB package: proves the bench works")
    args = parser.parse_args()
    if args.smoke:
        args.installations, args.size = 20, 1
    if not SIGNED_BIN or not SIGNING_KEY:
        sys.exit("run through bench/run.sh --release-day, which builds keelpost with a key")
    if not 1 <= args.parallel <= 32 or not 1 <= args.installations <= 2000 or \
            not 0 <= args.spread <= 600:
        sys.exit("--parallel is 1 to 32, --installations 1 to 2000, --spread 0 to 600")
    with open(os.path.splitext(SIGNING_KEY)[0] + ".pub", encoding="ascii") as f:
        public_key = f.read().splitlines()[1]

    scratch = tempfile.mkdtemp(prefix="keelpost-release-day-")
    try:
        paths = releases(int(args.size * MiB), scratch)
        uploads = {"old": publish_tree(scratch, "old", paths["old"]),
                   "new": publish_tree(scratch, "new", paths["new"]),
                   "new-patched": publish_tree(scratch, "new-patched", paths["new"],
                                               [paths["old"]])}
        report = []
        for kind in args.cache or CachedOrigin.KINDS:
            for with_patches in (False, True):
                scenario(kind, with_patches, args, scratch, uploads, public_key, report)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print()
    for line in report:
        print("TARGET MISSED: " + line)
    if not report:
        print("every target met")
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main())
