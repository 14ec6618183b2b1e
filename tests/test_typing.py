"""The installed type stub, as mypy sees it from a user's project."""

import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

# Calls a user may write; the lines marked "wrong" must be rejected, every other line accepted.
USAGE = """\
import io
import sys

import cubeflat

cubeflat.convert("in.px", "out.csv")
cubeflat.convert("in.px", "out.csv", include_codes=True, include_labels=False)
cubeflat.convert(b"in\\xff.px", b"out.csv")
with open("in.px", "rb") as src, open("out.csv", "wb") as dst:
    cubeflat.convert(src, dst, True)
out = io.BytesIO()
cubeflat.convert(io.BytesIO(b"DATA=\\n1;"), out)
cubeflat.convert(io.BytesIO(b""), sys.stdout.buffer, False, True)
result: None = cubeflat.convert("in.px", "out.csv")
cubeflat.convert(1, 2)  # wrong
cubeflat.convert(io.StringIO(), io.BytesIO())  # wrong
cubeflat.convert(io.BytesIO(), io.StringIO())  # wrong
cubeflat.convert(io.BytesIO(), sys.stdout)  # wrong
cubeflat.convert("in.px", io.BytesIO())  # wrong
cubeflat.convert("in.px")  # wrong
cubeflat.convert("in.px", "out.csv", codes=True)  # wrong
cubeflat.convert("in.px", "out.csv", "yes")  # wrong
cubeflat.version  # wrong
"""


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300)


PXTABLE_USAGE = """\
import io
import pathlib

import pxtable

t = pxtable.read("in.px")
t = pxtable.read(pathlib.Path("in.px"), language="en", codes=True, labels=False, encoding="cp1252", strict=False)
with open("in.px", "rb") as f:
    t = pxtable.read(f)
t = pxtable.read(io.BytesIO(b"DATA=1;"))
n: int = len(t)
names: list[str] = [d.name for d in t.dimensions] + t.dimensions[0].codes + t.dimensions[0].labels
languages: list[str] = t.languages
title: str | list[str] = t.metadata["TITLE"]
capsule: object = t.__arrow_c_stream__()
pxtable.read(b"DATA=1;")  # wrong
pxtable.read(io.StringIO("DATA=1;"))  # wrong
pxtable.read("in.px", "en")  # wrong
pxtable.read("in.px", codes="yes")  # wrong
t.metadata = {}  # wrong
"""


PXTABLE_WRITE_USAGE = """\
import io
import pathlib

import pxtable

t = pxtable.read("in.px")
pxtable.write(t, "out.px")
pxtable.write(t, pathlib.Path("out.px"), stub=["a"], heading=("b",), keys=["a"], encoding="cp1252")
pxtable.write(t, io.BytesIO(), metadata={"TITLE": "t", "DECIMALS": 1, "NOTE": ["a", "b"]})
pxtable.write({"value": [1]}, "out.px")  # wrong
pxtable.write(t, io.StringIO())  # wrong
pxtable.write(t, "out.px", ["a"])  # wrong
pxtable.write(t, "out.px", metadata={"DECIMALS": 1.5})  # wrong
"""


@pytest.mark.parametrize(
    "usage", [USAGE, PXTABLE_USAGE, PXTABLE_WRITE_USAGE], ids=["cubeflat", "pxtable", "pxtable.write"]
)
def test_strict_mypy_accepts_right_calls_and_rejects_wrong_ones(tmp_path, usage):
    (tmp_path / "usage.py").write_text(usage)
    # Run outside the project, so only the installed stub can be found.
    result = run("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "usage.py", cwd=tmp_path)
    assert "import-not-found" not in result.stdout
    wrong = {n for n, line in enumerate(usage.splitlines(), 1) if line.endswith("# wrong")}
    rejected = {int(n) for n in re.findall(r"^usage\.py:(\d+): error:", result.stdout, re.M)}
    assert rejected == wrong, result.stdout


# Compiled classes have their own metaclass and a generic __init__ that refuses every call.
@pytest.mark.parametrize("module, classes", [("cubeflat", ()), ("pxtable", ("Dimension", "Finding", "Table"))])
def test_stub_matches_the_compiled_module(tmp_path, module, classes):
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("".join(f"{module}.{c}\n{module}.{c}.__init__\n" for c in classes))
    result = run("mypy.stubtest", module, "--allowlist", str(allowlist), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
