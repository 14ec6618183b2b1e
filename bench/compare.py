"""This build against another git revision, route by route, side by side in one run.

    python bench/compare.py REV [--rounds N] [--quick]

REV (a commit, a branch) is taken from this repository with git archive, built and installed
into a temporary virtual environment together with the pyarrow, polars and pandas this
interpreter has. Each route then runs in a fresh interpreter of each build in turn (this build, REV, this
build, REV, ...), every conversion into a path that does not exist yet; each child times the
route alone, its start-up and imports left out (the command line route is timed around its
process). The table gives each build's median wall time and the medians of the per-round
ratios of wall and of CPU time (the processor time is steadier on a busy machine), and flags
every route whose wall time is more than 10% above REV's. Routes that a build lacks are skipped.

The route "write" times pxtable.write(table, out) of the pyarrow table, read beforehand, into
a new PX file; it is set against the route "pyarrow", the read of the same table.

The route "polars alone" times what polars itself spends: the same table, read beforehand,
handed to polars.DataFrame as a stream, the first conversion of a fresh interpreter. The polars
route cannot be faster than the pyarrow route plus that.

Beside it: the floors of the path route (reading the PX file and writing its CSV with cat and
cp, and from this interpreter's user space), the Arrow routes against the path route, two
threads reading two files against one thread, and what two CPU-bound processes give at all.
The cores printed are those this process may run on.

--quick runs one round on a small file, to show that the tool works; it judges nothing.
"""

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gen_px

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
SLOWER = 1.10
QUICK_CELLS = 200_000

# Times one route in a fresh interpreter and prints the seconds; prints "missing" when the
# build lacks what the route needs.
CHILD = r"""
import os, resource, subprocess, sys, threading, time
from pathlib import Path
route, src, twin, out = sys.argv[1:]
try:
    import cubeflat
    if route in ("pyarrow", "polars", "polars alone", "1 thread", "2 threads", "write"):
        import pxtable
        import pyarrow as pa
    if route in ("polars", "polars alone"):
        import polars
except ImportError:
    print("missing")
    sys.exit()
if route == "write" and not hasattr(pxtable, "write"):
    print("missing")
    sys.exit()
try:
    import pandas  # pyarrow imports it at its first table, when it is installed
except ImportError:
    pass

class Source:
    def __init__(self, data):
        self.data = data
    def read(self):
        return self.data

class Sink:
    def write(self, b):
        pass

# A table already in memory, handed over as a stream as pxtable.read() hands its batches.
class Stream:
    def __init__(self, table):
        self.table = table
    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)

def drain(path):
    reader = pa.RecordBatchReader.from_stream(pxtable.read(path))
    for _ in reader:
        pass

def both(paths):
    threads = [threading.Thread(target=drain, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

def cpu():
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime

data = Path(src).read_bytes() if route == "stream" else None
built = Stream(pa.table(pxtable.read(src))) if route == "polars alone" else None
table = pa.table(pxtable.read(src)) if route == "write" else None
cli = Path(sys.executable).with_name("cubeflat")
start, start_cpu = time.perf_counter(), cpu()
if route == "CLI path":
    subprocess.run([cli, src, out], check=True)
elif route == "convert path":
    cubeflat.convert(src, out)
elif route == "convert /dev/null":
    cubeflat.convert(src, "/dev/null")
elif route == "stream":
    cubeflat.convert(Source(data), Sink())
elif route == "pyarrow":
    pa.table(pxtable.read(src))
elif route == "polars":
    polars.DataFrame(pxtable.read(src))
elif route == "polars alone":
    polars.DataFrame(built)
elif route == "1 thread":
    drain(src)
    drain(twin)
elif route == "2 threads":
    both([src, twin])
elif route == "write":
    pxtable.write(table, out)
print(time.perf_counter() - start, cpu() - start_cpu)
"""

ROUTES = ["CLI path", "convert path", "convert /dev/null", "stream", "pyarrow", "polars", "polars alone", "1 thread",
          "2 threads", "write"]

# Reads the PX file and writes the CSV, held in memory beforehand, into a new file.
USER_SPACE_FLOOR = r"""
import sys, time
src, csv, out = sys.argv[1:]
with open(csv, "rb") as f:
    data = f.read()
start = time.perf_counter()
with open(src, "rb") as f:
    f.read()
with open(out, "wb") as f:
    f.write(data)
print(time.perf_counter() - start)
"""

CPU_BOUND = "n = 0\nfor i in range(20_000_000): n += i"


