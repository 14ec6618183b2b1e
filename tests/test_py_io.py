"""The Python I/O both modules share: one rule for what write() returns, and paths refused as
open() refuses them. Every case runs against cubeflat.convert and pxtable.write."""

import io
import os
import subprocess

import pyarrow as pa
import pytest

import cubeflat
import pxtable
from conftest import PX, convert_stream
from test_faults import big_px

SMALL = pa.table({"region": ["North", "North", "South"], "year": ["2023", "2024", "2024"], "value": [1.5, None, 3.0]})
BIG_PX = big_px()  # megabytes, far beyond what a pipe holds
BIG = pa.table({"row": [f"r{i}" for i in range(20000) for _ in "abcdefghij"],
                "col": list("abcdefghij") * 20000, "value": [float(i) for i in range(200000)]})


def px_text(table):
    out = io.BytesIO()
    pxtable.write(table, out)
    return out.getvalue()


# face: (deliver a small or a big output to a file object or path, the bytes a complete delivery gives)
FACES = {
    "convert": (lambda target, big=False: cubeflat.convert(io.BytesIO(BIG_PX if big else PX), target),
                lambda big=False: convert_stream(BIG_PX if big else PX)),
    "write": (lambda target, big=False: pxtable.write(BIG if big else SMALL, target),
              lambda big=False: px_text(BIG if big else SMALL)),
}


class Sink:
    """write() that records what it is given and returns `answer(data, call number)`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def write(self, data):
        self.calls.append(bytes(data))
        return self.answer(data, len(self.calls))


class RawSink(io.RawIOBase):
    """A raw stream on /dev/null whose write() would block (None) on every second call."""

    def __init__(self):
        self.fd = os.open(os.devnull, os.O_WRONLY)
        self.taken = []
        self.calls = 0

    def writable(self):
        return True

    def fileno(self):
        return self.fd

    def write(self, data):
        self.calls += 1
        if self.calls % 2:
            return None
        self.taken.append(bytes(data))
        return len(data)

    def close(self):
        os.close(self.fd)
        super().close()


def taken_by(sink, most=None):
    return b"".join(call[:most] for call in sink.calls)


TAKEN_WHOLE = [
    ("None", lambda data, n: None),
    ("the length", lambda data, n: len(data)),
    ("True", lambda data, n: True),
    ("False", lambda data, n: False),
    ("a str", lambda data, n: "done"),
    ("an object", lambda data, n: object()),
]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("answer", [a for _, a in TAKEN_WHOLE], ids=[i for i, _ in TAKEN_WHOLE])
def test_a_result_other_than_a_count_means_all_was_taken(face, answer):
    deliver, expected = FACES[face]
    sink = Sink(answer)
    deliver(sink)
    assert taken_by(sink) == expected()


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("most", [1, 7, 4096])
def test_short_counts_are_completed_with_the_rest(face, most):
    deliver, expected = FACES[face]
    sink = Sink(lambda data, n: min(len(data), most))
    deliver(sink)
    assert taken_by(sink, most) == expected()
    # Every call after a short one offers exactly what was left of it.
    for offered, next_call in zip(sink.calls, sink.calls[1:]):
        if len(offered) > most:
            assert next_call == offered[most:]


BAD_COUNTS = [
    ("zero", lambda n: 0, "0"),
    ("negative", lambda n: -1, "-1"),
    ("huge negative", lambda n: -(2**100), str(-(2**100))),
    ("one more than given", lambda n: n + 1, None),
    ("huge", lambda n: 2**100, str(2**100)),
]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("count, shown", [(c, s) for _, c, s in BAD_COUNTS], ids=[i for i, _, _ in BAD_COUNTS])
def test_a_count_that_cannot_be_is_an_os_error_and_the_last_call(face, count, shown):
    deliver, _ = FACES[face]
    sink = Sink(lambda data, n: count(len(data)) if n == 2 else len(data))
    with pytest.raises(OSError) as caught:
        deliver(sink, big=True)
    given = len(sink.calls[1])
    shown = shown or str(given + 1)
    assert str(caught.value) == (
        f"write() returned {shown} when given {given} bytes: a count of the bytes taken is from 1 to {given}")
    assert len(sink.calls) == 2


@pytest.mark.parametrize("face", FACES)
def test_a_raw_stream_that_would_block_gets_every_byte(face):
    deliver, expected = FACES[face]
    with RawSink() as sink:
        deliver(sink, big=True)
        assert b"".join(sink.taken) == expected(big=True)


@pytest.mark.parametrize("face", FACES)
def test_a_nonblocking_pipe_gets_every_byte(face, tmp_path):
    deliver, expected = FACES[face]
    copy = tmp_path / "copy"
    r, w = os.pipe()
    os.set_blocking(w, False)
    with open(copy, "wb") as sink:
        reader = subprocess.Popen(["cat"], stdin=r, stdout=sink)
    os.close(r)
    with open(w, "wb", buffering=0) as out:
        deliver(out, big=True)
    assert reader.wait(timeout=60) == 0
    assert copy.read_bytes() == expected(big=True)


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("which", ["output", "input"])
def test_a_path_with_a_nul_byte_is_refused_as_open_refuses_it(tmp_path, face, as_bytes, which):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious\n")
    (tmp_path / "in.px").write_bytes(PX)
    nul = str(victim) + "\0.px"
    if face == "write":
        path = BytesPath(os.fsencode(nul)) if as_bytes else nul  # pxtable takes bytes through os.fspath
        call = (lambda: pxtable.read(path)) if which == "input" else (lambda: pxtable.write(SMALL, path))
    else:
        paths = [str(tmp_path / "in.px"), nul] if which == "output" else [nul, str(tmp_path / "out.csv")]
        call = lambda: cubeflat.convert(*[os.fsencode(p) if as_bytes else p for p in paths])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(nul, "wb")
    assert victim.read_bytes() == b"precious\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px", "victim"]
