"""What `cubeflat --check` and `cubeflat --info --json` cost.

    python bench/bench_check.py [--quick] [--cli CLI] [--baseline CLI]

- check: `cubeflat --check IN` against `cubeflat IN /dev/null` on the generated 52 MB file,
  interleaved rounds of fresh processes; the check must take at most 1.2 times as long. With
  --baseline, the conversion of another build's command runs beside them.
- memory: peak RSS of each, and of --check on the hostile inputs of limits.py (the whole data
  section on one line; a keyed file), so that memory stays flat on the dense ones.
- survey: `cubeflat --info --json` over the corpus in one process, files per second.
- stop: how long `cubeflat --check` of one VALUES list of as many items as the file has cells
  (at least 2 M) takes, and the seconds from SIGINT, sent a third of that time in, to its end.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gen_px
import limits

CLI = str(Path(sys.executable).parent / "cubeflat")
CORPUS = Path(__file__).resolve().parents[1] / ".." / "shared" / "corpus"
MB = 1e6


def measure(argv):
    """Seconds and peak RSS (bytes, by /usr/bin/time) of one fresh process, its output thrown away."""
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *argv], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        return seconds, int(rss.read().split()[-1]) * 1024


def stop_after(argv, after):
    """Seconds from SIGINT, sent `after` seconds into a fresh process, to its end."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=limits.default_signals)
    time.sleep(after)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=120)
    return time.monotonic() - sent


def run(work, cells, rounds, cli=CLI, baseline=None):
    src = work / "generated.px"
    gen_px.write_px(src, cells)
    commands = {"convert": [cli, str(src), "/dev/null"], "check": [cli, "--check", str(src)]}
    if baseline:
        commands["convert (baseline)"] = [baseline, str(src), "/dev/null"]
    times = {name: [] for name in commands}
    peaks = {name: 0 for name in commands}
    for _ in range(rounds):
        for name, argv in commands.items():
            seconds, peak = measure(argv)
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
    lines = [f"cores given: {len(os.sched_getaffinity(0))}; load {os.getloadavg()[0]:.1f}; "
             f"{src.stat().st_size / MB:.0f} MB, {rounds} interleaved rounds", "",
             "| command | median s | peak RSS MB |", "|---|---|---|"]
    for name in commands:
        lines.append(f"| {name} | {statistics.median(times[name]):.3f} | {peaks[name] / MB:.1f} |")
    ratio = statistics.median(times["check"]) / statistics.median(times["convert"])
    lines += ["", f"check / convert: {ratio:.2f} (limit 1.20)"]
    for name, path in [("one line", limits.one_line_file(work, cells // 2)), ("keyed", limits.keyed_file(work, cells // 2)[0])]:
        seconds, peak = measure([cli, "--check", str(path)])
        lines.append(f"--check, {name} ({path.stat().st_size / MB:.0f} MB): {seconds:.2f} s, peak RSS {peak / MB:.1f} MB")
    items = max(cells, 2_000_000)
    long_list, _ = limits.long_list_file(work, items)
    whole, _ = measure([cli, "--check", str(long_list)])
    stop = stop_after([cli, "--check", str(long_list)], whole / 3)
    lines.append(f"--check, one list of {items:,} items: {whole:.2f} s; stopped {stop:.2f} s after "
                 f"SIGINT sent {whole / 3:.2f} s in")
    long_list.unlink()
    files = sorted(CORPUS.glob("*.px")) if CORPUS.is_dir() else []
    if files:
        seconds, _ = measure([cli, "--info", "--json", *map(str, files)])
        lines.append(f"--info --json over the {len(files)} corpus files: {len(files) / seconds:.0f} files/s")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round on a small file")
    parser.add_argument("--cli", default=CLI, help="the cubeflat command measured (default: the installed one)")
    parser.add_argument("--baseline", help="another build's cubeflat command, to convert beside")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="cubeflat-check-") as work:
        cells = 200_000 if args.quick else gen_px.DEFAULT_CELLS
        print(run(Path(work), cells, 1 if args.quick else 5, args.cli, args.baseline))


if __name__ == "__main__":
    main()
