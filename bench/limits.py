"""Memory, time and stopping on valid but hostile inputs.

    python bench/limits.py [--quick]

- one line: a dense file whose whole data section is one line; peak RSS of the path
  route (writing to /dev/null) above an interpreter that only imported cubeflat (limit
  64 MB), and of the stream route above that and the caller's bytes.
- keyed: a keyed file (stub dimensions keyed, every fifth row absent); peak RSS above the
  interpreter against 1.5 x data section + 32 MB, both routes.
- KEYS: a header of 100,000 KEYS statements; seconds to convert it.
- stopping: seconds from SIGINT to KeyboardInterrupt (limit 0.5 s) for a large path-route
  conversion, a keyed file declaring 10^12 cells on both routes, a read blocked on a FIFO,
  and from SIGINT to the exit of the command line tool on the large file; each must leave
  no output file behind.
- wide: 100,000 HEADING dimensions of one value and 60,000 cells, without label columns;
  CPU seconds of the command line, convert() and pxtable.
- long list: one VALUES list of 10 M items; peak RSS and CPU seconds of the command line,
  convert(), pxtable.read() and one pass of pyarrow.table() (limit 4 x header + 64 MB), and
  SIGINT to KeyboardInterrupt within pxtable.read(). The peak of a Python route is taken above
  the same route run on a one-cell file, since what a route loads at its first use is no part
  of the header (pyarrow imports pandas at its first table).

With --previous SITE (a directory where the previous build was installed by
`pip install --target SITE`), the wide and long-list figures of that build are measured in
the same run, in fresh processes, beside this one's.

The full run uses files of about 1 GB and 460 MB and writes its table into bench/RESULTS.md
(the section "Hostile inputs"); --quick uses 20 MB files and writes nothing.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gen_px

BENCH_DIR = Path(__file__).resolve().parent
CLI = Path(sys.executable).parent / "cubeflat"
MB = 1e6
SECTION = "## Hostile inputs"

# Prints the peak RSS (bytes) above the caller's bytes, for one conversion or none.
PEAK_CHILD = """
import sys, cubeflat, bench
route, src, dst = sys.argv[1:]
held = 0
if route == "path":
    cubeflat.convert(src, dst)
elif route == "stream":
    with open(src, "rb") as f:
        data = f.read()
    held = len(data)
    cubeflat.convert(bench.Source(data), bench.Sink())
print(bench.vm_hwm() - held)
"""

# Converts until SIGINT; prints the monotonic time at which KeyboardInterrupt arrived.
STOP_CHILD = """
import os, sys, time, cubeflat, bench
route, src, dst = sys.argv[1:]
print("ready", flush=True)
try:
    if route == "fifo":
        os.write(os.open(src, os.O_RDWR), b'STUB="a";\\n')
    if route == "stream":
        with open(src, "rb") as f:
            cubeflat.convert(bench.Source(f.read()), bench.Sink())
    elif route == "pxtable":
        import pxtable
        pxtable.read(src)
    else:
        cubeflat.convert(src, dst)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def default_signals():
    """A job started in the background of a shell inherits SIGINT ignored, and Python then
    raises no KeyboardInterrupt: the stop timings need the default action."""
    for sig in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)


def child(code, *args, **kwargs):
    env = dict(os.environ, PYTHONPATH=str(BENCH_DIR))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, text=True,
                            stdout=subprocess.PIPE, preexec_fn=default_signals, **kwargs)


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    fn(*args, **kwargs)
    return time.perf_counter() - start


def peak(route, src, dst):
    proc = child(PEAK_CHILD, route, src, dst)
    return int(proc.communicate()[0])


def copy_header(src, out):
    """Copies the header of a generated file up to its DATA= line; returns the source file."""
    f = open(src, "rb")
    for line in f:
        if line.startswith(b"DATA="):
            return f
        out.write(line)
    raise RuntimeError("no DATA= line")


