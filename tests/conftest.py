"""Fixtures and helpers shared by the Python tests of cubeflat."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import cubeflat

# region has codes and a label that needs quoting; sex has no codes, so its code column
# repeats its labels; the quoted full stop becomes an empty value.
PX = (
    b'CHARSET="ANSI";\n'
    b'STUB="region";\n'
    b'HEADING="sex";\n'
    b'VALUES("region")="North","South, East";\n'
    b'CODES("region")="N","SE";\n'
    b'VALUES("sex")="Men","Women";\n'
    b"DATA=\n"
    b"1 2\n"
    b'3 ".";\n'
)

# Expected output of PX by (include_codes, include_labels).
CSV = {
    (True, True): (
        b"region_code,region_label,sex_code,sex_label,value\n"
        b"N,North,Men,Men,1\n"
        b"N,North,Women,Women,2\n"
        b'SE,"South, East",Men,Men,3\n'
        b'SE,"South, East",Women,Women,\n'
    ),
    (True, False): b"region,sex,value\nN,Men,1\nN,Women,2\nSE,Men,3\nSE,Women,\n",
    (False, True): (
        b"region,sex,value\n"
        b"North,Men,1\n"
        b"North,Women,2\n"
        b'"South, East",Men,3\n'
        b'"South, East",Women,\n'
    ),
    (False, False): b",value\n,1\n,2\n,3\n,\n",
}

FLAGS = list(CSV)


def flag_id(flags):
    return "+".join(name for name, on in zip(("codes", "labels"), flags) if on) or "neither"


NO_DATA = b'STUB="region";\nVALUES("region")="North";\n'

DATA_NOT_FOUND = "DATA= section not found in PX file"


class Input:
    """Input object whose read() returns `result` (or raises it) and records how it was called."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def read(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Output:
    """Output object that records every call made on it.

    write() raises `error` on the call numbers in `fail_at` (1-based; "always" for every call)
    and otherwise returns `result`. flush() and close() are recorded so tests can see they
    were never called.
    """

    def __init__(self, result=None, fail_at=(), error=None):
        self.result = result
        self.fail_at = fail_at
        self.error = error
        self.calls = []

    def write(self, *args, **kwargs):
        self.calls.append(("write", args, kwargs))
        if self.fail_at == "always" or len(self.calls) in self.fail_at:
            raise self.error
        return self.result

    def flush(self):
        self.calls.append(("flush",))

    def close(self):
        self.calls.append(("close",))

    @property
    def data(self):
        return b"".join(call[1][0] for call in self.calls)


def convert_stream(px, *flags):
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out, *flags)
    return out.getvalue()


def convert_path(tmp_path, px, *flags):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(px)
    cubeflat.convert(str(src), str(dst), *flags)
    return dst.read_bytes()


def lines(csv):
    return csv.splitlines(keepends=True)


# Root writes into any folder and any file, so permission checks run as this user instead.
NOBODY = 65534


def unprivileged(argv):
    """The command `argv`, run without root's privileges."""
    if os.geteuid() != 0:
        return argv
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is needed to run as another user than root")
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv]


# Imports before giving up root's privileges: the interpreter may live where others may not read.
_CONVERT_UNPRIVILEGED = f"""
import os, sys
import cubeflat
if os.geteuid() == 0:
    os.setgroups([])
    os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
    os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
try:
    cubeflat.convert(sys.argv[1], sys.argv[2])
except RuntimeError as e:
    print(e, end="")
"""


def convert_unprivileged(src, dst):
    """The message of the RuntimeError that convert() raises without root's privileges, or None."""
    argv = [sys.executable, "-c", _CONVERT_UNPRIVILEGED, str(src), str(dst)]
    result = subprocess.run(argv, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr.decode()
    return result.stdout.decode() or None


@pytest.fixture
def unprivileged_dir():
    """A folder of the user `unprivileged` runs as, outside pytest's folder only root may enter."""
    path = Path(tempfile.mkdtemp(prefix="cubeflat-"))
    path.chmod(0o755)
    yield path
    for folder in [path, *path.rglob("*")]:
        if folder.is_dir() and not folder.is_symlink():
            folder.chmod(0o755)
    shutil.rmtree(path)


def give_away(*paths):
    """Hands `paths` to the user `unprivileged` runs as."""
    if os.geteuid() == 0:
        for path in paths:
            os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def holds_file_in(pid, folder, other_than):
    """Whether process `pid` has a file of `folder` open, named or unnamed (O_TMPFILE)."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if os.path.dirname(target) == str(folder) and target != str(other_than):
            return True
    return False
