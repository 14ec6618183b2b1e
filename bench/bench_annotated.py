"""What the added columns cost: dates, notes and units against the plain read.

    python bench/bench_annotated.py [--cells N] [--rounds N]

On the generated file with --annotated (TIMEVAL, a content variable with two units, a CELLNOTE
with wildcards, about 1% "-" cells), each round runs, in fresh processes and into new files:

- `polars.DataFrame(pxtable.read(f))` and the same with `dates=True, notes=True, units=True`;
- `cubeflat f out.csv` and `cubeflat --dates --notes --units f out.csv`.

It prints the median of the per-round ratios (annotated / plain), which should stay at most
1.15 for polars and 1.25 for the command line.
"""

import argparse
import os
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


def seconds(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=gen_px.DEFAULT_CELLS)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}")
    with tempfile.TemporaryDirectory() as work:
        src = Path(work, "annotated.px")
        cells = gen_px.write_px(src, args.cells, annotated=True)
        ratios = {"polars": [], "cli": []}
        for r in range(args.rounds):
            plain = seconds([sys.executable, "-c", POLARS.format(""), src])
            full = seconds([sys.executable, "-c", POLARS.format(ALL), src])
            ratios["polars"].append(full / plain)
            plain = seconds([CLI, src, Path(work, f"plain{r}.csv")])
            full = seconds([CLI, "--dates", "--notes", "--units", src, Path(work, f"full{r}.csv")])
            ratios["cli"].append(full / plain)
            for name in ("plain", "full"):
                Path(work, f"{name}{r}.csv").unlink()
        print(f"{cells} cells, {src.stat().st_size / 1e6:.0f} MB, {args.rounds} rounds")
        for name, limit in (("polars", 1.15), ("cli", 1.25)):
            median = statistics.median(ratios[name])
            print(f"{name}: annotated / plain = {median:.3f} (limit {limit}) "
                  f"rounds {' '.join(f'{x:.3f}' for x in ratios[name])}")


if __name__ == "__main__":
    main()