def one_line_file(work, cells):
    plain, path = work / "plain.px", work / "one-line.px"
    gen_px.write_px(plain, cells)
    with open(path, "wb") as out:
        with copy_header(plain, out) as f:
            out.write(b"DATA=\n")
            while chunk := f.read(1 << 24):
                out.write(chunk.replace(b"\n", b" "))
        out.write(b"\n")
    plain.unlink()
    return path


def keyed_file(work, cells):
    """The generated file with its stub dimensions keyed; returns the path and the data size."""
    plain, path = work / "plain.px", work / "keyed.px"
    regions = gen_px.write_px(plain, cells) // gen_px.CELLS_PER_REGION
    keys = [
        (region, age, sex[1])
        for region in gen_px.region_labels(regions)
        for age in gen_px.age_labels("en")
        for sex in gen_px.SEXES
    ]
    with open(path, "wb") as out:
        with copy_header(plain, out) as f:
            out.write(b'KEYS("region")=VALUES;\nKEYS("age")=VALUES;\nKEYS("sex")=VALUES;\nDATA=\n')
            start = out.tell()
            for i, (line, key) in enumerate(zip(f, keys)):
                if i % 5 != 4:
                    out.write(('"%s","%s","%s",' % key).encode() + line)
            data = out.tell() - start
    plain.unlink()
    return path, data


def many_keys_file(work, count):
    path = work / "keys.px"
    with open(path, "wb") as out:
        out.write(b'STUB="a";\nVALUES("a")="x","y";\n')
        out.write(b"".join(b'KEYS("k%d")=VALUES;\n' % i for i in range(count)))
        out.write(b"DATA=\n1 2\n")
    return path


def huge_keyed_file(work):
    path = work / "huge.px"
    dims = [b"a", b"b", b"c", b"d"]
    with open(path, "wb") as out:
        out.write(b'STUB="a","b","c";\nHEADING="d";\n')
        for d in dims:
            out.write(b'VALUES("%s")=' % d + b",".join(b'"%s%d"' % (d, i) for i in range(1000)) + b";\n")
        out.write(b'KEYS("a")=VALUES;\nKEYS("b")=VALUES;\nKEYS("c")=VALUES;\nDATA=\n"a0","b0","c0",1 2 3;\n')
    return path


def stop_latency(route, src, dst, after):
    """Seconds from SIGINT, sent `after` seconds into the conversion, to KeyboardInterrupt."""
    os.sync()  # writes left over from earlier steps would slow this one down
    proc = child(STOP_CHILD, route, src, dst)
    assert proc.stdout.readline() == "ready\n"
    time.sleep(after)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out = proc.communicate(timeout=120)[0].strip()
    left = dst.exists() or any(p.name.endswith(".tmp") for p in dst.parent.iterdir())
    return (float(out) - sent if out else None), left


def cli_stop_latency(src, dst, after):
    os.sync()
    proc = subprocess.Popen([str(CLI), str(src), str(dst)], stderr=subprocess.DEVNULL, preexec_fn=default_signals)
    time.sleep(after)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=120)
    left = dst.exists() or any(p.name.endswith(".tmp") for p in dst.parent.iterdir())
    return time.monotonic() - sent, left


# One route of a fresh process: argv after the interpreter (or the command line tool).
ROUTES = {
    "command line": None,
    "convert()": "import sys, cubeflat; cubeflat.convert(sys.argv[1], sys.argv[2], False, sys.argv[3] == '1')",
    "pxtable.read()": "import sys, pxtable; pxtable.read(sys.argv[1])",
    "pyarrow.table()": "import sys, pxtable, pyarrow; pyarrow.table(pxtable.read(sys.argv[1], labels=sys.argv[3] == '1'))",
}


