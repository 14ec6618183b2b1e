"""Speed and memory of pxtable, against cubeflat.convert on the same file.

    python bench/bench_pxtable.py [--rounds N] [--quick]

On the generated 52 MB file, alternating within each round so that machine
noise cancels in the per-round ratios:

- `cubeflat.convert(f, out_csv)` against `polars.DataFrame(pxtable.read(f))`
  and `pyarrow.table(pxtable.read(f))`;
- two files read by two threads together against one thread reading them in
  turn (each read pulls every batch and drops it);
- peak RSS of the pyarrow and polars routes in fresh interpreters, against
  the Arrow table's own size (its buffers, shared ones counted once);

Then a generated 1 GB file is streamed batch by batch into Parquet with
pyarrow's ParquetWriter, and with DuckDB's COPY (with preserve_insertion_order
off, without which DuckDB holds most of the table), each in a fresh interpreter,
for their peak RSS; and the time from SIGINT to KeyboardInterrupt is taken
during `Table.to_arrow()` of that file.

The full run replaces the "pxtable" section of bench/RESULTS.md; bench.py
writes the same section in its full report. --quick runs once on small files
and writes nothing.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import cubeflat
import pyarrow as pa
import pxtable

import bench_utf8
import gen_px

BENCH_DIR = Path(__file__).resolve().parent
HEADING = "## pxtable"
MB = 1e6
# The most used Python PX reader, to a DataFrame, on the 52 MB file: the figure measured when
# pxtable was asked for; that reader is not installed here.
PX_READER_SECONDS = 16.0
BIG_CELLS = int(1e9 / gen_px.bytes_per_cell())  # a file of about 1 GB

# Runs one route in a fresh interpreter; prints the resident set after the route's imports,
# the peak, and the Arrow table's size where there is one.
CHILD = """
import importlib, sys
import bench_pxtable as b
route, src, out = sys.argv[1:]
for module in b.IMPORTS[route]:
    importlib.import_module(module)
before = b.status("VmRSS")
size = b.ROUTES[route](src, out)
print(before, b.status("VmHWM"), size or 0)
"""

INTERRUPT_CHILD = """
import os, signal, sys, threading, time
import pandas, pyarrow
import pxtable
t = pxtable.read(sys.argv[1])
sent = []
threading.Timer(0.3, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT))).start()
try:
    t.to_arrow()
    print("finished")
except KeyboardInterrupt:
    print(time.perf_counter() - sent[0])
"""


def status(field):
    """A size from /proc/self/status, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} missing from /proc/self/status")


def to_arrow_size(src, _):
    return pa.table(pxtable.read(src)).get_total_buffer_size()


def to_polars(src, _):
    import polars

    polars.DataFrame(pxtable.read(src))


def to_parquet(src, out):
    import pyarrow.parquet as pq

    reader = pa.RecordBatchReader.from_stream(pxtable.read(src))
    with pq.ParquetWriter(out, reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)


def duckdb_parquet(src, out):
    import duckdb

    t = pxtable.read(src)  # noqa: F841 (DuckDB finds it by name)
    # Keeping the order makes DuckDB hold the batches that its threads finish early.
    duckdb.sql("SET preserve_insertion_order = false")
    duckdb.sql("SET enable_progress_bar = false")
    duckdb.sql(f"COPY (FROM t) TO '{out}' (FORMAT parquet)")


ROUTES = {"pyarrow": to_arrow_size, "polars": to_polars, "parquet": to_parquet, "duckdb": duckdb_parquet}
# pyarrow.table() imports pandas, if it can, to check its argument.
IMPORTS = {"pyarrow": ["pandas"], "polars": ["polars"], "parquet": ["pyarrow.parquet"], "duckdb": ["duckdb"]}


