"""Stream-route conversions from several threads at once, checked against the path route.

    python tests/threads.py [--rounds N] [--mutations N] [--seed S]

Each round converts every input from 4 threads, half of them between in-memory buffers and
half between real files opened in binary mode; every output must equal the path route's.
Inputs are the shared corpus (or the test fixture when it is absent) plus `--mutations`
randomly damaged copies of them, whose conversions may fail but must fail alike on both routes.
Runs in a process of its own because a fault here ends the process; exits 0 when all is well.
"""

import argparse
import io
import os
import random
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import cubeflat

HERE = Path(__file__).resolve().parent
CORPUS = HERE.parents[0] / ".." / "shared" / "corpus"
FLAGS = [(False, True), (True, True), (True, False), (False, False)]


def inputs():
    files = sorted(CORPUS.glob("*.px")) if CORPUS.is_dir() else []
    return [f.read_bytes() for f in files] or [(HERE / "data" / "example.px").read_bytes()]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        at = rng.randrange(len(data) + 1)
        kind = rng.randrange(3)
        if kind == 0 and at < len(data):
            data[at] = rng.randrange(256)
        elif kind == 1:
            data[at:at] = rng.choice([b";", b'"', b"\n", b"\r", b"DATA=", b" ", b","])
        else:
            del data[at : at + rng.randint(1, 64)]
    return bytes(data)


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # the same failure is expected of both routes
        return (type(e).__name__, str(e))


def by_path(work, i, px, flags):
    src, dst = os.path.join(work, f"{i}.px"), os.path.join(work, f"{i}.csv")
    with open(src, "wb") as f:
        f.write(px)

    def run():
        cubeflat.convert(src, dst, *flags)
        with open(dst, "rb") as f:
            return f.read()

    return outcome(run)


def by_buffers(px, flags):
    def run():
        out = io.BytesIO()
        cubeflat.convert(io.BytesIO(px), out, *flags)
        return out.getvalue()

    return outcome(run)


def by_files(work, i, px, flags):
    src, dst = os.path.join(work, f"{i}.in"), os.path.join(work, f"{i}.out")
    with open(src, "wb") as f:
        f.write(px)

    def run():
        with open(src, "rb") as source, open(dst, "wb") as sink:
            cubeflat.convert(source, sink, *flags)
        with open(dst, "rb") as f:
            return f.read()

    return outcome(run)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mutations", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    originals = inputs()
    cases = originals + [mutate(rng.choice(originals), rng) for _ in range(args.mutations)]
    with tempfile.TemporaryDirectory() as work:
        jobs = [(i, px, FLAGS[i % len(FLAGS)]) for i, px in enumerate(cases)]
        expected = [by_path(work, i, px, flags) for i, px, flags in jobs]
        wrong = 0
        with ThreadPoolExecutor(4) as pool:
            for _ in range(args.rounds):
                futures = [
                    pool.submit(by_files, work, i, px, flags) if i % 2 else pool.submit(by_buffers, px, flags)
                    for i, px, flags in jobs
                ] + [
                    pool.submit(by_buffers, px, flags) if i % 2 else pool.submit(by_files, work, i, px, flags)
                    for i, px, flags in jobs
                ]
                results = [f.result() for f in futures]
                wrong += sum(got != expected[k % len(jobs)] for k, got in enumerate(results))
    conversions = 2 * len(cases) * args.rounds
    print(f"threads: {conversions:,} stream conversions of {len(cases)} inputs (seed {args.seed}) "
          f"on 4 threads, {wrong} wrong")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
