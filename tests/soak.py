"""Soak and large-input checks for cubeflat, kept out of the pytest run.

    python tests/soak.py          # 20,000 stream and 2,000 path conversions, then a 1 GiB file
    python tests/soak.py --quick  # 1,000 and 100 conversions, then a 20 MiB file (for CI)

Both runs also convert on several threads at once (tests/threads.py), in a process of its own,
and read randomly damaged corpus files with `pxtable` (1,000 of them, 200 with --quick) whose
headers were made hostile: a keyword and the language codes hold a byte that is not UTF-8, and a
dimension is renamed `value`, `Value` or `SYMBOL`. Every file that `convert()` converts must be
read, metadata and languages included, into columns whose names are unique without regard to case.

Every batch mixes successful conversions with failing ones, because error paths are where
references and descriptors leak. After a warm-up, resident memory may grow by at most
RSS_GROWTH_BOUND over the batch (a leak of 200 bytes per call over 20,000 calls), the number
of open descriptors and the reference counts of every object handed to `convert` must not
change. The large file is converted by path in a fresh process whose peak resident memory
must stay within 1.1 x input + 32 MB, and the output must hold one row per cell.
Exits with status 1 when a check fails.
"""

import argparse
import io
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cubeflat

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import gen_px  # noqa: E402
from bench import Source, count_lines  # noqa: E402

MB = 2**20  # sizes are in MiB throughout
RSS_GROWTH_BOUND = 4 * MB

# A 16 KB statement makes a leaked copy of the input show up quickly.
SMALL_PX = (
    b'STUB="region";\nHEADING="sex";\nNOTE="' + b"x" * 16384 + b'";\n'
    b'VALUES("region")="North","South, East","West","Ost";\n'
    b'VALUES("sex")="Men","Women","Total";\n'
    b'DATA=\n1 2 3\n4 "." 6\n7 8 9\n10 11 12;\n'
)
NO_DATA_PX = b'STUB="region";\nVALUES("region")="North";\n'


class WriteFailed(Exception):
    pass


class Sink:
    """A write() callable that counts its calls and raises on every `fail_every`-th one.

    A conversion stops at the call that raised, so with `fail_every` 3 each conversion
    delivers two lines and fails on the third.
    """

    def __init__(self, fail_every=0):
        self.fail_every = fail_every
        self.calls = 0

    def __call__(self, line):
        self.calls += 1
        if self.fail_every and self.calls % self.fail_every == 0:
            raise WriteFailed("disk gone")


class Output:
    def __init__(self, write):
        self.write = write


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def run(cases, count):
    for i in range(count):
        args, error = cases[i % len(cases)]
        try:
            cubeflat.convert(*args)
        except Exception as e:
            if type(e) is not error:
                raise
        else:
            if error is not None:
                raise AssertionError(f"{args} did not fail")