def peak(route, src, out):
    env = dict(os.environ, PYTHONPATH=str(BENCH_DIR))
    result = subprocess.run([sys.executable, "-c", CHILD, route, str(src), str(out)], env=env, check=True,
                            capture_output=True, text=True)
    before, hwm, size = map(int, result.stdout.splitlines()[-1].split())
    return {"before": before, "peak": hwm, "size": size}


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def convert_into_new_file(src, work):
    """Seconds of the path route into a file that does not exist yet: replacing one would
    add its deletion to the time."""
    out = work / "new.csv"
    seconds = timed(cubeflat.convert, str(src), str(out))
    out.unlink()
    return seconds


def drain(src):
    for _ in pa.RecordBatchReader.from_stream(pxtable.read(src)):
        pass


def together(a, b):
    threads = [threading.Thread(target=drain, args=(src,)) for src in (a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def in_turn(a, b):
    drain(a)
    drain(b)


def interrupt_latency(src):
    result = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, str(src)], check=True, capture_output=True,
                            text=True)
    return None if result.stdout == "finished\n" else float(result.stdout)


def measure(work, cells, big_cells, rounds):
    load = os.getloadavg()[0]
    src = work / "generated.px"
    gen_px.write_px(src, cells)
    twin = work / "twin.px"
    shutil.copyfile(src, twin)
    convert = lambda: convert_into_new_file(src, work)  # noqa: E731
    import polars

    polars_read = lambda: polars.DataFrame(pxtable.read(src))  # noqa: E731
    arrow_read = lambda: pa.table(pxtable.read(src))  # noqa: E731
    for warm in (convert, polars_read, arrow_read):
        warm()
    times = {"csv": [], "polars": [], "pyarrow": [], "in turn": [], "together": []}
    for _ in range(rounds):
        times["csv"].append(convert())
        times["polars"].append(timed(polars_read))
        times["pyarrow"].append(timed(arrow_read))
        times["in turn"].append(timed(in_turn, src, twin))
        times["together"].append(timed(together, src, twin))
    result = {name: statistics.median(t) for name, t in times.items()}
    result["polars/csv"] = statistics.median(p / c for p, c in zip(times["polars"], times["csv"]))
    result["pyarrow/csv"] = statistics.median(p / c for p, c in zip(times["pyarrow"], times["csv"]))
    result["speedup"] = statistics.median(s / t for s, t in zip(times["in turn"], times["together"]))
    result["peaks"] = {route: peak(route, src, work / "unused") for route in ("pyarrow", "polars")}
    result["size"], result["cells"], result["load"] = src.stat().st_size, cells, load
    src.unlink()
    twin.unlink()

    big = work / "big.px"
    result["big cells"] = gen_px.write_px(big, big_cells)
    result["big size"] = big.stat().st_size
    result["streams"] = {route: peak(route, big, work / f"{route}.parquet") for route in ("parquet", "duckdb")}
    latencies = [interrupt_latency(big) for _ in range(3)]
    result["interrupt"] = None if None in latencies else statistics.median(latencies)
    return result


