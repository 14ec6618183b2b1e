"""Speed and memory of cubeflat.convert against the physical floor.

    python bench/bench.py [PX_FILE] [--rounds N] [--quick]

Without PX_FILE a 52 MB file is generated. The file is measured with LF and
with CR LF line ends, in the three column layouts. Within one layout the
measurements alternate (path, floor, stream, Python loop, path, ...) so that
machine noise cancels in the per-round ratios; the table shows medians.

- path route: convert(str, str); floor = reading the input + copying a file
  of the CSV's size to another file in the same folder.
- stream route: convert(source, sink) where read() returns the bytes and
  write() only counts; compared with a Python loop making the same write()
  calls with new bytes objects of the same lengths.
- peak RSS: one fresh interpreter per measurement (VmHWM); for the stream
  route the caller's bytes object is subtracted.
- instructions per cell: callgrind over the path route on a small file.
- the cost of the command's --utf8 (bench_utf8.py).
- pxtable against convert, its memory, threads and streaming to Parquet (bench_pxtable.py).

--quick runs everything once on a small file to prove the tool works; it
checks no timing. The full run writes bench/RESULTS.md.
"""

import argparse
import array
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cubeflat

import bench_utf8
import gen_px

BENCH_DIR = Path(__file__).resolve().parent
SMALL_CELLS = 200_000
MB = 1e6
LAYOUTS = {"labels": (False, True), "codes": (True, False), "both": (True, True)}

PEAK_RSS_CHILD = """
import sys, cubeflat, bench
route, src, dst, layout = sys.argv[1:]
codes, labels = bench.LAYOUTS[layout]
held = 0
if route == "path":
    cubeflat.convert(src, dst, codes, labels)
elif route == "stream":
    with open(src, "rb") as f:
        data = f.read()
    held = len(data)
    cubeflat.convert(bench.Source(data), bench.Sink(), codes, labels)
print(bench.vm_hwm() - held)
"""


class Source:
    def __init__(self, data):
        self.data = data

    def read(self):
        return self.data


class Sink:
    def __init__(self):
        self.nbytes = 0

    def write(self, b):
        self.nbytes += len(b)


class LengthRecorder:
    def __init__(self):
        self.lengths = array.array("I")

    def write(self, b):
        self.lengths.append(len(b))


