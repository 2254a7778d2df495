"""keelpost -u against Debian's curl on a local HTTPS update server (see bench/run.sh).

Each measured command runs under `/usr/bin/time -v`. Wall time is taken around the command
with a monotonic clock; user+sys CPU comes from wait4() on the time process (microsecond
resolution; it includes /usr/bin/time's own few hundred microseconds, the same on both sides);
peak resident memory is time's "Maximum resident set size" of the command itself.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import sandbox  # noqa: E402

sandbox.enter_namespace()

import argparse  # noqa: E402
import fcntl  # noqa: E402
import pty  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import termios  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

MiB = 1024 * 1024
BIN = sandbox.KEELPOST_BIN
# A build with a trusted key, and the secret key that signs the packages for it (bench/run.sh
# makes both); without them, no signed runs.
SIGNED_BIN = os.environ.get("KEELPOST_SIGNED_BIN")
SIGNING_KEY = os.environ.get("KEELPOST_SIGNING_KEY")
CURL = ["curl", "--http1.1", "--tlsv1.2", "--tls-max", "1.2", "--no-alpn", "-s"]
PACKAGE_TIME = 1704110400  # 2024-01-01 12:00:00 UTC: older than any local copy made here


class Sample:
    def __init__(self, wall, cpu, rss_kib):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib

    def __add__(self, other):
        return Sample(self.wall + other.wall, self.cpu + other.cpu,
                      max(self.rss_kib, other.rss_kib))


class Pty:
    """A pseudo-terminal for standard error, drained so the program never blocks on it."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.bytes = 0
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.bytes += len(data)

    def close(self):
        os.close(self.slave)
        self.thread.join(5)
        os.close(self.master)


def measure(args, cwd, stderr, scratch, stdout=subprocess.DEVNULL):
    """Runs args under /usr/bin/time -v; returns a Sample, or raises on a failed run."""
    report = os.path.join(scratch, "time.txt")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, "--"] + args, cwd=cwd,
                            env=sandbox.clean_env(), stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    rss = None
    with open(report, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for line in text.splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.rsplit(":", 1)[1])
    if proc.returncode != 0 or rss is None:
        raise RuntimeError(f"{' '.join(args)} failed ({proc.returncode}):\n{text}")
    return Sample(wall, usage.ru_utime + usage.ru_stime, rss)