def section(r, rounds, judge):
    def judged(met):
        return ("met" if met else "MISSED") if judge else "not judged (quick)"

    def verdict(value, limit):
        return f"{value:.2f} (limit {limit:.2f}): {judged(value <= limit)}"

    arrow = r["peaks"]["pyarrow"]["size"]
    mb = lambda n: f"{n / MB:.0f}"  # noqa: E731
    lines = [
        HEADING,
        "",
        f"Generated file of {r['size'] / MB:.1f} MB ({r['cells']:,} cells), labels layout; {rounds} interleaved "
        "round(s), medians;",
        f"ratios are medians of the per-round ratios; {os.cpu_count()} cores, load average {r['load']:.1f} when the "
        "run began.",
        "Peaks are VmHWM of a fresh interpreter that first imports pxtable, pyarrow and what the route needs",
        "(pandas, which pyarrow.table() imports; polars; pyarrow.parquet; duckdb); \"after imports\" is its",
        "resident set then.",
        "",
        "| route | s | / convert |",
        "|---|---|---|",
        f"| `cubeflat.convert(f, out_csv)` | {r['csv']:.3f} | 1.00 |",
        f"| `polars.DataFrame(pxtable.read(f))` | {r['polars']:.3f} | {r['polars/csv']:.2f} |",
        f"| `pyarrow.table(pxtable.read(f))` | {r['pyarrow']:.3f} | {r['pyarrow/csv']:.2f} |",
        f"| two files, one thread in turn | {r['in turn']:.3f} | |",
        f"| two files, two threads together | {r['together']:.3f} | |",
        "",
        f"Arrow table's own size: {mb(arrow)} MB.",
        "",
        "| route | after imports MB | peak MB | peak above imports MB |",
        "|---|---|---|---|",
    ]
    for route, p in r["peaks"].items():
        lines.append(f"| {route} | {mb(p['before'])} | {mb(p['peak'])} | {mb(p['peak'] - p['before'])} |")
    lines += [
        "",
        f"Streaming a generated file of {r['big size'] / MB:.0f} MB ({r['big cells']:,} cells) into Parquet:",
        "",
        "| route | after imports MB | peak MB |",
        "|---|---|---|",
    ]
    for route, p in r["streams"].items():
        name = {"parquet": "pyarrow ParquetWriter, batch by batch",
                "duckdb": "DuckDB `COPY (FROM t) TO 'x.parquet'`, preserve_insertion_order = false"}[route]
        lines.append(f"| {name} | {mb(p['before'])} | {mb(p['peak'])} |")
    polars_peak = r["peaks"]["polars"]
    arrow_peak = r["peaks"]["pyarrow"]
    limit = (1.2 * arrow + 64 * MB) / MB
    lines += [
        "",
        f"The most used Python PX reader took {PX_READER_SECONDS} s to a DataFrame on the 52 MB benchmark file, as",
        "measured when pxtable was asked for (it is not run here): against that figure `cubeflat.convert` is",
        f"{PX_READER_SECONDS / r['csv']:.0f}x and `polars.DataFrame(pxtable.read(f))` {PX_READER_SECONDS / r['polars']:.0f}x faster.",
        "",
        "polars keeps every Arrow batch alive while its frame points into it (dropping the `symbol` column",
        "frees them), beside its own categorical columns: its peak holds the Arrow table and the frame together.",
        "",
        "Ctrl-C 0.3 s into `Table.to_arrow()` of the large file: " +
        ("the read finished first." if r["interrupt"] is None else
         f"KeyboardInterrupt {r['interrupt'] * 1000:.0f} ms after SIGINT (median of 3)."),
        "",
        "### Targets",
        "",
        f"- polars.DataFrame(pxtable.read(f)) <= 1.5x cubeflat.convert: {verdict(r['polars/csv'], 1.5)}",
        f"- peak <= 1.2x Arrow table + 64 MB (MB), pyarrow, above imports: "
        f"{verdict((arrow_peak['peak'] - arrow_peak['before']) / MB, limit)}",
        f"- peak <= 1.2x Arrow table + 64 MB (MB), polars, above imports: "
        f"{verdict((polars_peak['peak'] - polars_peak['before']) / MB, limit)}",
        f"- streaming to Parquet, ParquetWriter: peak <= 256 MB: {verdict(r['streams']['parquet']['peak'] / MB, 256)}",
        f"- two threads >= 1.6x one thread in turn: {r['speedup']:.2f}: {judged(r['speedup'] >= 1.6)}",
    ]
    return "\n".join(lines) + "\n"


def run(cells, big_cells, rounds, judge=True):
    work = Path(tempfile.mkdtemp(prefix="cubeflat-bench-pxtable-"))
    try:
        return section(measure(work, cells, big_cells, rounds), rounds, judge)
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description="Benchmark pxtable.")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--quick", action="store_true", help="one round on small files; writes no RESULTS.md")
    args = parser.parse_args()
    if args.quick:
        text = run(200_000, 400_000, 1, judge=False)
    else:
        text = run(gen_px.DEFAULT_CELLS, BIG_CELLS, args.rounds)
    print(text)
    if not args.quick:
        results = BENCH_DIR / "RESULTS.md"
        results.write_text(bench_utf8.replace_section(results.read_text(), text, HEADING))


if __name__ == "__main__":
    main()
