"""Measure `cubeflat --json-stat` against the CSV path route of the same build.

    python bench/bench_jsonstat.py [--cli PATH] [--runs N] [--annotated] [FILE.px]

Without FILE, generates the 52 MB benchmark file (bench/gen_px.py). Each run starts a fresh
process of each route in turn, each writing a file that does not exist yet; prints the median
wall time, the ratio (at most 1.5 is the aim) and the peak memory of each (at most 64 MiB for
--json-stat), with the cores the machine gave. The peak is what wait4 reports, which counts the
pages of the forking interpreter (about 14 MiB) too: an upper bound.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run(command):
    """Wall seconds and peak resident memory (MiB) of one fresh process."""
    start = time.perf_counter()
    process = subprocess.Popen(command)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {command}")
    return elapsed, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--cli", default=shutil.which("cubeflat") or str(Path(sys.executable).with_name("cubeflat")))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--annotated", action="store_true", help="generate the file with units, cell notes and '-'")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_jsonstat_") as tmp:
        source = args.file
        if not source:
            source = str(Path(tmp) / "big.px")
            extra = ["--annotated"] if args.annotated else []
            subprocess.run([sys.executable, str(HERE / "gen_px.py"), source, *extra], check=True,
                           stdout=subprocess.DEVNULL)
        routes = {"csv": [args.cli, source], "json-stat": [args.cli, "--json-stat", source]}
        times = {name: [] for name in routes}
        peaks = {name: 0.0 for name in routes}
        for i in range(args.runs):
            for name, command in routes.items():
                out = Path(tmp) / f"{name}-{i}.out"
                elapsed, peak = run(command + [str(out)])
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
                out.unlink()
        print(f"cores: nproc {os.cpu_count()}, affinity {len(os.sched_getaffinity(0))}; "
              f"{Path(source).stat().st_size / 1e6:.1f} MB, {args.runs} runs")
        for name in routes:
            print(f"{name:10} median {statistics.median(times[name]):.3f} s  peak {peaks[name]:.1f} MiB")
        ratio = statistics.median(times["json-stat"]) / statistics.median(times["csv"])
        print(f"json-stat / csv: {ratio:.2f}")


if __name__ == "__main__":
    main()
