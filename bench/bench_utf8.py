"""What --utf8 costs the cubeflat command over the default conversion.

    python bench/bench_utf8.py [--rounds N] [--quick]

The generated benchmark file and its Windows-1252 twin are converted by path
with and without --utf8 (labels layout), alternating, so that machine noise
cancels in the per-round ratios. Times are the CPU time (user + system) of the
command, which other work on a shared machine disturbs less than wall time.
The full run replaces the "--utf8" section of bench/RESULTS.md; bench.py
writes the same section in its full report.
"""

import argparse
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import gen_px

BENCH_DIR = Path(__file__).resolve().parent
_beside = Path(sys.executable).parent / "cubeflat"
CLI = str(_beside) if _beside.is_file() else shutil.which("cubeflat")
TARGETS = {"UTF-8": 1.10, "Windows-1252": 1.25}
HEADING = "## --utf8 overhead"


def timed_cli(*args):
    """CPU seconds the command took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([CLI, *map(str, args)], check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def measure(work, cells, rounds):
    """One row per encoding: median times and the median per-round ratio."""
    rows = []
    for name in TARGETS:
        src, csv = work / f"{name}.px", work / "out.csv"
        gen_px.write_px(src, cells, cp1252=name != "UTF-8")
        timed_cli("--utf8", src, csv)  # warms the page cache
        plain, utf8 = [], []
        for _ in range(rounds):
            plain.append(timed_cli(src, csv))
            utf8.append(timed_cli("--utf8", src, csv))
        rows.append({"encoding": name, "size": src.stat().st_size, "plain": statistics.median(plain),
                     "utf8": statistics.median(utf8),
                     "ratio": statistics.median(u / p for u, p in zip(utf8, plain))})
    return rows


def section(rows, cells, rounds, judge):
    lines = [
        HEADING,
        "",
        f"`cubeflat IN OUT` against `cubeflat --utf8 IN OUT` on the generated file ({cells:,} cells) and its",
        f"Windows-1252 twin (`gen_px.py --cp1252`); labels layout, {rounds} interleaved round(s), medians of",
        "CPU seconds (user + system).",
        "",
        "| file | MB | default CPU s | --utf8 CPU s | --utf8/default | limit | verdict |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        limit = TARGETS[r["encoding"]]
        verdict = ("met" if r["ratio"] <= limit else "MISSED") if judge else "not judged (quick)"
        lines.append(f"| {r['encoding']} | {r['size'] / 1e6:.1f} | {r['plain']:.3f} | {r['utf8']:.3f} "
                     f"| {r['ratio']:.3f} | {limit:.2f} | {verdict} |")
    return "\n".join(lines) + "\n"


def run(cells, rounds, judge=True):
    work = Path(tempfile.mkdtemp(prefix="cubeflat-bench-utf8-"))
    try:
        return section(measure(work, cells, rounds), cells, rounds, judge)
    finally:
        shutil.rmtree(work)


def replace_section(results, text):
    """RESULTS.md with its --utf8 section replaced by `text`, or `text` appended."""
    pattern = re.compile(re.escape(HEADING) + r"\n.*?(?=^## |\Z)", re.S | re.M)
    if pattern.search(results):
        return pattern.sub(lambda _: text + "\n", results).rstrip("\n") + "\n"
    return results.rstrip("\n") + "\n\n" + text


def main():
    parser = argparse.ArgumentParser(description="Benchmark the cost of --utf8.")
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default 7)")
    parser.add_argument("--quick", action="store_true", help="one round on a small file; writes no RESULTS.md")
    args = parser.parse_args()
    if CLI is None:
        sys.exit("cubeflat command not installed")
    cells = 200_000 if args.quick else gen_px.DEFAULT_CELLS
    text = run(cells, 1 if args.quick else args.rounds, judge=not args.quick)
    print(text)
    if not args.quick:
        results = BENCH_DIR / "RESULTS.md"
        results.write_text(replace_section(results.read_text(), text))


if __name__ == "__main__":
    main()
