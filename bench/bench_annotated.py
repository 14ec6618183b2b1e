"""What the added columns cost: dates, notes and units against the plain read.

    python bench/bench_annotated.py [--cells N] [--rounds N]

On the generated file with --annotated (TIMEVAL, a content variable with two units, a CELLNOTE
with wildcards, about 1% "-" cells), each round runs, in fresh processes and into new files:

- `pa.table(pxtable.read(f))` and the same with `dates=True, notes=True, units=True`, timed after
  the imports;
- `polars.DataFrame(pxtable.read(f))` and the same with `dates=True, notes=True, units=True`;
- `cubeflat f out.csv` and `cubeflat --dates --notes --units f out.csv`.

It prints the median of the per-round ratios (annotated / plain), which should stay at most
1.10 for pyarrow, 1.15 for polars and 1.25 for the command line. Beside them: the same ratio of what polars alone
spends (the table read beforehand, the first conversion of a fresh interpreter) and of the
command line's CPU time (time spent waiting for the disk left out), and the seconds the added
columns cost polars alone against what the polars limit leaves for them.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gen_px

CLI = Path(sys.executable).with_name("cubeflat")
POLARS = "import sys, polars, pxtable; polars.DataFrame(pxtable.read(sys.argv[1]{}))"
ALL = ", dates=True, notes=True, units=True"
PYARROW = """
import sys, time, pxtable, pyarrow as pa
try:
    import pandas  # pyarrow imports it at its first table, when it is installed
except ImportError:
    pass
start = time.perf_counter()
pa.table(pxtable.read(sys.argv[1]{}))
print(time.perf_counter() - start)
"""
# Prints the seconds polars.DataFrame takes over a table already in memory, handed over as a stream.
POLARS_ALONE = """
import sys, time, polars, pxtable, pyarrow as pa
class Stream:
    def __init__(self, table):
        self.table = table
    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)
built = Stream(pa.table(pxtable.read(sys.argv[1]{})))
start = time.perf_counter()
polars.DataFrame(built)
print(time.perf_counter() - start)
"""


def cpu():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def seconds(args):
    """Wall and CPU seconds of the command."""
    start, start_cpu = time.perf_counter(), cpu()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start, cpu() - start_cpu


def printed_seconds(args):
    return float(subprocess.run(args, check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=gen_px.DEFAULT_CELLS)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}")
    with tempfile.TemporaryDirectory() as work:
        src = Path(work, "annotated.px")
        cells = gen_px.write_px(src, args.cells, annotated=True)
        ratios = {"pyarrow": [], "polars": [], "cli": [], "polars alone": [], "cli CPU": []}
        polars_plain, added_alone = [], []  # seconds: the plain route; what the added columns cost polars alone
        for r in range(args.rounds):
            plain = printed_seconds([sys.executable, "-c", PYARROW.format(""), src])
            full = printed_seconds([sys.executable, "-c", PYARROW.format(ALL), src])
            ratios["pyarrow"].append(full / plain)
            plain = seconds([sys.executable, "-c", POLARS.format(""), src])[0]
            full = seconds([sys.executable, "-c", POLARS.format(ALL), src])[0]
            ratios["polars"].append(full / plain)
            polars_plain.append(plain)
            plain = seconds([CLI, src, Path(work, f"plain{r}.csv")])
            full = seconds([CLI, "--dates", "--notes", "--units", src, Path(work, f"full{r}.csv")])
            ratios["cli"].append(full[0] / plain[0])
            ratios["cli CPU"].append(full[1] / plain[1])
            for name in ("plain", "full"):
                Path(work, f"{name}{r}.csv").unlink()
            plain = printed_seconds([sys.executable, "-c", POLARS_ALONE.format(""), src])
            full = printed_seconds([sys.executable, "-c", POLARS_ALONE.format(ALL), src])
            ratios["polars alone"].append(full / plain)
            added_alone.append(full - plain)
        print(f"{cells} cells, {src.stat().st_size / 1e6:.0f} MB, {args.rounds} rounds")
        for name, limit in (("pyarrow", 1.10), ("polars", 1.15), ("cli", 1.25), ("polars alone", None), ("cli CPU", None)):
            median = statistics.median(ratios[name])
            print(f"{name}: annotated / plain = {median:.3f}{f' (limit {limit})' if limit else ''} "
                  f"rounds {' '.join(f'{x:.3f}' for x in ratios[name])}")
        print(f"the added columns cost polars alone {statistics.median(added_alone):.3f} s; the polars limit "
              f"leaves {0.15 * statistics.median(polars_plain):.3f} s for them (0.15 of the plain run)")


if __name__ == "__main__":
    main()