def soak(name, cases, count):
    """Runs `count` conversions after a warm-up and reports whether nothing leaked."""
    objects = [obj for args, _ in cases for obj in args]
    for obj in list(objects):
        if isinstance(obj, Output):
            objects.append(obj.write)
        if isinstance(obj, Source):
            objects.append(obj.data)
    warm_up = max(100, count // 10)
    run(cases, warm_up)
    fds, refs, before = open_fds(), [sys.getrefcount(o) for o in objects], rss()
    start = time.perf_counter()
    run(cases, count)
    seconds = time.perf_counter() - start
    after = rss()
    fds_after, refs_after = open_fds(), [sys.getrefcount(o) for o in objects]
    ok = after - before <= RSS_GROWTH_BOUND and fds_after == fds and refs_after == refs
    print(
        f"{name}: {count:,} conversions of {len(cases)} cases after {warm_up:,} to warm up, "
        f"{seconds:.1f} s; RSS {before / MB:.1f} -> {after / MB:.1f} MB "
        f"(bound +{RSS_GROWTH_BOUND / MB:.0f} MB); open fds {fds} -> {fds_after}; "
        f"refcounts {'unchanged' if refs_after == refs else 'CHANGED'}: {'PASS' if ok else 'FAIL'}"
    )
    return ok


def stream_cases():
    good = Output(Sink())
    return [
        ((Source(SMALL_PX), good), None),
        ((Source(SMALL_PX), good, True, True), None),
        ((Source(SMALL_PX), Output(Sink(fail_every=3))), WriteFailed),
        ((Source(SMALL_PX.decode()), good), TypeError),
        ((Source(NO_DATA_PX), good), RuntimeError),
        ((Source(SMALL_PX), None), AttributeError),
    ]


def path_cases(d):
    def file(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    src, no_data, out = (
        file("in.px", SMALL_PX),
        file("no_data.px", NO_DATA_PX),
        os.path.join(d, "out.csv"),
    )
    return [
        ((src, out), None),
        ((src, out, True, False), None),
        ((os.path.join(d, "missing.px"), out), RuntimeError),
        ((no_data, out), RuntimeError),
        ((src, src), RuntimeError),
        ((src, os.path.join(d, "missing", "out.csv")), RuntimeError),
    ]


def write_large_px(path, size):
    """Writes a benchmark PX file of at least `size` bytes; returns its number of cells."""
    cells = int(size / gen_px.bytes_per_cell()) + gen_px.CELLS_PER_REGION
    return gen_px.write_px(path, cells)


CONVERT_AND_REPORT_PEAK = (
    "import cubeflat, sys\n"
    "cubeflat.convert(sys.argv[1], sys.argv[2])\n"
    "status = open('/proc/self/status').read()\n"
    "print(next(l.split()[1] for l in status.splitlines() if l.startswith('VmHWM:')))\n"
)


def large_file(d, size):
    src, dst = os.path.join(d, "large.px"), os.path.join(d, "large.csv")
    cells = write_large_px(src, size)
    input_size = os.path.getsize(src)
    start = time.perf_counter()
    child = subprocess.run(
        [sys.executable, "-c", CONVERT_AND_REPORT_PEAK, src, dst],
        capture_output=True,
        text=True,
        check=True,
    )
    seconds = time.perf_counter() - start
    peak = int(child.stdout) * 1024
    budget = 1.1 * input_size + 32 * MB
    output_size = os.path.getsize(dst)
    rows = count_lines(dst) - 1
    os.remove(dst)
    ok = peak <= budget and rows == cells
    print(
        f"large file: {input_size / MB:,.0f} MB input, {cells:,} cells -> {rows:,} rows, "
        f"{output_size / MB:,.0f} MB output in {seconds:.1f} s; peak RSS {peak / MB:.0f} MB "
        f"(budget 1.1 x input + 32 MB = {budget / MB:.0f} MB): {'PASS' if ok else 'FAIL'}"
    )
    return ok


def threads(rounds, mutations):
    script = Path(__file__).with_name("threads.py")
    args = ["--rounds", str(rounds), "--mutations", str(mutations)]
    child = subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True)
    ok = child.returncode == 0
    print(f"{child.stdout.strip() or child.stderr.strip()} (exit {child.returncode}): {'PASS' if ok else 'FAIL'}")
    return ok


def hostile_header(px, rng):
    """`px` with a byte that is not UTF-8 in one statement's keyword and in every language code,
    and its first dimension renamed to a name of a cell column in some case."""
    px = re.sub(rb"\[([A-Za-z]+)\]", b"[\\1\xff]", px)
    px = re.sub(rb'^(LANGUAGES?=.*)$', lambda m: re.sub(rb'"([A-Za-z]+)"', b'"\\1\xe9"', m.group(1)), px, flags=re.M)
    statements = [m.start() for m in re.finditer(rb"^[A-Z]", px.split(b"\nDATA=")[0], re.M)]
    if statements:
        at = rng.choice(statements) + 1
        px = px[:at] + b"\xff" + px[at:]
    stub = re.search(rb'^STUB="([^"]+)"', px, re.M)
    if stub:
        px = px.replace(b'"%s"' % stub.group(1), b'"%s"' % rng.choice([b"value", b"Value", b"SYMBOL"]))
    return px


def case_blind(name):
    return name.encode("utf-8", "surrogatepass").lower()


def pxtable_on_hostile_headers(count, seed=1):
    import pyarrow as pa
    import pxtable
    from threads import inputs, mutate

    rng = random.Random(seed)
    originals = inputs()
    converted = wrong = 0
    for _ in range(count):
        px = hostile_header(mutate(rng.choice(originals), rng), rng)
        try:
            cubeflat.convert(io.BytesIO(px), io.BytesIO())
        except RuntimeError:
            continue
        converted += 1
        try:
            t = pxtable.read(io.BytesIO(px), strict=False)
            t.metadata, t.languages, t.dimensions
            names = pa.RecordBatchReader.from_stream(t).schema.names
            ok = names[-2:] == ["value", "symbol"] and len({case_blind(n) for n in names}) == len(names)
        except Exception as e:
            print(f"pxtable: {type(e).__name__}: {e}")
            ok = False
        wrong += not ok
    print(f"pxtable: {count:,} hostile headers (seed {seed}), {converted:,} converted by convert(), "
          f"{wrong} not read alike: {'PASS' if not wrong else 'FAIL'}")
    return wrong == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts and a 20 MiB file")
    quick = parser.parse_args().quick
    stream_count, path_count, size = (1_000, 100, 20 * MB) if quick else (20_000, 2_000, 1024 * MB)
    thread_rounds, mutations = (2, 100) if quick else (20, 1_000)
    with tempfile.TemporaryDirectory() as d:
        results = [
            soak("stream route", stream_cases(), stream_count),
            soak("path route", path_cases(d), path_count),
            large_file(d, size),
            threads(thread_rounds, mutations),
            pxtable_on_hostile_headers(200 if quick else 1_000),
        ]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