class Bench:
    def __init__(self, root, name, size, stderr):
        self.name = name
        self.size = size
        self.url = f"{sandbox.ORIGIN}/quorlan-{name}-latest.jar"
        self.stderr = stderr
        self.scratch = tempfile.mkdtemp(prefix=f"run-{name}-", dir=root)
        self.updater = os.path.join(self.scratch, "app", "updater")
        os.makedirs(os.path.join(self.updater, "last"))
        with open(os.path.join(self.updater, "version.txt"), "w") as f:
            f.write(name)
        self.curl_out = os.path.join(self.scratch, "curl.jar")

    def clean(self):
        for path in (os.path.join(self.updater, "last", "quorlan.jar"),
                     os.path.join(self.updater, "last", "quorlan.jar.minisig"),
                     os.path.join(self.updater, "quorlan.jar.new"), self.curl_out):
            if os.path.exists(path):
                os.unlink(path)

    def check(self, path):
        if os.path.getsize(path) != self.size:
            raise RuntimeError(f"{path} holds {os.path.getsize(path)} bytes, not {self.size}")

    def keelpost(self):
        self.clean()
        sample = measure([BIN, "-u"], self.updater, self.stderr, self.scratch)
        self.check(os.path.join(self.updater, "last", "quorlan.jar"))
        return sample

    def keelpost_signed(self):
        self.clean()
        sample = measure([SIGNED_BIN, "-u"], self.updater, self.stderr, self.scratch)
        self.check(os.path.join(self.updater, "last", "quorlan.jar"))
        if not os.path.exists(os.path.join(self.updater, "last", "quorlan.jar.minisig")):
            raise RuntimeError("the signed build kept no signature")
        return sample

    def b2sum(self, served):
        """coreutils' BLAKE2b-512 of the served file (in the page cache): what the hash alone
        costs, against which the signed build's check is measured."""
        return measure(["b2sum", served], self.scratch, self.stderr, self.scratch)

    def curl(self):
        self.clean()
        sample = measure(CURL + ["-o", self.curl_out, self.url], self.scratch, self.stderr,
                         self.scratch)
        self.check(self.curl_out)
        return sample

    def curl_sync(self):
        self.clean()
        sample = measure(CURL + ["-o", self.curl_out, self.url], self.scratch, self.stderr,
                         self.scratch)
        sample += measure(["sync", self.curl_out], self.scratch, self.stderr, self.scratch)
        self.check(self.curl_out)
        return sample

    def up_to_date_setup(self):
        """A local copy newer than the server's package: both clients are answered 304."""
        self.clean()
        local = os.path.join(self.updater, "last", "quorlan.jar")
        with open(local, "wb") as f:
            f.write(b"local copy")
        shutil.copyfile(local, self.curl_out)
        shutil.copystat(local, self.curl_out)

    def keelpost_check(self):
        return measure([BIN, "-u"], self.updater, self.stderr, self.scratch)

    def curl_check(self):
        return measure(CURL + ["-I", "-z", self.curl_out, self.url], self.scratch, self.stderr,
                       self.scratch)

    def done(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


def rounds(count, runners, before=lambda: None):
    """Alternates the runners count times (A B C A B C ...); a list of samples per runner.
    `before` runs ahead of each run (it deletes the outputs of the previous one)."""
    results = [[] for _ in runners]
    for _ in range(count):
        for i, run in enumerate(runners):
            before()
            results[i].append(run())
    return results


def med(samples, field):
    return statistics.median(getattr(s, field) for s in samples)


def pair_ratios(a, b, field):
    return [getattr(x, field) / getattr(y, field) for x, y in zip(a, b)]


def fmt_ratios(values):
    return " ".join(f"{v:.3f}" for v in values)


def make_package(cache, name, size):
    path = os.path.join(cache, f"package-{name}.bin")
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    print(f"generating {size // MiB} MiB of random data into {path}", flush=True)
    partial = path + ".part"
    with open(partial, "wb") as f:
        left = size
        while left:
            piece = os.urandom(min(left, 8 * MiB))
            f.write(piece)
            left -= len(piece)
    os.replace(partial, path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help="one round on a 4 MiB package: proves the bench works")
    parser.add_argument("--rounds", type=int, default=None,
                        help="alternating rounds per comparison (default 5; 1 with --smoke)")
    parser.add_argument("--sizes", default=None,
                        help="package sizes in MiB, comma-separated (default 100,1024)")
    parser.add_argument("--check-rounds", type=int, default=None,
                        help="rounds of the up-to-date check and start-up (default 20)")
    parser.add_argument("--no-pty", action="store_true", help="skip the pseudo-terminal runs")
    opts = parser.parse_args()
    sizes = [int(s) for s in (opts.sizes or ("4" if opts.smoke else "100,1024")).split(",")]
    count = opts.rounds or (1 if opts.smoke else 5)
    check_count = opts.check_rounds or (1 if opts.smoke else 20)

    if not BIN or not os.access(BIN, os.X_OK):
        sys.exit("KEELPOST_BIN must name the built program (run bench/run.sh)")
    cache = os.environ.get("KEELPOST_BENCH_CACHE",
                           os.path.join(os.path.expanduser("~"), ".cache", "keelpost-bench"))
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="work-", dir=cache)
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    names = {}
    served_paths = {}
    for size_mib in sizes:
        name = f"{size_mib}m"
        names[size_mib] = name
        served = os.path.join(docroot, f"quorlan-{name}-latest.jar")
        os.link(make_package(cache, name, size_mib * MiB), served)
        os.utime(served, (PACKAGE_TIME, PACKAGE_TIME))
        served_paths[size_mib] = served
        if SIGNED_BIN:
            subprocess.run(["minisign", "-S", "-s", SIGNING_KEY, "-m", served], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    print(f"keelpost: {BIN}")
    print(f"curl: {subprocess.run(['curl', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}")
    print(f"rounds: {count} per comparison; scratch: {work}", flush=True)

    rows = []  # (label, keelpost samples, curl samples, curl+sync samples)
    # size in MiB: (keelpost samples, samples of the build with a key, b2sum samples), no tty
    signed = {}
    notes = []
    terminal = None
    try:
        with sandbox.Nginx(docroot):
            modes = [("no tty", subprocess.DEVNULL)]
            if not opts.no_pty:
                terminal = Pty()
                modes.append(("pty", terminal.slave))
            for size_mib in sizes:
                # Both modes alternate within one set of rounds, so that the display's cost is a
                # per-pair ratio too, not a difference between two stretches of a busy machine.
                benches = [Bench(work, names[size_mib], size_mib * MiB, stderr)
                           for _, stderr in modes]
                print(f"running {size_mib} MiB ...", flush=True)
                runners = []
                for bench in benches:
                    runners += [bench.keelpost, bench.curl, bench.curl_sync]
                if SIGNED_BIN:
                    served = served_paths[size_mib]
                    runners += [benches[0].keelpost_signed, lambda: benches[0].b2sum(served)]
                results = rounds(count, runners, lambda: [b.clean() for b in benches])
                if SIGNED_BIN:
                    signed[size_mib] = (results[0], results[-2], results[-1])
                for i, (mode, _) in enumerate(modes):
                    kp, cu, cs = results[3 * i:3 * i + 3]
                    rows.append((f"{size_mib} MiB, {mode}", kp, cu, cs))
                for bench in benches:
                    bench.clean()
                    bench.done()
            bench = Bench(work, names[sizes[0]], sizes[0] * MiB, subprocess.DEVNULL)
            bench.up_to_date_setup()
            print("running the up-to-date check ...", flush=True)
            kc, cc = rounds(check_count, [bench.keelpost_check, bench.curl_check])
            rows.append(("up-to-date (304)", kc, cc, None))
            print("running start-up ...", flush=True)
            kv, cv = rounds(check_count, [
                lambda: measure([BIN, "--version"], work, subprocess.DEVNULL, work),
                lambda: measure(["curl", "--version"], work, subprocess.DEVNULL, work)])
            rows.append(("--version", kv, cv, None))
            bench.done()
    finally:
        if terminal is not None:
            terminal.close()
            notes.append(f"bytes drawn on the pseudo-terminal: {terminal.bytes}")
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("Medians (wall and CPU in seconds, peak RSS in MiB); ratios are keelpost / curl.")
    header = (f"{'case':<22} {'client':<14} {'wall':>8} {'cpu':>8} {'rss':>7}   "
              f"{'wall ratio':>10} {'cpu ratio':>9}")
    print(header)
    print("-" * len(header))
    for label, kp, cu, cs in rows:
        print(f"{label:<22} {'keelpost':<14} {med(kp, 'wall'):8.3f} {med(kp, 'cpu'):8.3f} "
              f"{med(kp, 'rss_kib') / 1024:7.2f}")
        others = [("curl", cu)] + ([("curl + sync", cs)] if cs is not None else [])
        for name, samples in others:
            wall_r = statistics.median(pair_ratios(kp, samples, "wall"))
            cpu_r = statistics.median(pair_ratios(kp, samples, "cpu"))
            print(f"{'':<22} {name:<14} {med(samples, 'wall'):8.3f} {med(samples, 'cpu'):8.3f} "
                  f"{med(samples, 'rss_kib') / 1024:7.2f}   {wall_r:10.3f} {cpu_r:9.3f}")
    print()
    print("Per-pair ratios keelpost / curl, in run order:")
    for label, kp, cu, cs in rows:
        print(f"  {label}: wall vs curl {fmt_ratios(pair_ratios(kp, cu, 'wall'))}")
        print(f"  {label}: cpu  vs curl {fmt_ratios(pair_ratios(kp, cu, 'cpu'))}")
        if cs is not None:
            print(f"  {label}: wall vs curl+sync {fmt_ratios(pair_ratios(kp, cs, 'wall'))}")

    print()
    print("Targets (largest package):")
    by_label = {label: (kp, cu, cs) for label, kp, cu, cs in rows}
    big, small = max(sizes), min(sizes)
    kp, cu, cs = by_label[f"{big} MiB, no tty"]

    def verdict(name, value, limit, unit=""):
        ok = value <= limit
        print(f"  {'met ' if ok else 'MISS'} {name}: {value:.3f}{unit} (limit {limit}{unit})")

    verdict("wall / (curl + sync)", statistics.median(pair_ratios(kp, cs, "wall")), 0.95)
    verdict("wall / curl", statistics.median(pair_ratios(kp, cu, "wall")), 1.10)
    verdict("cpu / curl", statistics.median(pair_ratios(kp, cu, "cpu")), 1.10)
    verdict("peak RSS", max(s.rss_kib for s in kp) / 1024, 16, " MiB")
    if small != big:
        spread = abs(med(kp, "rss_kib") - med(by_label[f"{small} MiB, no tty"][0], "rss_kib"))
        verdict(f"RSS {big} MiB - {small} MiB", spread / 1024, 1, " MiB")
    if f"{big} MiB, pty" in by_label:
        kpt, cut, _ = by_label[f"{big} MiB, pty"]
        extra = statistics.median(pair_ratios(kpt, kp, "cpu")) - 1
        verdict("display CPU (keelpost pty / no tty - 1)", extra * 100, 2, " %")
        print(f"       (per pair: {fmt_ratios(pair_ratios(kpt, kp, 'cpu'))})")
        # The same against curl in each mode, which cancels some of the machine's drift.
        relative = (statistics.median(pair_ratios(kpt, cut, "cpu"))
                    / statistics.median(pair_ratios(kp, cu, "cpu")) - 1)
        print(f"       (cpu ratio to curl, pty against no tty: {relative * 100:+.2f} %)")
    if big in signed:
        # The download and the hash run on different threads: the signed build should take
        # little more than the longer of the two, and its check little more CPU than b2sum's.
        unsigned_runs, signed_runs, b2sum_runs = signed[big]
        longer = [s.wall / max(u.wall, b.wall)
                  for s, u, b in zip(signed_runs, unsigned_runs, b2sum_runs)]
        added = [(s.cpu - u.cpu) / b.cpu
                 for s, u, b in zip(signed_runs, unsigned_runs, b2sum_runs)]
        verdict("signed wall / max(unsigned wall, b2sum wall)", statistics.median(longer), 1.10)
        print(f"       (per pair: {fmt_ratios(longer)}; signed / unsigned wall:"
              f" {fmt_ratios(pair_ratios(signed_runs, unsigned_runs, 'wall'))};"
              f" medians: signed {med(signed_runs, 'wall'):.3f} s, unsigned"
              f" {med(unsigned_runs, 'wall'):.3f} s, b2sum {med(b2sum_runs, 'wall'):.3f} s)")
        verdict("CPU the check adds / b2sum CPU", statistics.median(added), 1.15)
        print(f"       (per pair: {fmt_ratios(added)}; medians: added"
              f" {statistics.median(s.cpu - u.cpu for s, u in zip(signed_runs, unsigned_runs)):.3f}"
              f" s, b2sum {med(b2sum_runs, 'cpu'):.3f} s;"
              f" peak RSS signed {max(s.rss_kib for s in signed_runs) / 1024:.2f} MiB)")
    kc, cc, _ = by_label["up-to-date (304)"]
    verdict("up-to-date wall / curl", statistics.median(pair_ratios(kc, cc, "wall")), 1.10)
    verdict("up-to-date cpu / curl", statistics.median(pair_ratios(kc, cc, "cpu")), 1.10)
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