def usage(route, src, dst, labels, site=None):
    """CPU seconds and peak RSS (bytes) of one fresh process running `route`, from this build
    or the one installed in `site`; a Python route's peak is taken above the same route run on
    a one-cell file."""
    env = dict(os.environ, PYTHONPATH=str(site)) if site else None

    def argv(path):
        if route == "command line":
            cli = Path(site) / "bin" / "cubeflat" if site else CLI
            return [str(cli), *([] if labels else ["--no-labels"]), str(path), str(dst)]
        return [sys.executable, "-c", ROUTES[route], str(path), str(dst), "1" if labels else "0"]

    def run_one(command):
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        error = proc.stderr.read()
        _, status, ru = os.wait4(proc.pid, 0)
        if status:
            raise RuntimeError(f"{command} failed: {error.decode(errors='replace')}")
        return ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024

    seconds, rss = run_one(argv(src))
    idle = 0
    if route != "command line":
        one_cell = Path(src).with_name("one-cell.px")
        one_cell.write_bytes(b'STUB="a";\nVALUES("a")="x";\nDATA=\n1\n')
        idle = run_one(argv(one_cell))[1]
        one_cell.unlink()
    Path(dst).unlink(missing_ok=True)
    return seconds, rss - idle


def wide_file(work, dims, cells):
    path = work / "wide.px"
    with open(path, "wb") as out:
        out.write(b'STUB="s";\nHEADING=' + b",".join(b'"h%d"' % i for i in range(dims)) + b";\n")
        out.write(b'VALUES("s")=' + b",".join(b'"%d"' % i for i in range(cells)) + b";\nDATA=\n")
        out.write(b"1 2 3 4 5 6 7 8 9 10\n" * (cells // 10))
    return path


def long_list_file(work, items):
    """One VALUES list of `items` labels and a data section that fills it; returns the path and
    the header's size."""
    path = work / "long-list.px"
    with open(path, "wb") as out:
        # Written in pieces: a child inherits its parent's resident size as its least peak.
        out.write(b'STUB="a";\nVALUES("a")="v0"')
        for start in range(1, items, 100_000):
            out.write(b"".join(b',"v%d"' % i for i in range(start, min(start + 100_000, items))))
        out.write(b";\nDATA=\n")
        header = out.tell()
        out.write(b"1 2 3 4 5 6 7 8 9 10\n" * (items // 10))
    return path, header


def header_rows(work, after, previous):
    """The wide and long-list rows, with the previous build's figures beside when given."""
    rows = []
    builds = [("", None)] + ([("previous build: ", previous)] if previous else [])

    wide = wide_file(work, 100_000, 60_000)
    what = f"100,000 one-value HEADING dimensions, 60,000 cells, {wide.stat().st_size / MB:.1f} MB, no labels"
    for route in ("command line", "convert()", "pyarrow.table()"):
        for prefix, site in builds:
            seconds = usage(route, wide, work / "wide.csv", False, site)[0]
            rows.append((f"{prefix}{what}, {route}", "CPU seconds", f"{seconds:.2f} s", "-", "-"))
    wide.unlink()

    long_list, header = long_list_file(work, 10_000_000)
    limit = 4 * header + 64 * MB
    what = f"one VALUES list of 10 M items, header {header / MB:.0f} MB"
    for route in ("command line", "convert()", "pxtable.read()", "pyarrow.table()"):
        for prefix, site in builds:
            seconds, extra = usage(route, long_list, work / "long.csv", True, site)
            rows.append((f"{prefix}{what}, {route}", "peak RSS above interpreter; CPU seconds",
                         f"{extra / MB:.0f} MB; {seconds:.1f} s", f"{limit / MB:.0f} MB",
                         "-" if site else ("met" if extra <= limit else "MISSED")))
    stopped, left = stop_latency("pxtable", long_list, work / "stopped.csv", after)
    rows.append((f"{what}, pxtable.read()", f"SIGINT after {after} s to KeyboardInterrupt",
                 "finished first" if stopped is None else f"{stopped:.3f} s", "0.5 s",
                 "met" if stopped is not None and stopped <= 0.5 else "MISSED"))
    long_list.unlink()
    return rows


def run(work, quick):
    size = 20 * MB if quick else 1000 * MB
    cells = int(size / gen_px.bytes_per_cell())
    rows = []
    idle = peak("none", work / "none.px", os.devnull)

    keys = many_keys_file(work, 100_000)
    code = "import sys, cubeflat; cubeflat.convert(*sys.argv[1:])"
    seconds = statistics.median(
        timed(subprocess.run, [sys.executable, "-c", code, str(keys), str(work / "keys.csv")], check=True)
        for _ in range(5)
    )
    rows.append(("100,000 KEYS statements", "seconds to convert, interpreter start included (median of 5)",
                 f"{seconds:.2f} s", "-", "-"))

    after = 0.05 if quick else 1.0  # a quick run's file converts in well under a second

    def verdict(value, limit):
        return "met" if value is not None and value <= limit else "MISSED"

    def stop_row(what, measure, stopped, left):
        value = "finished first" if stopped is None else f"{stopped:.3f} s"
        return (what, measure, value + (", output left" if left else ""), "0.5 s",
                verdict(None if left else stopped, 0.5))

    one_line = one_line_file(work, cells)
    n = one_line.stat().st_size
    for route in ("path", "stream"):
        extra = peak(route, one_line, os.devnull) - idle
        rows.append((f"one data line of {n / MB:,.0f} MB, {route} route",
                     "peak RSS above interpreter" + (" and caller's bytes" if route == "stream" else ""),
                     f"{extra / MB:.0f} MB", "64 MB", verdict(extra, 64 * MB)))
    stopped, left = stop_latency("path", one_line, work / "stopped.csv", after)
    rows.append(stop_row(f"one data line of {n / MB:,.0f} MB, path route",
                         f"SIGINT after {after} s to KeyboardInterrupt", stopped, left))
    stopped, left = cli_stop_latency(one_line, work / "stopped.csv", after)
    rows.append(stop_row(f"one data line of {n / MB:,.0f} MB, command line", f"SIGINT after {after} s to exit",
                         stopped, left))
    one_line.unlink()

    keyed, data = keyed_file(work, int(cells * 0.46))
    limit = 1.5 * data + 32 * MB
    for route in ("path", "stream"):
        extra = peak(route, keyed, os.devnull) - idle
        rows.append((f"keyed, {keyed.stat().st_size / MB:,.0f} MB file, {data / MB:,.0f} MB data, {route} route",
                     "peak RSS above interpreter" + (" and caller's bytes" if route == "stream" else ""),
                     f"{extra / MB:.0f} MB",
                     f"{limit / MB:.0f} MB", verdict(extra, limit)))
    keyed.unlink()

    huge = huge_keyed_file(work)
    for route in ("path", "stream"):
        stopped, left = stop_latency(route, huge, work / "stopped.csv", after)
        rows.append(stop_row(f"keyed, 10^12 cells declared, {route} route",
                             f"SIGINT after {after} s to KeyboardInterrupt", stopped, left))
    fifo = work / "in.fifo"
    os.mkfifo(fifo)
    stopped, left = stop_latency("fifo", fifo, work / "stopped.csv", after)
    rows.append(stop_row("read blocked on a FIFO, path route", f"SIGINT after {after} s to KeyboardInterrupt",
                         stopped, left))
    return rows


def table(rows):
    lines = ["| input | measure | value | limit | verdict |", "|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20 MB files; writes nothing")
    parser.add_argument("--previous", type=Path, help="where the previous build is installed (pip install --target)")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="cubeflat-limits-"))
    try:
        # pxtable.read() of the long list takes about a second: the signal comes well within it.
        rows = run(work, args.quick) + header_rows(work, 0.3, args.previous)
    finally:
        shutil.rmtree(work)
    command = " ".join(["python bench/limits.py", *sys.argv[1:]])
    text = (f"{SECTION}\n\nMeasured by `{command}` on {len(os.sched_getaffinity(0))} cores (MB = 10^6 bytes; "
            f"peak RSS is that of a fresh process, less an interpreter that only imported the module it "
            f"uses; in the long-list rows, less the same route on a one-cell file).\n\n{table(rows)}\n")
    print(text)
    if not args.quick:
        results = BENCH_DIR / "RESULTS.md"
        old = results.read_text() if results.exists() else ""
        kept = old.split("\n" + SECTION)[0].rstrip("\n")
        results.write_text(kept + "\n\n" + text)
    sys.exit(0 if all(row[-1] != "MISSED" for row in rows) else 1)


if __name__ == "__main__":
    main()
