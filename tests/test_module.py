import io
import os
import pathlib
import shutil
import subprocess
import sys
import types

import pytest

import cubeflat
from conftest import (
    CSV,
    DATA_NOT_FOUND,
    FLAGS,
    NO_DATA,
    PX,
    Input,
    Output,
    convert_path,
    convert_stream,
    flag_id,
    lines,
)

PARAMETERS = (
    "input: object, output: object, include_codes: bool = False, include_labels: bool = True"
)
SIGNATURE = f"convert({PARAMETERS}) -> None"

DOC = (
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have read()).\n"
    "            output: Output file path (str) or file-like object (must have write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        "
)

MODULE_ATTRS = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def incompatible(invoked_with):
    return (
        "convert(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. ({PARAMETERS}) -> None\n\nInvoked with: {invoked_with}"
    )


def test_namespace_holds_convert_and_the_version_only():
    assert set(vars(cubeflat)) == MODULE_ATTRS | {"convert", "__version__"}
    assert cubeflat.__doc__ is None
    assert isinstance(cubeflat.convert, types.BuiltinFunctionType)


def test_docstring():
    assert len(DOC) == 423
    assert cubeflat.convert.__doc__ == SIGNATURE + "\n\n" + DOC + "\n"


@pytest.mark.skipif(not shutil.which("nm"), reason="needs nm")
def test_module_exports_the_native_entry_points():
    dynamic = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", cubeflat.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    for symbol in ("PyInit_cubeflat", "cubeflat::convert_stream_binary(", "cubeflat::convert("):
        assert symbol in dynamic


def test_reimport_after_removal_keeps_the_registered_function():
    code = (
        "import sys, cubeflat\n"
        "first = cubeflat.convert\n"
        "del sys.modules['cubeflat']\n"
        "import cubeflat\n"
        "assert cubeflat.convert is first\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("flags", FLAGS, ids=flag_id)
def test_path_route_layouts(tmp_path, flags):
    assert convert_path(tmp_path, PX, *flags) == CSV[flags]


@pytest.mark.parametrize("flags", FLAGS, ids=flag_id)
def test_stream_route_layouts(flags):
    assert convert_stream(PX, *flags) == CSV[flags]


def test_defaults_are_labels_without_codes(tmp_path):
    assert convert_path(tmp_path, PX) == CSV[False, True]
    assert convert_stream(PX) == CSV[False, True]


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize(
    "include_codes, include_labels, layout",
    [
        (1, 0, (True, False)),
        (2, 1, (True, True)),
        (0.0, 1.0, (False, True)),
        (None, None, (False, False)),
        (False, None, (False, False)),
        (Truth(True), Truth(False), (True, False)),
    ],
)
def test_boolean_like_flags(tmp_path, include_codes, include_labels, layout):
    assert convert_path(tmp_path, PX, include_codes, include_labels) == CSV[layout]
    assert convert_stream(PX, include_codes, include_labels) == CSV[layout]


def test_keywords_in_any_order(tmp_path):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    cubeflat.convert(include_labels=False, output=str(dst), include_codes=True, input=str(src))
    assert dst.read_bytes() == CSV[True, False]
    out = io.BytesIO()
    cubeflat.convert(output=out, include_labels=True, input=io.BytesIO(PX), include_codes=True)
    assert out.getvalue() == CSV[True, True]


class RaisingTruth:
    def __bool__(self):
        raise ValueError("no truth")

    def __repr__(self):
        return "RaisingTruth()"


@pytest.mark.parametrize(
    "args, kwargs, invoked_with",
    [
        (
            ("in.px", "out.csv"),
            {"include_codes": "yes"},
            "'in.px', 'out.csv'; kwargs: include_codes='yes'",
        ),
        (("in.px", "out.csv", False, b"1"), {}, "'in.px', 'out.csv', False, b'1'"),
        (("in.px", "out.csv", []), {}, "'in.px', 'out.csv', []"),
        (("in.px",), {}, "'in.px'"),
        (("in.px", "out.csv", True, True, True), {}, "'in.px', 'out.csv', True, True, True"),
        (("in.px", "out.csv"), {"codes": True}, "'in.px', 'out.csv'; kwargs: codes=True"),
    ],
)
def test_unmatched_arguments_are_rejected_before_any_file_is_opened(
    tmp_path, monkeypatch, args, kwargs, invoked_with
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.px").write_bytes(PX)
    with pytest.raises(TypeError) as caught:
        cubeflat.convert(*args, **kwargs)
    assert str(caught.value) == incompatible(invoked_with)
    assert not (tmp_path / "out.csv").exists()


def test_flag_whose_truth_raises_is_rejected_and_its_error_cleared():
    with pytest.raises(TypeError) as caught:
        cubeflat.convert("in.px", "out.csv", RaisingTruth())
    assert str(caught.value) == incompatible("'in.px', 'out.csv', RaisingTruth()")
    assert caught.value.__context__ is None and caught.value.__cause__ is None


def test_str_subclass_is_a_path(tmp_path):
    class Path(str):
        pass

    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX)
    cubeflat.convert(Path(src), Path(dst))
    assert dst.read_bytes() == CSV[False, True]


@pytest.mark.parametrize(
    "make_input, message",
    [
        (lambda src: pathlib.Path(src), "'PosixPath' object has no attribute 'read'"),
        (lambda src: str(src).encode(), "'bytes' object has no attribute 'read'"),
        (lambda src: None, "'NoneType' object has no attribute 'read'"),
        (lambda src: str(src), "'str' object has no attribute 'read'"),
    ],
    ids=["path-like", "bytes", "None", "str"],
)
def test_input_without_read(tmp_path, make_input, message):
    src = tmp_path / "in.px"
    src.write_bytes(PX)
    out = Output()
    with pytest.raises(AttributeError) as caught:
        cubeflat.convert(make_input(src), out)
    assert str(caught.value) == message
    assert out.calls == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]


@pytest.mark.parametrize(
    "make_output, message",
    [
        (lambda dst: str(dst), "'str' object has no attribute 'write'"),
        (lambda dst: None, "'NoneType' object has no attribute 'write'"),
        (lambda dst: pathlib.Path(dst), "'PosixPath' object has no attribute 'write'"),
    ],
    ids=["str", "None", "path-like"],
)
def test_output_without_write_fails_after_the_input_was_read(tmp_path, make_output, message):
    src = io.BytesIO(PX)
    with pytest.raises(AttributeError) as caught:
        cubeflat.convert(src, make_output(tmp_path / "out.csv"))
    assert str(caught.value) == message
    assert src.tell() == len(PX)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", [os.fsdecode, bytes], ids=["surrogateescape str", "bytes"])
def test_file_names_that_are_not_utf8(tmp_path, name):
    src, dst = os.fsencode(tmp_path / "in") + b"\xff.px", os.fsencode(tmp_path / "out") + b"\x80.csv"
    with open(src, "wb") as f:
        f.write(PX)
    cubeflat.convert(name(src), name(dst))
    with open(dst, "rb") as f:
        assert f.read() == CSV[False, True]
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(name(src + b"\x80"), name(dst))
    assert str(caught.value) == "Failed to open input file"


def test_a_str_path_that_has_no_file_system_encoding(tmp_path):
    (tmp_path / "in.px").write_bytes(PX)
    with pytest.raises(UnicodeEncodeError):
        cubeflat.convert(str(tmp_path / "in.px"), str(tmp_path / "out\ud800.csv"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]


UTF16 = "UTF-16 files are not supported; convert the file to UTF-8"


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-16-be"])
def test_utf16_files_are_refused_before_anything_is_written(tmp_path, encoding):
    px = PX.decode("latin-1").encode(encoding)
    out = Output()
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(Input(px), out)
    assert (str(caught.value), out.calls) == (UTF16, [])
    with pytest.raises(RuntimeError) as caught:
        convert_path(tmp_path, px)
    assert str(caught.value) == UTF16
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]


@pytest.mark.parametrize("px", [b"", NO_DATA, b"DATA\n1 2\n", b" DATA=\n1\n", b"data=\n1\n"])
def test_data_section_not_found(tmp_path, px):
    out = Output()
    with pytest.raises(RuntimeError) as caught:
        cubeflat.convert(Input(px), out)
    assert str(caught.value) == DATA_NOT_FOUND
    assert out.calls == []

    with pytest.raises(RuntimeError) as caught:
        convert_path(tmp_path, px)
    assert str(caught.value) == DATA_NOT_FOUND
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]


@pytest.mark.parametrize("flags", FLAGS, ids=flag_id)
def test_write_receives_one_bytes_object_per_line(flags):
    src, out = Input(PX), Output()
    cubeflat.convert(src, out, *flags)
    assert src.calls == [((), {})]
    assert out.calls == [("write", (line,), {}) for line in lines(CSV[flags])]
    assert all(type(call[1][0]) is bytes for call in out.calls)


def test_input_is_read_from_its_current_position_and_not_closed():
    src = io.BytesIO(b"junk that is not read\n" + PX)
    src.seek(len(b"junk that is not read\n"))
    out = io.BytesIO()
    cubeflat.convert(src, out)
    assert out.getvalue() == CSV[False, True]
    assert not src.closed and not out.closed


# Inputs whose output the two routes must agree on: line ends, bytes passed through
# untouched (NUL, 0xFF, UTF-8), no dimensions, empty data section, a keyed layout.
ROUTE_CASES = {
    "lf": PX,
    "crlf": PX.replace(b"\n", b"\r\n"),
    "cr": PX.replace(b"\n", b"\r"),
    "raw bytes": b'STUB="\xc3\x85r";\nVALUES("\xc3\x85r")="a\x00b","\xff";\nDATA=\n7 8\n',
    "no dimensions": b"DATA=\n5 6\n",
    "empty data": b'STUB="r";\nDATA=\n',
    "keyed": (
        b'STUB="r","a";\nHEADING="s";\n'
        b'VALUES("r")="x","y";\nVALUES("a")="0","1";\nVALUES("s")="m","w";\n'
        b'KEYS("a")=VALUES;\nKEYS("r")=VALUES;\n'
        b'DATA=\n"1","y",5 6\n"0","x",1 2\n'
    ),
}


@pytest.mark.parametrize("flags", FLAGS, ids=flag_id)
@pytest.mark.parametrize("px", ROUTE_CASES.values(), ids=ROUTE_CASES.keys())
def test_path_route_equals_stream_route(tmp_path, px, flags):
    assert convert_path(tmp_path, px, *flags) == convert_stream(px, *flags)


@pytest.mark.parametrize(
    "px, csv",
    [
        (ROUTE_CASES["raw bytes"], b"\xc3\x85r,value\na\x00b,7\n\xff,8\n"),
        (ROUTE_CASES["no dimensions"], b",value\n,5\n"),
        (ROUTE_CASES["empty data"], b"r,value\n"),
        (
            ROUTE_CASES["keyed"],
            b"r,a,s,value\nx,0,m,1\nx,0,w,2\nx,1,m,0\nx,1,w,0\n"
            b"y,0,m,0\ny,0,w,0\ny,1,m,5\ny,1,w,6\n",
        ),
    ],
    ids=["raw bytes", "no dimensions", "empty data", "keyed"],
)
def test_stream_route_output(px, csv):
    out = Output()
    cubeflat.convert(Input(px), out)
    assert out.calls == [("write", (line,), {}) for line in lines(csv)]
