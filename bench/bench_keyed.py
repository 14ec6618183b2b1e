"""pxtable on a keyed file, on one thread, two and all of them.

    python bench/bench_keyed.py [--rounds N] [--quick]

Generates the benchmark file (bench/gen_px.py) with its stub dimensions keyed and every fifth
row left out (bench/limits.py keyed_file), then times `pa.table(pxtable.read(f, threads=T))` in
a fresh interpreter for T = 1, 2 and every core this process may use, the runs interleaved
round by round, imports left out; the figures are medians. Run it under taskset to choose the
cores. The machine may be shared: the load average is printed with the figures.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import gen_px
import limits

CHILD = r"""
import sys, time
threads, path = int(sys.argv[1]), sys.argv[2]
import pandas  # pyarrow imports it at its first table
import pyarrow as pa, pxtable
start = time.perf_counter()
table = pa.table(pxtable.read(path, threads=threads))
print(time.perf_counter() - start, table.num_rows)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    available = len(os.sched_getaffinity(0))
    print(f"cores available: {available} (of {os.cpu_count()}); load average {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="cubeflat-keyed-") as tmp:
        path, data = limits.keyed_file(Path(tmp), 200_000 if args.quick else gen_px.DEFAULT_CELLS)
        counts = sorted({1, min(2, available), available})
        runs = {threads: [] for threads in counts}
        for _ in range(args.rounds):
            for threads in counts:
                out = subprocess.run([sys.executable, "-c", CHILD, str(threads), str(path)], check=True,
                                     capture_output=True, text=True).stdout.split()
                runs[threads].append(float(out[0]))
                cells = int(out[1])
        print(f"input: {path.stat().st_size / 1e6:.1f} MB, data section {data / 1e6:.1f} MB, {cells} cells; "
              f"{args.rounds} rounds, medians")
        print("| threads | pa.table(pxtable.read) s | vs 1 thread |")
        print("|---:|---:|---:|")
        one = statistics.median(runs[1])
        for threads in counts:
            median = statistics.median(runs[threads])
            print(f"| {threads} | {median:.3f} | {one / median:.2f}x |")
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
