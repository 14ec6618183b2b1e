import io
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import cubeflat
from conftest import (
    CSV,
    DATA_NOT_FOUND,
    NO_DATA,
    NOBODY,
    PX,
    Input,
    Output,
    convert_stream,
    convert_unprivileged,
    give_away,
    lines,
)

LINES = lines(CSV[True, True])


class WriteFailed(Exception):
    pass


WRITE_ERRORS = [
    WriteFailed("disk gone"),
    OSError(28, "No space left on device"),
    KeyboardInterrupt("stop"),
]


@pytest.mark.parametrize("error", WRITE_ERRORS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("k", range(1, len(LINES) + 1))
def test_write_raising_on_kth_call(error, k):
    out = Output(fail_at={k}, error=error)
    with pytest.raises(type(error)) as caught:
        cubeflat.convert(Input(PX), out, True, True)
    assert type(caught.value) is type(error) and str(caught.value) == str(error)
    assert out.calls == [("write", (line,), {}) for line in LINES[:k]]


@pytest.mark.parametrize("error", WRITE_ERRORS, ids=lambda e: type(e).__name__)
def test_write_raising_on_every_call(error):
    out = Output(fail_at="always", error=error)
    with pytest.raises(type(error)) as caught:
        cubeflat.convert(Input(PX), out, True, True)
    assert type(caught.value) is type(error) and str(caught.value) == str(error)
    assert out.calls == [("write", (LINES[0],), {})]


@pytest.mark.parametrize(
    "result",
    [None, True, False, "short", object()],
    ids=["None", "True", "False", "str", "object"],
)  # counts that cannot be (0, negative, too large): tests/test_py_io.py
def test_write_result_other_than_a_short_count_means_all_was_taken(result):
    out = Output(result=result)
    cubeflat.convert(Input(PX), out, True, True)
    assert out.calls == [("write", (line,), {}) for line in LINES]


class Trickle:
    """write() that takes at most `most` bytes of each call, as a raw file may, and says so."""

    def __init__(self, most):
        self.most = most
        self.calls = []

    def write(self, data):
        self.calls.append(data)
        return min(len(data), self.most)


@pytest.mark.parametrize("most", [1, 2, 7, 1000])
def test_short_writes_are_completed_with_the_rest(most):
    out = Trickle(most)
    cubeflat.convert(Input(PX), out, True, True)
    assert b"".join(call[:most] for call in out.calls) == CSV[True, True]
    # Every call after a short one offers exactly what was left of it.
    expected = [line[k:] for line in LINES for k in range(0, len(line), most)]
    assert out.calls == expected


def test_short_write_then_failure_stops_at_the_failure():
    class ShortThenFail(Trickle):
        def write(self, data):
            if len(self.calls) == 2:
                raise WriteFailed("gone")
            return super().write(data)

    out = ShortThenFail(5)
    with pytest.raises(WriteFailed):
        cubeflat.convert(Input(PX), out, True, True)
    assert out.calls == [LINES[0], LINES[0][5:]]


def test_text_mode_file_as_output(tmp_path):
    with open(tmp_path / "out.csv", "w") as out:
        with pytest.raises(TypeError) as caught:
            cubeflat.convert(Input(PX), out)
    assert str(caught.value) == "write() argument must be str, not bytes"
    assert (tmp_path / "out.csv").read_bytes() == b""


def test_text_buffer_as_output():
    out = io.StringIO()
    with pytest.raises(TypeError) as caught:
        cubeflat.convert(Input(PX), out)
    assert str(caught.value) == "string argument expected, got 'bytes'"
    assert out.getvalue() == ""


class ReadFailed(Exception):
    pass


@pytest.mark.parametrize(
    "error", [ReadFailed("source gone"), OSError(5, "Input/output error")], ids=repr
)
def test_read_raising_reaches_the_caller_before_write_is_looked_up(error):
    with pytest.raises(type(error)) as caught:
        cubeflat.convert(Input(error), object())
    assert caught.value is error


@pytest.mark.parametrize(
    "result, type_name",
    [
        ("DATA=\n1\n", "str"),
        (bytearray(PX), "bytearray"),
        (memoryview(PX), "memoryview"),
        (None, "NoneType"),
        ([PX], "list"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_read_returning_non_bytes(result, type_name):
    src = Input(result)
    with pytest.raises(TypeError) as caught:
        cubeflat.convert(src, object())
    assert str(caught.value) == f"Object of type '{type_name}' is not an instance of 'bytes'"
    assert src.calls == [((), {})]


def test_text_mode_file_as_input(tmp_path):
    (tmp_path / "in.px").write_bytes(PX)
    with open(tmp_path / "in.px") as src:
        with pytest.raises(TypeError) as caught:
            cubeflat.convert(src, object())
    assert str(caught.value) == "Object of type 'str' is not an instance of 'bytes'"


def test_read_returning_empty_bytes():
    out = Output()
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(Input(b""), out)
    assert str(caught.value) == DATA_NOT_FOUND
    assert out.calls == []


def test_read_returning_bytes_subclass():
    class Data(bytes):
        pass

    out = Output()
    cubeflat.convert(Input(Data(PX)), out, True, True)
    assert out.calls == [("write", (line,), {}) for line in LINES]


class WriteOnly:
    def write(self, text):
        raise AssertionError("nothing may be written to sys.stdout")


class FlushOnly:
    def flush(self):
        raise AssertionError("sys.stdout may not be flushed")


@pytest.mark.parametrize(
    "stdout", [None, WriteOnly(), FlushOnly(), Output()], ids=["None", "no flush", "no write", "recording"]
)
def test_stream_route_neither_needs_nor_touches_stdout(monkeypatch, stdout):
    monkeypatch.setattr(sys, "stdout", stdout)
    assert convert_stream(PX) == CSV[False, True]
    if isinstance(stdout, Output):
        assert stdout.calls == []


def test_stream_route_works_when_sys_cannot_be_imported():
    modules, saved = sys.modules, sys.modules["sys"]
    modules["sys"] = None
    try:
        result = convert_stream(PX)
    finally:
        modules["sys"] = saved
    assert result == CSV[False, True]


def test_stream_route_from_several_threads():
    # A fault shared between threads ends the process, so the check runs in one of its own.
    script = Path(__file__).with_name("threads.py")
    result = subprocess.run([sys.executable, str(script), "--rounds", "3"], capture_output=True, timeout=600)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr.decode()
    assert result.stdout.endswith(b" 0 wrong\n")


OLD = b"previous content\n"


def missing_input(d):
    return d / "missing.px", d / "out.csv"


def directory_input(d):
    (d / "sub").mkdir()
    return d / "sub", d / "out.csv"


def output_in_missing_directory(d):
    return d / "in.px", d / "missing" / "out.csv"


def directory_output(d):
    (d / "sub").mkdir()
    return d / "in.px", d / "sub"


def symlink_loop_output(d):
    (d / "out.csv").symlink_to("out.csv")
    return d / "in.px", d / "out.csv"


def closed_descriptor_output(d):
    return d / "in.px", "/dev/fd/1000000"


def full_device_output(d):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    return d / "in.px", "/dev/full"


@pytest.mark.parametrize(
    "make_paths, message",
    [
        (missing_input, "Failed to open input file"),
        (directory_input, "Failed to open input file"),
        (output_in_missing_directory, "Failed to open output file"),
        (directory_output, "Failed to open output file"),
        (symlink_loop_output, "Failed to open output file"),
        (closed_descriptor_output, "Failed to open output file"),
        (full_device_output, "Failed to write output file"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_path_route_failures(tmp_path, make_paths, message):
    (tmp_path / "in.px").write_bytes(PX)
    src, dst = make_paths(tmp_path)
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(str(src), str(dst))
    assert str(caught.value) == message  # a path with a NUL byte: tests/test_py_io.py
    if make_paths is symlink_loop_output:
        assert os.readlink(dst) == "out.csv"


@pytest.mark.parametrize("make_paths", [missing_input, directory_input], ids=lambda f: f.__name__)
def test_unreadable_input_leaves_existing_output_alone(tmp_path, make_paths):
    src, dst = make_paths(tmp_path)
    dst.write_bytes(OLD)
    with pytest.raises(RuntimeError, match="^Failed to open input file$"):
        cubeflat.convert(str(src), str(dst))
    assert dst.read_bytes() == OLD


def same_path(d):
    return d / "in.px"


def other_spelling(d):
    return d / "." / ".." / d.name / "in.px"


def symbolic_link(d):
    (d / "link.px").symlink_to(d / "in.px")
    return d / "link.px"


def hard_link(d):
    (d / "link.px").hardlink_to(d / "in.px")
    return d / "link.px"


@pytest.mark.parametrize(
    "make_output", [same_path, other_spelling, symbolic_link, hard_link], ids=lambda f: f.__name__
)
def test_same_file_in_and_out_keeps_its_content(tmp_path, make_output):
    src = tmp_path / "in.px"
    src.write_bytes(PX)
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(str(src), str(make_output(tmp_path)))
    assert str(caught.value) == "Input and output paths refer to the same file"
    assert src.read_bytes() == PX


def test_existing_output_is_replaced(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    dst.write_bytes(OLD * 100)
    cubeflat.convert(str(src), str(dst))
    assert dst.read_bytes() == CSV[False, True]


@pytest.mark.parametrize("existing", [OLD, None], ids=["existing output", "no output"])
@pytest.mark.parametrize(
    "px, message",
    [(NO_DATA, DATA_NOT_FOUND), (b"DATA=\n1\n", None)],
    ids=["no DATA=", "success"],
)
def test_output_is_replaced_only_by_a_finished_conversion(tmp_path, existing, px, message):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    if existing is not None:
        dst.write_bytes(existing)
    if message:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            cubeflat.convert(str(src), str(dst))
        assert (dst.read_bytes() if dst.exists() else None) == existing
    else:
        cubeflat.convert(str(src), str(dst))
        assert dst.read_bytes() == b",value\n,1\n"
    left = ["in.px", "out.csv"] if dst.exists() else ["in.px"]
    assert sorted(p.name for p in tmp_path.iterdir()) == left


def test_failed_read_leaves_the_output_as_it_was(tmp_path):
    # /proc/self/mem opens, but reading from its start fails.
    dst = tmp_path / "out.csv"
    dst.write_bytes(OLD)
    with pytest.raises(RuntimeError, match="^Failed to read input file$"):
        cubeflat.convert("/proc/self/mem", str(dst))
    assert dst.read_bytes() == OLD
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_replaced_output_keeps_its_permission_bits(tmp_path, mode):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    dst.write_bytes(OLD)
    dst.chmod(mode)
    cubeflat.convert(str(src), str(dst))
    assert (dst.read_bytes(), dst.stat().st_mode & 0o777) == (CSV[False, True], mode)


def test_new_output_gets_the_permissions_of_a_new_file(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    umask = os.umask(0o027)
    try:
        cubeflat.convert(str(src), str(dst))
    finally:
        os.umask(umask)
    assert dst.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("target_exists", [True, False], ids=["to a file", "dangling"])
def test_output_through_a_symlink_replaces_the_file_it_points_to(tmp_path, target_exists):
    src, target, link = tmp_path / "in.px", tmp_path / "sub" / "real.csv", tmp_path / "link.csv"
    src.write_bytes(PX)
    target.parent.mkdir()
    if target_exists:
        target.write_bytes(OLD)
    link.symlink_to(os.path.join("sub", "real.csv"))
    cubeflat.convert(str(src), str(link))
    assert link.is_symlink()
    assert target.read_bytes() == CSV[False, True]
    assert sorted(p.name for p in target.parent.iterdir()) == ["real.csv"]


def test_outputs_that_are_not_regular_files_are_written_in_place(tmp_path):
    src, fifo = tmp_path / "in.px", tmp_path / "fifo"
    src.write_bytes(PX)
    cubeflat.convert(str(src), os.devnull)
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    cubeflat.convert(str(src), str(fifo))
    assert reader.communicate(timeout=60)[0] == CSV[False, True]
    assert fifo.is_fifo()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "in.px"]


@pytest.mark.parametrize("locked", ["folder", "output", "nothing"])
def test_an_output_the_user_may_not_write_is_refused(unprivileged_dir, locked):
    # A folder that takes no new file, or an output without write permission: nothing is
    # truncated or replaced. With neither, the output is replaced.
    src, folder = unprivileged_dir / "in.px", unprivileged_dir / "sub"
    dst = folder / "out.csv"
    src.write_bytes(PX)
    folder.mkdir()
    dst.write_bytes(OLD)
    give_away(unprivileged_dir, src, folder, dst)
    dst.chmod(0o444 if locked == "output" else 0o666)
    folder.chmod(0o555 if locked == "folder" else 0o755)
    message = convert_unprivileged(src, dst)
    if locked == "nothing":
        assert (message, dst.read_bytes()) == (None, CSV[False, True])
    else:
        assert (message, dst.read_bytes()) == ("Failed to open output file", OLD)
    assert [p.name for p in folder.iterdir()] == ["out.csv"]


def test_root_replacing_another_users_file_keeps_its_owner_and_group(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root gives a file away")
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    dst.write_bytes(OLD)
    dst.chmod(0o640)
    os.chown(dst, NOBODY, NOBODY)
    cubeflat.convert(str(src), str(dst))
    st = dst.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (NOBODY, NOBODY, 0o640)
    assert dst.read_bytes() == CSV[False, True]


def test_a_descriptor_path_is_written_at_the_descriptors_offset(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    with open(dst, "wb", buffering=0) as out:
        out.write(b"A\n")
        inode = os.fstat(out.fileno()).st_ino
        cubeflat.convert(str(src), f"/proc/self/fd/{out.fileno()}")
        out.write(b"B\n")
    assert dst.read_bytes() == b"A\n" + CSV[False, True] + b"B\n"
    assert dst.stat().st_ino == inode
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px", "out.csv"]


def one_object(src, hard):
    return [open(src, "r+b")] * 2


def two_objects(src, hard):
    return [open(src, "rb"), open(src, "ab")]


def hard_linked_objects(src, hard):
    return [open(src, "rb"), open(hard, "ab")]


def one_memory_stream(src, hard):
    return [io.BytesIO(PX)] * 2


@pytest.mark.parametrize(
    "open_pair", [one_object, two_objects, hard_linked_objects, one_memory_stream], ids=lambda f: f.__name__
)
def test_one_file_as_input_and_output_is_refused(tmp_path, open_pair):
    src, hard = tmp_path / "in.px", tmp_path / "hard.px"
    src.write_bytes(PX)
    hard.hardlink_to(src)
    src_in, dst = open_pair(src, hard)
    try:
        with pytest.raises(RuntimeError) as caught:
            cubeflat.convert(src_in, dst)
        assert str(caught.value) == "Input and output paths refer to the same file"
        assert dst.tell() == 0 if isinstance(dst, io.BytesIO) else True
    finally:
        src_in.close()
        dst.close()
    assert src.read_bytes() == PX


def big_px(rows=2000, cols=100):
    """Megabytes of CSV, far beyond what a pipe holds."""
    return (
        b'STUB="row";\nHEADING="col";\n'
        + b'VALUES("row")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
        + b'VALUES("col")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
        + b"DATA=\n" + b"".join(b"1 " * cols + b"\n" for _ in range(rows)) + b";\n"
    )


def nonblocking_pipe():
    """The read end, and the write end as a raw stream whose write() returns None when full."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    return r, open(w, "wb", buffering=0)


def test_a_raw_stream_that_would_block_is_waited_for(tmp_path):
    px, copy = big_px(), tmp_path / "copy.csv"
    r, out = nonblocking_pipe()
    with open(copy, "wb") as sink:
        reader = subprocess.Popen(["cat"], stdin=r, stdout=sink)
    os.close(r)
    with out:
        cubeflat.convert(io.BytesIO(px), out)
    assert reader.wait(timeout=60) == 0
    assert copy.read_bytes() == convert_stream(px)


def test_waiting_on_a_raw_stream_stops_at_a_signal():
    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop

    r, out = nonblocking_pipe()  # nobody reads: the pipe fills and stays full
    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(Stop):
            cubeflat.convert(io.BytesIO(big_px()), out)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        out.close()
        os.close(r)
