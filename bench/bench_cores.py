"""pxtable on one core, two and all of them, against polars' CSV reader on the same cores.

    python bench/bench_cores.py [--rounds N] [--quick]

Generates the benchmark file (bench/gen_px.py) and writes its data section as a CSV that polars
reads as Float64 columns, one per value of a data line, its marks as nulls. Each figure is the
median over the rounds of a fresh interpreter run on the first N cores this process may use
(sched_setaffinity), the routes interleaved, imports left out: `pa.table(pxtable.read(f))` and
`polars.read_csv` of that data section, and their ratio; `polars.DataFrame(pxtable.read(f))` and
`polars.read_csv` of the CSV of `cubeflat f` as the README reads it, and their ratio; for 1, 2
and every core. Then what two CPU-bound processes give on two of them. The machine may be
shared: the load average is printed with the figures.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import gen_px

CHILD = r"""
import os, sys, time
cores, route, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
import pandas  # pyarrow imports it at its first table
import pyarrow as pa, polars as pl, pxtable
start = time.perf_counter()
if route == "pa.table":
    pa.table(pxtable.read(path))
elif route == "pl.DataFrame":
    pl.DataFrame(pxtable.read(path))
elif route == "section":
    pl.read_csv(path, has_header=False, separator=" ", null_values=[".", "..", "..."], schema=SCHEMA)
else:  # the route's CSV, as the README reads it
    pl.read_csv(path, infer_schema=False).with_columns(pl.col("value").cast(pl.Float64, strict=False))
print(time.perf_counter() - start)
"""

CPU_BOUND = "n = 0\nfor i in range(20_000_000): n += i"


def data_section(px, out, columns):
    """The data lines of `px` as a CSV of `columns` space-separated fields each."""
    text = px.read_bytes()
    data = text[text.index(b"DATA=") + 5:].replace(b";", b"")
    lines = [line.strip() for line in data.splitlines() if line.strip()]
    assert all(len(line.split()) == columns for line in lines[:100])
    out.write_bytes(b"\n".join(lines) + b"\n")


def timed(cores, routes, columns, rounds):
    """The median seconds of each (route, path) of `routes` on `cores` cores, the routes
    interleaved round by round."""
    schema = "{" + ", ".join(f"'c{i}': pl.Float64" for i in range(columns)) + "}"
    child = CHILD.replace("SCHEMA", schema)
    runs = {route: [] for route, _ in routes}
    for _ in range(rounds):
        for route, path in routes:
            out = subprocess.run([sys.executable, "-c", child, str(cores), route, str(path)], check=True,
                                 capture_output=True, text=True).stdout
            runs[route].append(float(out))
    return [statistics.median(runs[route]) for route, _ in routes]


def two_processes(cores):
    import time

    def run(n):
        start = time.perf_counter()
        procs = [subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c", CPU_BOUND])
                 for _ in range(n)]
        for p in procs:
            p.wait()
        return time.perf_counter() - start
    return 2 * run(1) / run(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    print(f"cores available: {len(available)} (of {os.cpu_count()}); load average {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="cubeflat-cores-") as tmp:
        px, csv, route_csv = Path(tmp) / "big.px", Path(tmp) / "data.csv", Path(tmp) / "route.csv"
        cells = gen_px.write_px(px, 200_000 if args.quick else gen_px.DEFAULT_CELLS)
        columns = len(gen_px.YEARS) * len(gen_px.INFORMATION)
        data_section(px, csv, columns)
        subprocess.run([Path(sys.executable).with_name("cubeflat"), px, route_csv], check=True)
        print(f"input: {px.stat().st_size / 1e6:.1f} MB, {cells} cells; data section as CSV "
              f"{csv.stat().st_size / 1e6:.1f} MB, {columns} Float64 columns; {args.rounds} rounds, medians")
        print("| cores | pa.table(pxtable.read) s | read_csv(data section) s | ratio | vs 1 core "
              "| pl.DataFrame(pxtable.read) s | read_csv(route CSV) s | ratio |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        one = None
        for cores in sorted({1, min(2, len(available)), len(available)}):
            ours, section, frame, route = timed(cores, [("pa.table", px), ("section", csv), ("pl.DataFrame", px),
                                                        ("route CSV", route_csv)], columns, args.rounds)
            one = one or ours
            print(f"| {cores} | {ours:.3f} | {section:.3f} | {ours / section:.2f} | {one / ours:.2f}x "
                  f"| {frame:.3f} | {route:.3f} | {frame / route:.2f} |")
        if len(available) >= 2:
            print(f"two CPU-bound processes on two cores: {two_processes(available[:2]):.2f}x one after the other")
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
