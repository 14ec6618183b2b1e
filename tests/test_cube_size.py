"""Cubes that no data can fill: refused before anything is written, on every route that would
write every cell of them."""

import io
import os
import re
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pytest

import cubeflat
import pxtable

CLI = str(Path(sys.executable).with_name("cubeflat"))


def values(name, n):
    return f'VALUES("{name}")=' + ",".join(f'"{name}{i}"' for i in range(n)) + ";\n"


def keyed(stub_sizes, heading_sizes, rows):
    """A keyed file: STUB dimensions s0.. (all keyed), HEADING dimensions h0..; `rows` data lines."""
    stub = [f"s{i}" for i in range(len(stub_sizes))]
    heading = [f"h{i}" for i in range(len(heading_sizes))]
    text = 'CHARSET="ANSI";\nSTUB=' + ",".join(f'"{n}"' for n in stub) + ";\nHEADING="
    text += ",".join(f'"{n}"' for n in heading) + ";\n"
    text += "".join(values(n, k) for n, k in zip(stub + heading, stub_sizes + heading_sizes))
    text += "".join(f'KEYS("{n}")=VALUES;\n' for n in stub)
    return (text + "DATA=\n" + "".join(rows) + ";\n").encode()


# 4^33 = 2^66 cells: the count overflows 64 bits; the dense twin too.
OVERFLOW_KEYED = keyed([2], [4] * 33, ['"s00",1 2 3\n'])
OVERFLOW_DENSE = OVERFLOW_KEYED.replace(b'KEYS("s0")=VALUES;\n', b"").replace(b'"s00",', b"")
# 821 bytes declaring 2 x 10^10 cells (a keyed stub of 2 x 1, ten HEADING dimensions of 10 values).
SPARSE = keyed([2, 1], [10] * 10, ['"s00","s10",1 2 3\n'])
# 11 million cells, one full row of 10,000: 1,100 times its data, just past both limits.
JUST_SPARSE = keyed([1100], [10000], ['"s00",' + "1 " * 10000 + "\n"])

OVERFLOW = "the cube has 2^64 cells or more, more than any data can fill"


def sparse_message(cells, held):
    return (f"the cube has {cells} cells, over 1000 times the {held} values its keyed rows hold: surely a "
            "mistake (--allow-sparse, or allow_sparse=True in pxtable.read, reads it all the same)")


def cli(tmp_path, px, *options):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    run = subprocess.run([CLI, *options, str(src), str(dst)], capture_output=True, timeout=60)
    return run.returncode, run.stderr.decode(), dst.exists()


CASES = [
    ("overflow keyed", OVERFLOW_KEYED, OVERFLOW, True),
    ("overflow dense", OVERFLOW_DENSE, OVERFLOW, True),
    ("sparse", SPARSE, sparse_message(20000000000, 3), False),
    ("just sparse", JUST_SPARSE, sparse_message(11000000, 10000), False),
]


@pytest.mark.parametrize("px, message, always", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_by_the_command_line_before_anything_is_written(tmp_path, px, message, always):
    assert cli(tmp_path, px) == (1, f"cubeflat: {tmp_path / 'in.px'}: {message}\n", False)
    if always:
        assert cli(tmp_path, px, "--allow-sparse") == (1, f"cubeflat: {tmp_path / 'in.px'}: {message}\n", False)


@pytest.mark.parametrize("px, message, always", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_by_pxtable(px, message, always):
    if always:  # at read(), from the header alone
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            pxtable.read(io.BytesIO(px))
        return
    table = pxtable.read(io.BytesIO(px))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        table.to_arrow()


@pytest.mark.parametrize("px", [OVERFLOW_KEYED, OVERFLOW_DENSE], ids=["keyed", "dense"])
def test_convert_refuses_an_overflowing_cube_and_writes_nothing(px):
    out = io.BytesIO()
    with pytest.raises(RuntimeError, match=f"^{re.escape(OVERFLOW)}$"):
        cubeflat.convert(io.BytesIO(px), out)
    assert out.getvalue() == b""


def test_a_sparse_cube_is_written_when_allowed(tmp_path):
    assert cli(tmp_path, JUST_SPARSE, "--allow-sparse")[:2] == (0, "")
    assert sum(1 for _ in open(tmp_path / "out.csv", "rb")) == 11000001
    # convert() writes it as it always did.
    cubeflat.convert(str(tmp_path / "in.px"), os.devnull)
    reader = pa.RecordBatchReader.from_stream(pxtable.read(io.BytesIO(JUST_SPARSE), allow_sparse=True))
    assert reader.read_next_batch().num_rows > 0


def test_small_or_filled_keyed_cubes_are_not_refused(tmp_path):
    # 1,000,000 cells for 1 value: sparse, but small.
    small = keyed([100], [10000], ['"s00",1\n'])
    assert cli(tmp_path, small)[:2] == (1, f"cubeflat: {tmp_path / 'in.px'}: data ends after 990001 of 1000000 cells\n")
    assert len(pxtable.read(io.BytesIO(small), strict=False).to_arrow()) == 1000000