def build(rev, work):
    """Installs REV into a new virtual environment under `work`; returns its interpreter."""
    source, venv = work / "source", work / "venv"
    source.mkdir()
    archive = subprocess.run(["git", "-C", str(REPO), "archive", rev], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    consumers = [f"{name}=={version(name)}" for name in ("pyarrow", "polars", "pandas") if version(name)]
    pip = [str(python), "-m", "pip", "install", "-q"]
    subprocess.run(pip + ["cmake", "ninja", "scikit-build-core", "pybind11>=3.0.1,<4"] + consumers, check=True)
    subprocess.run(pip + ["--no-build-isolation", str(source)], check=True)
    return python


def version(module):
    if importlib.util.find_spec(module) is None:
        return None
    return importlib.import_module(module).__version__


def run_child(python, code, *args):
    """The figures the child prints, None when it prints "missing"."""
    out = subprocess.run([str(python), "-c", code, *map(str, args)], check=True, capture_output=True, text=True)
    text = out.stdout.strip()
    return None if text == "missing" else [float(figure) for figure in text.split()]


def timed_route(python, route, src, twin, work):
    """Wall and CPU seconds of one route in a fresh interpreter of `python`, writing into a new
    file; None when the build lacks the route."""
    out = work / "new.csv"
    try:
        return run_child(python, CHILD, route, src, twin, out)
    finally:
        out.unlink(missing_ok=True)


def floors(src, csv, work, rounds):
    """Median seconds of the cat + cp floor and of the user-space floor."""
    shell, user = [], []
    out = work / "floor.csv"
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(["cat", str(src)], stdout=subprocess.DEVNULL, check=True)
        subprocess.run(["cp", str(csv), str(out)], check=True)
        shell.append(time.perf_counter() - start)
        out.unlink()
        user.append(run_child(sys.executable, USER_SPACE_FLOOR, src, csv, out)[0])
        out.unlink()
    return statistics.median(shell), statistics.median(user)


def two_processes_speedup(rounds):
    """How much faster two CPU-bound processes finish together than one after the other."""
    ratios = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(2):
            subprocess.run([sys.executable, "-c", CPU_BOUND], check=True)
        in_turn = time.perf_counter() - start
        start = time.perf_counter()
        children = [subprocess.Popen([sys.executable, "-c", CPU_BOUND]) for _ in range(2)]
        for child in children:
            child.wait()
        ratios.append(in_turn / (time.perf_counter() - start))
    return statistics.median(ratios)


def measure(builds, src, twin, work, rounds):
    """{route: {build: [wall seconds per round]}} and the same of CPU seconds, the builds
    interleaved within each round."""
    wall = {route: {name: [] for name in builds} for route in ROUTES}
    cpu = {route: {name: [] for name in builds} for route in ROUTES}
    for r in range(rounds):
        print(f"round {r + 1} of {rounds} ...", file=sys.stderr)
        for route in ROUTES:
            for name, python in builds.items():
                figures = timed_route(python, route, src, twin, work)
                wall[route][name].append(figures and figures[0])
                cpu[route][name].append(figures and figures[1])
    return wall, cpu


def median_ratio(a, b):
    pairs = [x / y for x, y in zip(a, b) if x is not None and y is not None]
    return statistics.median(pairs) if pairs else None


def table(wall, cpu, this, other, judge):
    lines = [f"| route | {this} s | {other} s | {this}/{other} | CPU {this}/{other} |", "|---|---:|---:|---:|---:|"]
    slower = []
    seconds = lambda t: "-" if None in t else f"{statistics.median(t):.3f}"  # noqa: E731
    shown = lambda r: "-" if r is None else f"{r:.3f}"  # noqa: E731
    for route, by_build in wall.items():
        a, b = by_build[this], by_build[other]
        ratio = median_ratio(a, b)
        flag = ""
        if judge and ratio is not None and ratio > SLOWER:
            flag = " SLOWER"
            slower.append(route)
        cpu_ratio = median_ratio(cpu[route][this], cpu[route][other])
        lines.append(f"| {route} | {seconds(a)} | {seconds(b)} | {shown(ratio)}{flag} | {shown(cpu_ratio)} |")
    return "\n".join(lines), slower


def against(times, build, route, base):
    ratio = median_ratio(times[route][build], times[base][build])
    return "-" if ratio is None else f"{ratio:.2f}x"


def main():
    parser = argparse.ArgumentParser(description="Time this build against another git revision.")
    parser.add_argument("rev", help="git revision to compare with")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--quick", action="store_true", help="one round on a small file; judges nothing")
    args = parser.parse_args()
    rounds = 1 if args.quick else args.rounds
    print(f"cores available: {len(os.sched_getaffinity(0))} (of {os.cpu_count()})")
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="cubeflat-compare-") as tmp:
        work = Path(tmp)
        print(f"building {args.rev} ...", file=sys.stderr)
        (work / "rev").mkdir()
        this, other = "this build", args.rev
        builds = {this: Path(sys.executable), other: build(args.rev, work / "rev")}
        src, twin, csv = work / "input.px", work / "twin.px", work / "out.csv"
        cells = gen_px.write_px(src, QUICK_CELLS if args.quick else gen_px.DEFAULT_CELLS)
        twin.write_bytes(src.read_bytes())
        subprocess.run([Path(sys.executable).with_name("cubeflat"), src, csv], check=True)
        print(f"input: {src.stat().st_size / 1e6:.1f} MB, {cells} cells; CSV {csv.stat().st_size / 1e6:.1f} MB; "
              f"{rounds} rounds, medians")
        times, cpu = measure(builds, src, twin, work, rounds)
        text, slower = table(times, cpu, this, other, judge=not args.quick)
        print(text)
        shell, user = floors(src, csv, work, rounds)
        path = statistics.median(times["convert path"][this])
        print(f"floor cat + cp: {shell:.3f} s (path route {path / shell:.2f}x); "
              f"floor from user space: {user:.3f} s (path route {path / user:.2f}x)")
        for build_name in builds:
            print(f"{build_name}: pyarrow {against(times, build_name, 'pyarrow', 'convert path')}, "
                  f"polars {against(times, build_name, 'polars', 'convert path')} the path route "
                  f"(polars alone {against(times, build_name, 'polars alone', 'convert path')}); "
                  f"two threads {against(times, build_name, '1 thread', '2 threads')} one thread; "
                  f"write {against(times, build_name, 'write', 'pyarrow')} pyarrow")
        print(f"two CPU-bound processes: {two_processes_speedup(rounds):.2f}x one after the other")
    if slower:
        print(f"more than {round((SLOWER - 1) * 100)}% slower than {args.rev}: {', '.join(slower)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
