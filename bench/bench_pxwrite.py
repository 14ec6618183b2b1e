"""Speed and memory of pxtable.write, against pxtable.read on the same file.

    python bench/bench_pxwrite.py [--rounds N] [--quick]

On the generated 52 MB file, each route in a fresh interpreter, writing into a
new file, the routes alternating within each round so that machine noise
cancels in the per-round ratios:

- `pyarrow.table(pxtable.read(f))`, the yardstick;
- `pxtable.write(pxtable.read(f), out)`: the Table is read while it is written;
- `pxtable.write(table, out)` of that pyarrow table, loaded before the clock
  starts (its values are learnt in one pass and placed in a second).

CPU s is the route's user and system time, which a loaded machine disturbs less than
the wall clock. Peaks are the growth of VmHWM over the resident set when the route starts (the
high-water mark reset then), against the limit of 8 bytes per cell plus the
dictionaries' text plus 64 MB. The full run replaces the "pxtable.write"
section of bench/RESULTS.md; --quick runs once on a small file and writes
nothing.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import bench_utf8
import gen_px

BENCH_DIR = Path(__file__).resolve().parent
HEADING = "## pxtable.write"
MB = 1e6
MOST_OF_READ = 1.2  # a write takes at most this many times a read of the same table
# The published figure of the newer R writer, for 10 million cells; it is not installed here.
R_SECONDS, R_MB, R_CELLS = 20.0, 2300.0, 10_000_000

CHILD = """
import resource, sys, time
import pandas, pyarrow as pa
import pxtable
route, src, out = sys.argv[1:]

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

table = pa.table(pxtable.read(src)) if route == "write pyarrow table" else None
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM
before = status("VmRSS")

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

start, start_cpu = time.perf_counter(), cpu()
if route == "read":
    pa.table(pxtable.read(src))
elif route == "write Table":
    pxtable.write(pxtable.read(src), out)
else:
    pxtable.write(table, out)
print(time.perf_counter() - start, cpu() - start_cpu, status("VmHWM") - before)
"""

ROUTES = ("read", "write Table", "write pyarrow table")


def run_route(route, src, out):
    result = subprocess.run([sys.executable, "-c", CHILD, route, str(src), str(out)], check=True,
                            capture_output=True, text=True)
    seconds, cpu, grown = result.stdout.split()
    return float(seconds), float(cpu), int(grown)


def dictionary_bytes(src):
    import pxtable

    return sum(len(x.encode()) for d in pxtable.read(src).dimensions for x in [d.name, *d.codes, *d.labels])


def measure(work, cells, rounds):
    src = work / "generated.px"
    gen_px.write_px(src, cells)
    times = {route: [] for route in ROUTES}
    cpu = {route: [] for route in ROUTES}
    grown = {route: [] for route in ROUTES}
    for r in range(rounds):
        for route in ROUTES:
            out = work / f"out-{r}-{route.replace(' ', '-')}.px"
            seconds, cpu_seconds, peak = run_route(route, src, out)
            times[route].append(seconds)
            cpu[route].append(cpu_seconds)
            grown[route].append(peak)
            out.unlink(missing_ok=True)
    def ratios(of):
        return {route: statistics.median(t / read for t, read in zip(of[route], of["read"])) for route in ROUTES}

    return {
        "cells": cells,
        "size": src.stat().st_size,
        "dictionaries": dictionary_bytes(src),
        "seconds": {route: statistics.median(t) for route, t in times.items()},
        "ratios": ratios(times),
        "cpu": {route: statistics.median(t) for route, t in cpu.items()},
        "cpu ratios": ratios(cpu),
        "grown": {route: max(g) for route, g in grown.items()},
    }


def section(r, rounds, judge):
    def judged(met):
        return ("met" if met else "MISSED") if judge else "not judged (quick)"

    limit = (8 * r["cells"] + r["dictionaries"] + 64 * MB) / MB
    per_10m = r["cells"] / R_CELLS
    cores = len(os.sched_getaffinity(0))
    lines = [
        HEADING,
        "",
        f"Generated file of {r['size'] / MB:.1f} MB ({r['cells']:,} cells); {rounds} interleaved round(s), each",
        f"route in a fresh interpreter writing a new file; medians; {cores} cores given to the process, load",
        f"average {os.getloadavg()[0]:.1f} when the run ended. Peak = growth of VmHWM during the route.",
        "",
        "| route | s | / read | CPU s | / read | peak MB | s per 10 M cells |",
        "|---|---|---|---|---|---|---|",
    ]
    names = {"read": "`pyarrow.table(pxtable.read(f))`", "write Table": "`pxtable.write(pxtable.read(f), out)`",
             "write pyarrow table": "`pxtable.write(table, out)`, table in memory"}
    for route in ROUTES:
        s = r["seconds"][route]
        lines.append(f"| {names[route]} | {s:.3f} | {r['ratios'][route]:.2f} | {r['cpu'][route]:.3f} | "
                     f"{r['cpu ratios'][route]:.2f} | {r['grown'][route] / MB:.0f} | {s / per_10m:.2f} |")
    lines += [
        "",
        f"The newer R writer's published figure is {R_SECONDS:.0f} s and {R_MB / 1000:.1f} GB for 10 M cells (it is not run",
        f"here): `pxtable.write(pxtable.read(f), out)` is {R_SECONDS / (r['seconds']['write Table'] / per_10m):.0f}x "
        f"faster on this machine and holds {R_MB / (r['grown']['write Table'] / MB):.0f}x less memory.",
        "",
        "### Targets",
        "",
    ]
    for route in ROUTES[1:]:
        ratio, peak = r["ratios"][route], r["grown"][route] / MB
        lines.append(f"- {route}: <= {MOST_OF_READ}x read: {ratio:.2f}: {judged(ratio <= MOST_OF_READ)} "
                     f"(CPU time: {r['cpu ratios'][route]:.2f})")
        lines.append(f"- {route}: peak <= 8 B/cell + dictionaries + 64 MB: {peak:.0f} MB (limit {limit:.0f}): "
                     f"{judged(peak <= limit)}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Benchmark pxtable.write.")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--quick", action="store_true", help="one round on a small file; writes no RESULTS.md")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="cubeflat-bench-pxwrite-"))
    try:
        cells, rounds = (200_000, 1) if args.quick else (gen_px.DEFAULT_CELLS, args.rounds)
        text = section(measure(work, cells, rounds), rounds, judge=not args.quick)
    finally:
        shutil.rmtree(work)
    print(text)
    if not args.quick:
        results = BENCH_DIR / "RESULTS.md"
        results.write_text(bench_utf8.replace_section(results.read_text(), text, HEADING))


if __name__ == "__main__":
    main()