def vm_hwm():
    """Peak resident set of this process, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("VmHWM missing from /proc/self/status")


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def read_file(path):
    with open(path, "rb") as f:
        f.read()


def floor_time(src, csv, copy):
    return timed(read_file, src) + timed(shutil.copyfile, csv, copy)


def python_write_loop(lengths):
    write = Sink().write
    for n in lengths:
        write(bytes(n))


def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            lines += chunk.count(b"\n")
    return lines


def peak_rss(route, src, dst, layout):
    env = dict(os.environ, PYTHONPATH=str(BENCH_DIR))
    out = subprocess.run([sys.executable, "-c", PEAK_RSS_CHILD, route, str(src), str(dst), layout],
                         env=env, check=True, capture_output=True, text=True)
    return int(out.stdout)


def measure(src, work, layout, rounds):
    """One table row: medians of interleaved timings, and the two peaks."""
    codes, labels = LAYOUTS[layout]
    csv = work / "out.csv"
    cubeflat.convert(str(src), str(csv), codes, labels)
    data = src.read_bytes()
    recorder = LengthRecorder()
    cubeflat.convert(Source(data), recorder, codes, labels)
    lengths = recorder.lengths
    if sum(lengths) != csv.stat().st_size:
        raise RuntimeError(f"{layout}: stream route wrote {sum(lengths)} bytes, path route {csv.stat().st_size}")
    path, floor, stream, loop = [], [], [], []
    for i in range(rounds):
        # Into new files: replacing an old one would add its deletion to the time.
        fresh, copy = work / f"fresh-{i}.csv", work / f"copy-{i}.csv"
        path.append(timed(cubeflat.convert, str(src), str(fresh), codes, labels))
        floor.append(floor_time(src, csv, copy))
        fresh.unlink()
        copy.unlink()
        stream.append(timed(cubeflat.convert, Source(data), Sink(), codes, labels))
        loop.append(timed(python_write_loop, lengths))
    return {
        "path": statistics.median(path),
        "floor": statistics.median(floor),
        "path_ratio": statistics.median(p / f for p, f in zip(path, floor)),
        "stream": statistics.median(stream),
        "loop": statistics.median(loop),
        "stream_ratio": statistics.median(s / p for s, p in zip(stream, loop)),
        "csv_bytes": csv.stat().st_size,
        "path_peak": peak_rss("path", src, csv, layout),
        "stream_peak": peak_rss("stream", src, csv, layout),
    }


def callgrind_total(code, profile):
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}", sys.executable, "-c", code],
                   check=True, capture_output=True)
    return int(re.search(r"^(?:totals|summary): (\d+)", profile.read_text(), re.MULTILINE).group(1))


def instructions_per_cell(src, work, cells):
    """Callgrind count of the instructions a path conversion adds to an interpreter that only
    imports cubeflat (the core's functions are inlined across files, so no one symbol holds them)."""
    profile = work / "callgrind.out"
    idle = callgrind_total("import cubeflat", profile)
    busy = callgrind_total(f"import cubeflat; cubeflat.convert({str(src)!r}, {str(work / 'cg.csv')!r})", profile)
    return (busy - idle) / cells


def line_end_variants(src, work):
    """The input with LF and with CR LF line ends, as two files in the work folder."""
    lf = src.read_bytes().replace(b"\r\n", b"\n")
    variants = {"LF": work / "in-lf.px", "CR LF": work / "in-crlf.px"}
    variants["LF"].write_bytes(lf)
    variants["CR LF"].write_bytes(lf.replace(b"\n", b"\r\n"))
    return variants


def run(src, work, rounds):
    variants = line_end_variants(src, work)
    rows = []
    for ends, path in variants.items():
        for layout in LAYOUTS:
            print(f"measuring {ends} {layout} ...", file=sys.stderr)
            rows.append({"ends": ends, "layout": layout, "size": path.stat().st_size,
                         **measure(path, work, layout, rounds)})
    cells = count_lines(work / "out.csv") - 1
    small = work / "small.px"
    small_cells = gen_px.write_px(small, SMALL_CELLS)
    ipc = instructions_per_cell(small, work, small_cells)
    idle = peak_rss("none", small, work / "unused.csv", "labels")
    return rows, cells, small_cells, ipc, idle


def table(rows, cells):
    head = ("| line ends | layout | CSV MB | path s | MB/s | Mcells/s | floor s | path/floor | stream s "
            "| write loop s | stream/loop | path peak MB (x input) | stream peak MB above caller's bytes (x input) |")
    lines = [head, "|" + "---|" * head.count(" | ") + "---|"]
    for r in rows:
        size = r["size"]
        lines.append(
            f"| {r['ends']} | {r['layout']} | {r['csv_bytes'] / MB:.0f} | {r['path']:.3f} | {size / MB / r['path']:.0f} "
            f"| {cells / 1e6 / r['path']:.1f} | {r['floor']:.3f} | {r['path_ratio']:.2f} "
            f"| {r['stream']:.3f} | {r['loop']:.3f} | {r['stream_ratio']:.2f} "
            f"| {r['path_peak'] / MB:.0f} ({r['path_peak'] / size:.2f}) "
            f"| {r['stream_peak'] / MB:.0f} ({r['stream_peak'] / size:.2f}) |")
    return "\n".join(lines)


def targets(rows):
    """The targets, judged on the labels layout; memory for both line ends."""
    lines = []
    for r in rows:
        if r["layout"] != "labels":
            continue
        size, ends = r["size"], r["ends"]
        if ends == "LF":
            lines.append(check("path route <= 2.0x floor", r["path_ratio"], 2.0, ends))
            lines.append(check("stream route <= 1.0x Python write loop", r["stream_ratio"], 1.0, ends))
        lines.append(check("path peak <= 1.1x input + 32 MB (MB)", r["path_peak"] / MB,
                           (1.1 * size + 32 * MB) / MB, ends))
        lines.append(check("stream peak above caller's bytes <= 1.2x input + 40 MB (MB)",
                           r["stream_peak"] / MB, (1.2 * size + 40 * MB) / MB, ends))
    return "\n".join(lines)


def check(name, value, limit, ends):
    verdict = "met" if value <= limit else "MISSED"
    return f"- {name}, labels, {ends}: {value:.2f} (limit {limit:.2f}): {verdict}"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def report(src, rows, cells, small_cells, ipc, idle, rounds, load):
    size = rows[0]["size"]
    command = " ".join(["python bench/bench.py", *sys.argv[1:]])
    return f"""# cubeflat benchmark

- date: {datetime.date.today().isoformat()}
- CPU: {cpu_model()}, {os.cpu_count()} cores; load average {load:.1f} when the run began
- Python {platform.python_version()}, {platform.platform()}
- input: {src.name}, {size / MB:.1f} MB with LF line ends, {cells:,} cells; {rounds} interleaved round(s) per row
- command: `{command}`

MB = 10^6 bytes. Times are medians; ratios are medians of the per-round ratios.
Floor = read the input + copy a file of the CSV's size within the same folder.
Peak RSS includes the interpreter (one that only imports cubeflat peaks at {idle / MB:.0f} MB);
the stream figure excludes the caller's bytes object.

{table(rows, cells)}

## Targets (labels layout)

{targets(rows)}

## Instructions per cell

Path route, labels layout, generated file of {small_cells:,} cells, callgrind
(instructions a path conversion adds to an interpreter that imports cubeflat): {ipc:.1f} instructions per cell.
"""


def write_results(text):
    """Writes RESULTS.md, keeping the section that bench/limits.py wrote there."""
    results = BENCH_DIR / "RESULTS.md"
    old = results.read_text() if results.exists() else ""
    at = old.find("\n## Hostile inputs")
    results.write_text(text + (old[at:] if at >= 0 else ""))


def main():
    parser = argparse.ArgumentParser(description="Benchmark cubeflat.convert.")
    parser.add_argument("input", nargs="?", type=Path, help="PX file (default: a generated 52 MB file)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per row (default 5)")
    parser.add_argument("--quick", action="store_true", help="one round on a small file; writes no RESULTS.md")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="cubeflat-bench-"))
    try:
        src = args.input
        if src is None:
            src = work / "generated.px"
            gen_px.write_px(src, SMALL_CELLS if args.quick else gen_px.DEFAULT_CELLS)
        rounds = 1 if args.quick else args.rounds
        load = os.getloadavg()[0]
        rows, cells, small_cells, ipc, idle = run(src.resolve(), work, rounds)
        text = report(src, rows, cells, small_cells, ipc, idle, rounds, load)
        text += "\n" + bench_utf8.run(SMALL_CELLS if args.quick else gen_px.DEFAULT_CELLS, rounds,
                                      judge=not args.quick)
        try:
            import bench_pxtable  # imports pyarrow, which the peak-memory children of this file must not
        except ModuleNotFoundError as e:
            text += f"\nSkipped the pxtable benchmark: it needs {e.name} (pip install '.[test]').\n"
        else:
            text += "\n" + (bench_pxtable.run(SMALL_CELLS, 2 * SMALL_CELLS, 1, judge=False) if args.quick else
                            bench_pxtable.run(gen_px.DEFAULT_CELLS, bench_pxtable.BIG_CELLS, rounds))
        print(text)
        if not args.quick:
            write_results(text)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
