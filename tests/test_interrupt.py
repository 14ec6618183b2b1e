"""Signals stop a conversion: the exception of a Python signal handler reaches the caller.

Each case runs in a child process, whose conversion would otherwise never end: a keyed file of
a few kilobytes declares 10^12 cells, or a FIFO's writer never finishes. How fast a conversion stops is measured by
bench/limits.py, not here.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import holds_file_in

# Four dimensions of 1,000 values each; the one data row leaves every other row absent, and
# absent rows are written all the same.
HUGE_KEYED = (
    b'STUB="a","b","c";\nHEADING="d";\n'
    + b"".join(
        b'VALUES("%s")=' % d + b",".join(b'"%s%d"' % (d, i) for i in range(1000)) + b";\n"
        for d in (b"a", b"b", b"c", b"d")
    )
    + b'KEYS("a")=VALUES;\nKEYS("b")=VALUES;\nKEYS("c")=VALUES;\n'
    + b'DATA=\n"a0","b0","c0",1 2 3;\n'
)

CHILD = textwrap.dedent(
    r"""
    import os, signal, sys, cubeflat

    class Stop(Exception):
        pass

    written = []
    seen = []

    def stop(signum, frame):
        seen.append(len(written))
        raise Stop()

    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    route, src, dst = sys.argv[1:]
    try:
        if route == "fifo":
            # A writer that never finishes: the conversion blocks in a read.
            os.write(os.open(src, os.O_RDWR), b'STUB="a";\n')
            cubeflat.convert(src, dst)
        elif route == "stream":
            with open(src, "rb") as f:
                cubeflat.convert(f, type("Sink", (), {"write": staticmethod(written.append)})())
        else:
            cubeflat.convert(src, dst)
    except Stop:
        # No write() follows the one during which the signal was handled, and no file is left.
        assert len(written) == seen[0], (len(written), seen)
        assert os.listdir(os.path.dirname(src)) == [os.path.basename(src)]
        print("stopped")
    """
)


def run_child(route, src, dst):
    return subprocess.run(
        [sys.executable, "-c", CHILD, route, str(src), str(dst)], capture_output=True, timeout=10
    )


@pytest.mark.parametrize("route", ["stream", "path", "fifo"])
def test_a_signal_handler_exception_stops_an_endless_conversion(tmp_path, route):
    src, dst = tmp_path / "huge.px", tmp_path / "out.csv"
    if route == "fifo":
        os.mkfifo(src)
    else:
        src.write_bytes(HUGE_KEYED)
    result = run_child(route, src, dst)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"stopped\n", b"")


HEADER_CHILD = textwrap.dedent(
    r"""
    import signal, sys

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    route, src, dst = sys.argv[1:]
    if route == "pxtable":
        import pxtable
        read = lambda: pxtable.read(src)
    elif route == "pxtable.check":
        import pxtable
        read = lambda: pxtable.check(src)
    else:
        import cubeflat
        read = lambda: cubeflat.convert(src, dst)
    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        read()
        print("finished")
    except Stop:
        print("stopped")
    """
)


@pytest.mark.parametrize("route", ["pxtable", "pxtable.check", "cubeflat"])
def test_a_signal_handler_exception_stops_the_reading_of_a_huge_header(tmp_path, route):
    # Two million labels take seconds to split, decode and index: the handler's exception,
    # raised within, must come out of the header's loops as itself.
    src = tmp_path / "wide.px"
    src.write_bytes(b'STUB="a";\nVALUES("a")=' + b",".join(b'"v%d"' % i for i in range(2_000_000)) + b";\nDATA=\n1\n")
    result = subprocess.run([sys.executable, "-c", HEADER_CHILD, route, str(src), str(tmp_path / "out.csv")],
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"stopped\n", b"")


KILLED_CHILD = textwrap.dedent(
    r"""
    import os, sys, time
    route, src, dst = sys.argv[1:]
    if route == "convert":
        import cubeflat
        # A writer that never finishes: the conversion blocks in a read, its output open.
        os.write(os.open(src, os.O_RDWR), b'STUB="a";\n')
        cubeflat.convert(src, dst)
    else:
        import pxtable, pyarrow as pa

        class SlowSecondPass:
            # The output is open during the second pass over the data, which never comes.
            calls = 0

            def __arrow_c_stream__(self, requested_schema=None):
                SlowSecondPass.calls += 1
                if SlowSecondPass.calls == 2:
                    time.sleep(60)
                return pa.table({"r": ["a"], "value": [1.0]}).__arrow_c_stream__()

        pxtable.write(SlowSecondPass(), dst)
    """
)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL], ids=lambda s: s.name)
@pytest.mark.parametrize("route", ["convert", "write"])
def test_a_python_process_killed_by_a_signal_leaves_no_temporary_file(tmp_path, route, sig):
    src, dst = tmp_path / "in.fifo", tmp_path / "out"
    os.mkfifo(src)
    dst.write_bytes(b"old\n")
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, route, str(src), str(dst)])
    deadline = time.monotonic() + 30
    while not holds_file_in(child.pid, tmp_path, src) and time.monotonic() < deadline:
        time.sleep(0.01)
    child.send_signal(sig)
    assert child.wait(timeout=30) == -sig
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fifo", "out"]
    assert dst.read_bytes() == b"old\n"
