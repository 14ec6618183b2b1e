"""pxtable: PX files read as Arrow tables, checked through every consumer against the CSV route."""

import csv
import datetime
import ctypes
import errno
import functools
import io
import math
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import pxtable
from conftest import PX, convert_stream

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")
duckdb = pytest.importorskip("duckdb")
np = pytest.importorskip("numpy")

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
FILES = sorted(p.name for p in CORPUS.glob("*.px")) if CORPUS.is_dir() else []
needs_corpus = pytest.mark.skipif(not FILES, reason="corpus not found")

CLI = Path(sys.executable).with_name("cubeflat")
NUMBER = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")
LAYOUTS = {"labels": (False, True), "codes": (True, False), "both": (True, True), "neither": (False, False)}


def text_encoding(px):
    """The encoding of a corpus file, as its bytes and CODEPAGE statement show."""
    try:
        px.decode("utf-8")
        return "utf-8"
    except UnicodeDecodeError:
        codepage = re.search(rb'CODEPAGE="([^"]+)"', px)
        return codepage.group(1).decode() if codepage else "cp1252"


def csv_columns(px, codes, labels):
    """The CSV route's cells as columns named as the table names them: labels decoded,
    values split into numbers and symbols, the mark `-` both 0 and a symbol. A CSV field left
    empty comes from a lone "." or from no value at all, so its symbol is given as the set of
    both."""
    text = convert_stream(px, codes, labels).decode(text_encoding(px), "replace")
    header, *rows = csv.reader(io.StringIO(text, newline=""))
    names = header[:-1] if header[0] else []
    columns = {name: [row[k] for row in rows] for k, name in enumerate(names)}
    values, symbols = [], []
    for row in rows:
        v = row[-1]
        number = NUMBER.fullmatch(v) is not None
        symbol = None if number else {".", None} if v == "" else v[1:-1] if v[:1] == v[-1:] == '"' else v
        values.append(float(v) if number else 0.0 if symbol == "-" else None)
        symbols.append(symbol)
    return columns | {"value": values, "symbol": symbols}


# Kept for the next consumer of the same file; callers must not change what it returns.
corpus_columns = functools.lru_cache(maxsize=4)(csv_columns)


def nullable(items):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in items]


def from_arrow(table):
    table.validate(full=True)
    return {name: table.column(name).to_pylist() for name in table.column_names}


def from_pandas(frame):
    return {name: nullable(frame[name].astype(object).tolist()) for name in frame.columns}


def from_duckdb(t):
    relation = duckdb.sql("SELECT * FROM t")
    return dict(zip(relation.columns, map(list, zip(*relation.fetchall()))))


CONSUMERS = {
    "pyarrow.table": lambda t: from_arrow(pa.table(t)),
    "RecordBatchReader": lambda t: from_arrow(pa.RecordBatchReader.from_stream(t).read_all()),
    "polars": lambda t: pl.DataFrame(t).to_dict(as_series=False),
    "pandas": lambda t: from_pandas(pd.DataFrame.from_arrow(t)),
    "duckdb": from_duckdb,
    "to_arrow": lambda t: from_arrow(t.to_arrow()),
    "to_pandas": lambda t: from_pandas(t.to_pandas()),
    "to_polars": lambda t: t.to_polars().to_dict(as_series=False),
}


def assert_same_cells(got, expected):
    assert list(got) == list(expected)
    for name, column in expected.items():
        if name != "symbol":
            assert got[name] == column, name
    for k, (symbol, want) in enumerate(zip(got["symbol"], expected["symbol"], strict=True)):
        assert symbol in want if isinstance(want, set) else symbol == want, (k, symbol, want)


@needs_corpus
@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("name", FILES)
def test_every_consumer_sees_the_cells_of_the_csv_route(name, consumer):
    px = (CORPUS / name).read_bytes()
    t = pxtable.read(CORPUS / name)
    got = CONSUMERS[consumer](t)
    expected = corpus_columns(px, False, True)
    assert_same_cells(got, expected)
    assert len(t) == len(got["value"])


@needs_corpus
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", FILES)
def test_every_layout_has_the_columns_of_the_csv_route(name, layout):
    codes, labels = LAYOUTS[layout]
    px = (CORPUS / name).read_bytes()
    table = pxtable.read(io.BytesIO(px), codes=codes, labels=labels).to_arrow()
    assert_same_cells(from_arrow(table), csv_columns(px, codes, labels))
    dimensions = [pa.dictionary(narrowest_index(table.column(k)), pa.string()) for k in range(table.num_columns - 2)]
    assert [field.type for field in table.schema] == dimensions + [
        pa.float64(),
        pa.dictionary(pa.int32(), pa.string()),
    ]


def narrowest_index(column):
    """The index type of a dimension column: the narrowest that numbers its dictionary."""
    entries = len(column.chunk(0).dictionary)
    return pa.int8() if entries <= 128 else pa.int16() if entries <= 32768 else pa.int32()


def test_columns_of_a_small_file():
    t = pxtable.read(io.BytesIO(PX), codes=True)
    assert t.to_arrow().to_pydict() == {
        "region_code": ["N", "N", "SE", "SE"],
        "region_label": ["North", "North", "South, East", "South, East"],
        "sex_code": ["Men", "Women", "Men", "Women"],
        "sex_label": ["Men", "Women", "Men", "Women"],
        "value": [1.0, 2.0, 3.0, None],
        "symbol": [None, None, None, "."],
    }
    assert [(d.name, d.codes, d.labels) for d in t.dimensions] == [
        ("region", ["N", "SE"], ["North", "South, East"]),
        ("sex", ["Men", "Women"], ["Men", "Women"]),
    ]
    assert len(t) == 4


def one_column_px(tokens):
    return b'STUB="a";\nVALUES("a")=' + b",".join(b'"%d"' % i for i in range(len(tokens))) + b";\nDATA=\n" + b" ".join(tokens) + b";\n"


# Token in the data section -> (value, symbol).
CELLS = [
    (b"12", 12.0, None),
    (b"-0.5", -0.5, None),
    (b"1e3", 1000.0, None),
    (b".25", 0.25, None),
    (b"0.1", 0.1, None),
    (b"9007199254740993", 9007199254740992.0, None),  # rounds to nearest even, as from_chars does
    (b"1.7976931348623157e308", 1.7976931348623157e308, None),
    (b'"."', None, "."),
    (b'"......"', None, "......"),
    (b'"-"', 0.0, "-"),  # the absolute zero: a number that keeps its mark
    (b"-", 0.0, "-"),
    (b".", None, "."),
    (b"..", None, ".."),
    (b"inf", None, "inf"),
    (b"nan", None, "nan"),
    (b"+1", None, "+1"),
    (b"1,5", None, "1,5"),
    (b"12abc", None, "12abc"),
    (b"1e999", math.inf, None),  # beyond a double: what float() gives
    (b"-1e400", -math.inf, None),
    (b"1e-400", 0.0, None),
    (b'"12"', None, "12"),
    (b'"', None, '"'),
    (b'"a b"', None, '"a'),  # blanks split tokens, quoted or not
]


def test_numbers_are_parsed_exactly_and_symbols_lose_their_quotes():
    tokens = [token for token, _, _ in CELLS]
    table = pxtable.read(io.BytesIO(one_column_px(tokens)), strict=False).to_arrow()
    got = list(zip(table.column("value").to_pylist(), table.column("symbol").to_pylist()))[: len(CELLS)]
    assert got == [(value, symbol) for _, value, symbol in CELLS]


@pytest.mark.parametrize(("values", "index"), [
    (1, "int8"), (128, "int8"), (129, "int16"), (32768, "int16"), (32769, "int32")])
def test_dimension_indices_are_as_narrow_as_their_dictionary(values, index):
    px = b'STUB="a";\nVALUES("a")=' + b",".join(b'"v%d"' % i for i in range(values)) + b";\nDATA=\n"
    px += b"1 " * values + b";\n"
    t = pxtable.read(io.BytesIO(px))
    table = t.to_arrow()
    assert table.schema.field("a").type == pa.dictionary(getattr(pa, index)(), pa.string())
    # The last entries, where a narrower or unsigned reading would wrap, come through.
    tail = [f"v{i}" for i in range(max(0, values - 3), values)]
    assert table.column("a").to_pylist()[-3:] == tail
    assert pl.DataFrame(t)["a"].to_list()[-3:] == tail
    assert pd.DataFrame.from_arrow(table)["a"].tolist()[-3:] == tail
    assert [row[0] for row in duckdb.sql("SELECT a FROM t").fetchall()][-3:] == tail


def test_repeated_labels_share_one_dictionary_entry():
    px = b'STUB="a";\nVALUES("a")="x","y","x";\nCODES("a")="1","2";\nDATA=\n1 2 3;\n'
    table = pxtable.read(io.BytesIO(px), codes=True).to_arrow()
    labels, codes = table.column("a_label").chunk(0), table.column("a_code").chunk(0)
    assert labels.dictionary.to_pylist() == ["x", "y"] and labels.indices.to_pylist() == [0, 1, 0]
    # A code list shorter than the labels leaves the last code empty.
    assert codes.to_pylist() == ["1", "2", ""]
    assert pd.DataFrame.from_arrow(table)["a_label"].tolist() == ["x", "y", "x"]


def test_keyed_file_gives_the_full_cube_with_absent_rows_as_zero():
    px = (
        b'STUB="r","s";\nHEADING="y";\nVALUES("r")="A","B";\nVALUES("s")="m","f";\n'
        b'VALUES("y")="1","2";\nKEYS("r")=VALUES;\nKEYS("s")=VALUES;\nDATA=\n"B","f",3 ".."\n;'
    )
    table = pxtable.read(io.BytesIO(px)).to_arrow()
    assert table.column("value").to_pylist() == [0.0] * 6 + [3.0, None]
    assert table.column("symbol").to_pylist() == [None] * 7 + [".."]


def test_batches_hold_about_a_million_rows():
    px = b'STUB="a","b";\nVALUES("a")=' + b",".join(b'"%d"' % i for i in range(2500)) + b";\n"
    px += b'VALUES("b")=' + b",".join(b'"%d"' % i for i in range(1000)) + b";\nDATA=\n"
    px += b"1 2 3 4 5 6 7 8 9 10\n" * 250_000
    reader = pa.RecordBatchReader.from_stream(pxtable.read(io.BytesIO(px)))
    sizes = [batch.num_rows for batch in reader]
    assert sizes == [1 << 20, 1 << 20, 2_500_000 - 2 * (1 << 20)]


def cli_columns(path, language):
    """The command line's UTF-8 CSV in one language, codes and labels, as table columns."""
    out = subprocess.run([CLI, "--utf8", "--codes", "--language", language, str(path)],
                         check=True, capture_output=True).stdout
    header, *rows = csv.reader(io.StringIO(out.decode("utf-8"), newline=""))
    return {name: [row[k] for row in rows] for k, name in enumerate(header[:-1])}


MULTILINGUAL = [name for name in FILES if len(pxtable.read(CORPUS / name).languages) > 1]


@needs_corpus
@pytest.mark.parametrize("name", MULTILINGUAL)
def test_every_language_of_a_multilingual_file(name):
    path = CORPUS / name
    languages = pxtable.read(path).languages
    columns = {}
    for language in languages:
        t = pxtable.read(path, language=language, codes=True)
        table = t.to_arrow()
        got = from_arrow(table)
        expected = cli_columns(path, language)
        assert {k: got[k] for k in expected} == expected, language
        assert [f"{d.name}_label" for d in t.dimensions] == table.column_names[1:-2:2]
        columns[language] = got
    # The cells are the same whatever the language.
    first, *others = columns.values()
    for other in others:
        assert other["value"] == first["value"] and other["symbol"] == first["symbol"]
    # Choosing the default language is the same as choosing none.
    assert pxtable.read(path, codes=True).to_arrow().to_pydict() == columns[languages[0]]


GREENLAND = "statgl_bexsta_cp1252_multilang.px"
IRELAND = "cso_ie_mim04_bom.px"

# Values read by eye from the files; the first is Windows-1252, the second starts with a BOM.
METADATA = [
    (GREENLAND, None, {
        "TITLE": "Population January 1st by place of birth, gender, age, residence type and time",
        "CONTENTS": "Population January 1st",
        "UNITS": "persons",
        "SOURCE": "Statistics Greenland",
        "DECIMALS": "0",
        "LANGUAGES": ["en", "da", "kl"],
        "STUB": ["place of birth", "gender", "age", "residence type"],
        'VALUES("gender")': ["Total", "Men", "Women"],
        'CODES("gender")': ["T", "M", "K"],
        'ELIMINATION("age")': "YES",
        'TIMEVAL("time")': ["TLIST(A1)", "2023"],
    }),
    (GREENLAND, "da", {
        "TITLE": "Befolkningen 1. januar efter fødested, køn, alder, bostedstype og tid",
        "UNITS": "personer",
        "SOURCE": "Grønlands Statistik",
        "LAST-UPDATED": "20230210 09:00",
        "DECIMALS": "0",
        'VALUES("køn")': ["I alt", "Mænd", "Kvinder"],
        'ELIMINATION("fødested")': "I alt",
    }),
    (IRELAND, None, {
        "CHARSET": "UTF-16",
        "DECIMALS": "1",
        "UNITS": "Base 2015=100",
        'UNITS("Industrial Turnover Index")': "Base 2015=100",
        'PRECISION("Statistic","Industrial Production Index")': "1",
        "SOURCE": "Central Statistics Office, Ireland",
        'CODES("Statistic")': ["MIM04C01", "MIM04C02", "MIM04S1", "MIM04S2"],
    }),
]


@needs_corpus
@pytest.mark.parametrize(("name", "language", "expected"), METADATA)
def test_metadata_holds_the_header_in_the_chosen_language(name, language, expected):
    metadata = pxtable.read(CORPUS / name, language=language).metadata
    assert {key: metadata.get(key) for key in expected} == expected


@needs_corpus
def test_metadata_joins_continued_text_and_decodes_it():
    metadata = pxtable.read(CORPUS / GREENLAND).metadata
    note = metadata["NOTE"]
    assert note.startswith("The Population Register contains information on all persons")
    assert "with basic information about each person" in note and "According to §13 of the Act" in note
    assert "LAST-UPDATED" not in metadata  # only the Danish and Greenlandic texts carry one
    metadata["TITLE"] = "changed"
    assert pxtable.read(CORPUS / GREENLAND).metadata["TITLE"] != "changed"


def test_encoding_overrides_what_the_header_suggests():
    px = 'CODEPAGE="iso-8859-1";\nSTUB="år";\nVALUES("år")="ø";\nDATA=\n"Ø";\n'.encode("cp850")
    t = pxtable.read(io.BytesIO(px), encoding="cp850")
    assert t.to_arrow().to_pydict() == {"år": ["ø"], "value": [None], "symbol": ["Ø"]}
    assert pxtable.read(io.BytesIO(px)).dimensions[0].name == "å".encode("cp850").decode("latin-1") + "r"


SHORT = b'STUB="a";\nVALUES("a")="x","y","z";\nDATA=\n1 2'
LONG = SHORT + b" 3 4 5"
KEYED = (
    b'STUB="r";\nHEADING="y";\nVALUES("r")="A","B";\nVALUES("y")="1","2";\nKEYS("r")=VALUES;\n'
    b'DATA=\n"A",1 2\n"C",3 4\n'
)


@pytest.mark.parametrize(("px", "message", "lenient"), [
    (SHORT, "data ends after 2 of 3 cells", [1.0, 2.0]),
    (LONG, "data holds 2 values beyond the 3 cells", [1.0, 2.0, 3.0]),
    (KEYED, "data holds 1 row whose keys match no value", [1.0, 2.0, 0.0, 0.0]),
], ids=["short", "long", "unmatched keys"])
def test_strict_cell_counts(px, message, lenient):
    for consume in (lambda t: t.to_arrow(), lambda t: t.to_pandas(), lambda t: t.to_polars()):
        with pytest.raises(ValueError) as error:
            consume(pxtable.read(io.BytesIO(px)))
        assert (type(error.value), str(error.value)) == (pxtable.PXError, message)
    # Other consumers see the stream's error; pyarrow raises it as a ValueError too.
    with pytest.raises(pa.ArrowInvalid, match=message):
        pa.table(pxtable.read(io.BytesIO(px)))
    assert pxtable.read(io.BytesIO(px), strict=False).to_arrow().column("value").to_pylist() == lenient


@pytest.mark.parametrize(("px", "kwargs", "message"), [
    (b'STUB="a";\n', {}, "DATA= section not found in PX file"),
    (PX, {"language": "xx"}, 'no language "xx" (languages: none)'),
    (PX, {"encoding": "nope"}, 'unknown encoding "nope"'),
    (SHORT, {}, "data ends after 2 of 3 cells"),
], ids=["no data", "language", "encoding", "short"])
def test_content_errors_name_the_file_as_the_command_line_does(tmp_path, px, kwargs, message):
    path = tmp_path / "t.px"
    path.write_bytes(px)
    for source in (path, str(path)):
        with pytest.raises(pxtable.PXError) as error:
            pxtable.read(source, **kwargs).to_arrow()
        assert (str(error.value), error.value.filename) == (f"{path}: {message}", os.fspath(source))
        assert isinstance(error.value, ValueError)
    # Other consumers get the same message; a file object has no name to give.
    if not kwargs and px is SHORT:
        with pytest.raises(pa.ArrowInvalid, match=f"^{re.escape(str(path))}: {message}$"):
            pa.table(pxtable.read(path))
    with pytest.raises(pxtable.PXError) as error:
        pxtable.read(io.BytesIO(px), **kwargs).to_arrow()
    assert (str(error.value), error.value.filename) == (message, None)
    options = [arg for k, v in kwargs.items() for arg in (f"--{k}", v)]
    cli = subprocess.run([CLI, *options, str(path)], capture_output=True)
    assert cli.stderr.decode() == f"cubeflat: {path}: {message}\n"


def test_both_modules_give_the_package_version():
    import tomllib

    import cubeflat
    with open(Path(__file__).parents[1] / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert pxtable.__version__ == cubeflat.__version__ == version
    cli = subprocess.run([CLI, "--version"], check=True, capture_output=True, text=True).stdout
    assert cli == f"cubeflat {version}\n"


TWO_LANGUAGES = Path(__file__).parent / "data" / "population_2lang_cp1252.px"


def test_names_code_names_columns_alike_in_every_language_so_they_join():
    en, sv = (pxtable.read(TWO_LANGUAGES, language=language, codes=True, names="code").to_polars()
              for language in ("en", "sv"))
    # VARIABLECODE where the file gives one (region, sex), else the default language's name.
    keys = ["Region_code", "Kon_code", "year_code"]
    assert en.columns == sv.columns == [
        "Region_code", "Region_label", "Kon_code", "Kon_label", "year_code", "year_label", "value", "symbol"]
    joined = en.join(sv, on=keys, suffix="_sv")
    assert joined.height == en.height == 12
    assert joined.filter(pl.col("Kon_code") == "2")[["Kon_label", "Kon_label_sv"]].row(0) == ("women", "kvinnor")
    # The default names as the chosen language does; the dimensions keep their own names.
    t = pxtable.read(TWO_LANGUAGES, language="sv")
    assert pa.table(t).column_names == ["region", "kön", "år", "value", "symbol"]
    assert [d.name for d in pxtable.read(TWO_LANGUAGES, language="sv", names="code").dimensions] == ["region", "kön", "år"]
    for args, header in [(["--names", "code", "--language", "sv"], "Region,Kon,year,value"),
                         (["--names", "name", "--language", "sv"], "region,kön,år,value")]:
        out = subprocess.run([CLI, *args, TWO_LANGUAGES], check=True, capture_output=True).stdout
        assert out.decode("cp1252").splitlines()[0] == header
    with pytest.raises(ValueError, match='names must be "name" or "code"'):
        pxtable.read(TWO_LANGUAGES, names="codes")


@needs_corpus
@pytest.mark.parametrize("name", FILES)
def test_names_code_are_the_same_in_every_language_of_a_corpus_file(name):
    languages = pxtable.read(CORPUS / name).languages or [None]
    names = {tuple(pa.table(pxtable.read(CORPUS / name, language=language, names="code")).column_names)
             for language in languages}
    assert len(names) == 1, names


def test_file_errors_are_oserrors_with_errno_and_filename(tmp_path):
    missing = tmp_path / "missing.px"
    with pytest.raises(FileNotFoundError) as error:
        pxtable.read(missing)
    assert (error.value.errno, error.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(IsADirectoryError) as error:
        pxtable.read(str(tmp_path))
    assert (error.value.errno, error.value.filename) == (errno.EISDIR, str(tmp_path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "locked.px"
    path.write_bytes(PX)
    path.chmod(0)
    with pytest.raises(PermissionError) as error:
        pxtable.read(path)
    assert (error.value.errno, error.value.filename) == (errno.EACCES, str(path))


@pytest.mark.parametrize(("source", "kwargs", "error", "message"), [
    (io.BytesIO(b'STUB="a";\n'), {}, pxtable.PXError, "DATA= section not found in PX file"),
    (io.BytesIO(PX), {"language": "xx"}, pxtable.PXError, 'no language "xx" (languages: none)'),
    (io.BytesIO(PX), {"encoding": "nope"}, pxtable.PXError, 'unknown encoding "nope"'),
    (io.StringIO("DATA=1;"), {}, TypeError, "read() returned str, not bytes: open the file in binary mode"),
    (PX, {}, TypeError, "source must be a path or a binary file object, not bytes: "
                        "read bytes in memory through io.BytesIO(data)"),
    (bytearray(PX), {}, TypeError, "source must be a path or a binary file object, not bytearray: "
                                   "read bytes in memory through io.BytesIO(data)"),
    (3, {}, TypeError, "source must be a path or a binary file object, not int"),
    ("a\0b", {}, ValueError, "embedded null byte"),
    (io.BytesIO(PX), {"language": 5}, TypeError, "language must be str or None, not int"),
    (io.BytesIO(PX), {"encoding": b"utf-8"}, TypeError, "encoding must be str or None, not bytes"),
    (io.BytesIO(PX), {"language": "\udcff"}, UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
    (io.BytesIO('STUB="a";\nDATA=\n1;\n'.encode("utf-16")), {}, pxtable.PXError,
     "UTF-16 files are not supported; convert the file to UTF-8"),
    (io.BytesIO(PX), {"threads": 0}, ValueError, "threads must be at least 1"),
    (io.BytesIO(PX), {"threads": 2.0}, TypeError, "threads must be int or None, not float"),
])
def test_bad_sources_and_options(source, kwargs, error, message):
    with pytest.raises(error) as raised:
        pxtable.read(source, **kwargs)
    assert (type(raised.value), str(raised.value)) == (error, message)


def test_check_says_of_bytes_what_read_says():
    with pytest.raises(TypeError, match=re.escape("not bytes: read bytes in memory through io.BytesIO(data)")):
        pxtable.check(PX)


# The flags take True and False, numpy's bool too, and nothing else: None or 1 would pass as
# their truth.
FLAGS = [("read", f) for f in ("codes", "labels", "strict", "dates", "units", "notes", "allow_sparse")] + [
    ("read_jsonstat", f) for f in ("codes", "labels", "dates", "units", "notes")]


@pytest.mark.parametrize(("function", "flag"), FLAGS)
def test_flags_are_bools(function, flag):
    read = getattr(pxtable, function)
    source = (lambda: io.BytesIO(PX)) if function == "read" else pxtable.read(io.BytesIO(PX)).to_jsonstat
    for value in (None, 1, "yes"):
        with pytest.raises(TypeError) as raised:
            read(source(), **{flag: value})
        assert str(raised.value) == f"{flag} must be bool, not {type(value).__name__}"
    assert len(read(source(), **{flag: np.True_})) == len(read(source(), **{flag: False})) == len(read(source()))


def test_a_path_is_read_again_for_every_stream_and_a_file_object_once(tmp_path):
    path = tmp_path / "t.px"
    path.write_bytes(PX)
    from_path = pxtable.read(path)
    source = io.BytesIO(PX)
    from_object = pxtable.read(source)
    source.close()  # read whole at read(), never touched again
    first = pa.table(from_path)
    assert pa.table(from_path) == first == pa.table(from_object) == pa.table(from_object)
    path.unlink()
    with pytest.raises(FileNotFoundError):
        pa.table(from_path)


# Dimension names -> the table's column names with labels, then with codes and labels.
COLLISIONS = [
    (["value"], ["value_2"], ["value_code", "value_label"]),
    (["Value", "SYMBOL"], ["Value_2", "SYMBOL_2"], ["Value_code", "Value_label", "SYMBOL_code", "SYMBOL_label"]),
    (["a", "A", "a_2"], ["a", "A_2", "a_2_2"], ["a_code", "a_label", "A_code_2", "A_label_2", "a_2_code", "a_2_label"]),
    (["a\0b"], ["a\ufffdb"], ["a\ufffdb_code", "a\ufffdb_label"]),
]


@pytest.mark.parametrize(("dims", "labels", "both"), COLLISIONS)
def test_column_names_are_unique_whatever_their_case(tmp_path, dims, labels, both):
    stub = ",".join(f'"{d}"' for d in dims).encode()
    px = b'STUB=' + stub + b';\nDATA=\n7;\n'
    t = pxtable.read(io.BytesIO(px))
    assert pa.table(t).column_names == [*labels, "value", "symbol"]
    assert pxtable.read(io.BytesIO(px), codes=True).to_arrow().column_names == [*both, "value", "symbol"]
    assert pl.DataFrame(t)["value"].to_list() == [7.0]
    assert duckdb.sql("SELECT sum(value) AS s FROM t").fetchall() == [(7.0,)]
    assert [d.name for d in t.dimensions] == dims
    # The command line's UTF-8 CSV names its columns alike; without --utf8, as the file does.
    path = tmp_path / "t.px"
    path.write_bytes(px)
    for args, names in ([["--utf8"], labels], [["--utf8", "--codes"], both], [[], dims]):
        out = subprocess.run([CLI, *args, str(path)], check=True, capture_output=True).stdout
        assert out.decode().splitlines()[0].split(",") == [*names, "value"]


def test_undecodable_keywords_and_language_codes_are_decoded_with_replacements():
    px = (b'CODEPAGE="utf-8";\nLANGUAGE="en";\nLANGUAGES="en","d\xe9";\nNOTE\xff="x";\n'
          b'TITLE[d\xe9]="titre";\nSTUB="a";\nVALUES("a")="1";\nDATA=\n1;\n')
    t = pxtable.read(io.BytesIO(px))
    assert t.languages == ["en", "d\ufffd"]
    assert t.metadata["NOTE\ufffd"] == "x"
    assert t.to_arrow().column("value").to_pylist() == [1.0]
    with pytest.raises(ValueError) as error:
        pxtable.read(io.BytesIO(px), language="xx")
    assert str(error.value) == 'no language "xx" (languages: en, d\ufffd)'


BILINGUAL = (
    'LANGUAGE="en";\nLANGUAGES="en","fr";\nTITLE="Title";\nTITLE[fr]="Titre";\nNOTE="Note";\n'
    'STUB="region";\nSTUB[fr]="région";\nHEADING="sex";\n'
    'VALUES("region")="North","South";\nVALUES[fr]("région")="Nord","Sud";\n'
    'CODES("region")="N","S";\nCODES[fr]("région")="n";\nVALUES("sex")="Men","Women";\n'
    'DATA=\n1 2 3 4;\n'
).encode()


def test_a_language_falls_back_per_keyword_and_subkey_and_for_codes_that_do_not_fit():
    t = pxtable.read(io.BytesIO(BILINGUAL), language="fr")
    assert {key: value for key, value in t.metadata.items() if key != "LANGUAGES"} == {
        "LANGUAGE": "en",
        "TITLE": "Titre",
        "NOTE": "Note",
        "STUB": ["région"],
        "HEADING": ["sex"],
        # The default language's statements about "region" give way to those about "région".
        'VALUES("région")': ["Nord", "Sud"],
        'CODES("région")': ["n"],
        'VALUES("sex")': ["Men", "Women"],
    }
    # One code for two regions does not fit: the default language's codes stand.
    assert [(d.name, d.codes, d.labels) for d in t.dimensions] == [
        ("région", ["N", "S"], ["Nord", "Sud"]),
        ("sex", ["Men", "Women"], ["Men", "Women"]),
    ]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_a_consumer_that_fails_before_taking_the_stream_leaves_no_descriptor_open(tmp_path, monkeypatch):
    path = tmp_path / "t.px"
    path.write_bytes(PX)
    t = pxtable.read(path)

    def refuse(stream):
        raise RuntimeError("consumer gave up")

    monkeypatch.setattr(pa, "table", refuse)
    before = open_descriptors()
    kept = []  # their tracebacks keep the stream objects alive
    for _ in range(20):
        with pytest.raises(RuntimeError) as error:
            t.to_arrow()
        kept.append(error.value)
    assert open_descriptors() == before


def replace_keeping_times(path, data):
    """Puts a new file with `data` at `path`, with the old file's times: only its identity differs."""
    times = path.stat()
    new = path.with_suffix(".new")
    new.write_bytes(data)
    os.utime(new, ns=(times.st_atime_ns, times.st_mtime_ns))
    new.replace(path)


@pytest.mark.parametrize("change", [
    lambda path: path.write_bytes(PX + b"\n"),                                     # size
    lambda path: os.utime(path, ns=(0, path.stat().st_mtime_ns + 1_000_000_000)),  # modification time
    lambda path: replace_keeping_times(path, PX),                                  # identity
], ids=["size", "mtime", "identity"])
def test_a_file_changed_after_read_is_refused_at_the_next_pass(tmp_path, change):
    path = tmp_path / "t.px"
    path.write_bytes(PX)
    t = pxtable.read(path)
    first = pa.table(t)
    change(path)
    for consume in (pa.table, lambda t: t.to_arrow()):
        with pytest.raises(ValueError) as raised:
            consume(t)
        assert (type(raised.value), str(raised.value)) == (pxtable.PXError, f"{path}: file changed since read()")
    assert pa.table(pxtable.read(path)) == first


# The writer opens the FIFO after the reader has started to: its open() then needs the
# interpreter lock while the reader waits in open().
FIFO_FED_BY_A_THREAD = """
import sys, threading, time
import pxtable
fifo, data = sys.argv[1], sys.stdin.buffer.read()
def feed():
    time.sleep(0.2)
    with open(fifo, "wb") as f:
        f.write(data)
threading.Thread(target=feed).start()
print(len(pxtable.read(fifo)))
"""


def test_a_fifo_fed_by_a_thread_of_the_same_process(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    result = subprocess.run([sys.executable, "-c", FIFO_FED_BY_A_THREAD, str(fifo)], input=PX,
                            capture_output=True, timeout=60)  # a hang guard, not a timing
    assert (result.returncode, result.stdout, result.stderr) == (0, b"4\n", b"")


def test_missing_consumer_raises_a_clear_import_error(monkeypatch):
    t = pxtable.read(io.BytesIO(PX))
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError) as error:
        t.to_polars()
    assert (str(error.value), error.value.name) == ("Table.to_polars() needs polars: pip install polars", "polars")


@needs_corpus
def random_data(rng, cells):
    """A data section that mixes numbers, marks, separators, line ends and comments."""
    tokens = ["1", "-2.5", '".."', "3e2", '"."', "-", '"a,b"', '"\xe9t\xe9"', "0.1", "x", '"-"', "123456789012345678"]
    seps = [" ", "\t", "\n", "\r\n", "\r", "  ", ";c\n", "\f"]
    return "".join(rng.choice(tokens) + rng.choice(seps) for _ in range(cells)).encode("cp1252")


def assert_read_alike_on_any_threads(px):
    """The same table, or the same error, on one thread, every core and two, strict or not."""
    for strict in (True, False):
        tables = []
        for threads in (1, None, 2):
            try:
                tables.append(pa.table(pxtable.read(io.BytesIO(px), strict=strict, threads=threads)))
            except ValueError as e:
                tables.append(str(e))
        assert tables[1:] == tables[:1] * 2 if isinstance(tables[0], str) else all(t.equals(tables[0]) for t in tables)


@pytest.mark.parametrize("seed", range(6))
def test_batches_built_on_every_core_are_those_of_one_thread(seed):
    import random

    rng = random.Random(seed)
    sizes = [rng.choice([1, 2, 3, 130, 300]) for _ in range(3)]
    cells = sizes[0] * sizes[1] * sizes[2]
    header = 'CODEPAGE="windows-1252";\nSTUB="a","b";\nHEADING="c";\n' + "".join(
        f'VALUES("{d}")=' + ",".join(f'"{d}{i}"' for i in range(n)) + ";\n" for d, n in zip("abc", sizes))
    # Exactly, short and long: the same table, or the same error.
    px = header.encode() + b"DATA=\n" + random_data(rng, cells + rng.choice([0, 0, -1, 5]))
    assert_read_alike_on_any_threads(px)


def random_keyed_rows(rng, sizes):
    """Keyed rows of a cube a x b by c in any order: some left out, some given again, some with
    unknown or too few keys, short or long, on several lines, with `;` and every line end."""
    rows = []
    for _ in range(rng.randrange(sizes[0] * sizes[1] + 3)):
        a, b = rng.randrange(sizes[0] + 1), rng.randrange(sizes[1])
        keys = rng.choice([f'"a{a}","b{b}",', f' "a{a}" , "b{b}",', f'"a{a}",'])
        rows.append(keys.encode() + random_data(rng, sizes[2] + rng.choice([0, 0, 0, -1, 2])))
    return rng.choice([b"", b"1 2\n"]) + b"".join(row + rng.choice([b"\n", b"\r\n", b"\r"]) for row in rows)


@pytest.mark.parametrize("seed", range(6))
def test_keyed_batches_built_on_every_core_are_those_of_one_thread(seed):
    import random

    rng = random.Random(seed)
    sizes = [rng.choice([1, 2, 3, 40]) for _ in range(2)] + [rng.choice([1, 5, 300])]
    header = 'CODEPAGE="windows-1252";\nSTUB="a","b";\nHEADING="c";\n' + "".join(
        f'VALUES("{d}")=' + ",".join(f'"{d}{i}"' for i in range(n)) + ";\n" for d, n in zip("abc", sizes))
    px = header.encode() + b'KEYS("a")=VALUES;\nKEYS("b")=VALUES;\nDATA=\n' + random_keyed_rows(rng, sizes)
    assert_read_alike_on_any_threads(px)


@needs_corpus
def test_every_corpus_file_reads_alike_on_one_thread_and_on_four():
    for name in FILES:
        one, four = (pa.table(pxtable.read(CORPUS / name, strict=False, threads=t)) for t in (1, 4))
        assert one.equals(four), name


def test_threads_reading_together_get_what_one_thread_gets():
    paths = [CORPUS / name for name in FILES] * 2
    alone = [pa.table(pxtable.read(path)) for path in paths]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda path: pa.table(pxtable.read(path)), paths))
    assert all(a.equals(b) for a, b in zip(alone, together, strict=True))


class ArrowArray(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int64) for name in ("length", "null_count", "offset", "n_buffers", "n_children")] + [
        (name, ctypes.c_void_p) for name in ("buffers", "children", "dictionary", "release", "private_data")
    ]


class ArrowSchema(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in ("format", "name", "metadata")] + [
        (name, ctypes.c_int64) for name in ("flags", "n_children")] + [
        (name, ctypes.c_void_p) for name in ("children", "dictionary", "release", "private_data")]


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in ("get_schema", "get_next", "get_last_error", "release", "private_data")]


def stream_of(capsule):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ArrowArrayStream.from_address(get_pointer(capsule, b"arrow_array_stream"))


def drain_without_the_lock(stream):
    """Pulls every batch and releases them and the stream through ctypes, which calls C
    functions with the interpreter lock released; returns the number of rows."""
    get_next = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowArray))(stream.get_next)
    release_array = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
    rows = 0
    while True:
        batch = ArrowArray()
        assert get_next(ctypes.addressof(stream), batch) == 0
        if not batch.release:
            break
        rows += batch.length
        release_array(batch.release)(batch)
    ctypes.CFUNCTYPE(None, ctypes.c_void_p)(stream.release)(ctypes.addressof(stream))
    return rows


@pytest.mark.parametrize("on_thread", [True, False], ids=["worker thread", "main thread"])
def test_a_stream_is_pulled_and_released_without_the_interpreter_lock(on_thread):
    px = one_column_px([b"1"] * 3000)
    capsule = pxtable.read(io.BytesIO(px)).__arrow_c_stream__()
    stream = stream_of(capsule)
    if on_thread:
        with ThreadPoolExecutor(1) as pool:
            rows = pool.submit(drain_without_the_lock, stream).result()
    else:
        rows = drain_without_the_lock(stream)
    assert rows == 3000
    assert stream.release is None
    del capsule  # its destructor sees the stream released


def test_threads_pulling_one_stream_share_its_batches():
    # 3 batches of 2**20 rows and one short one, pulled by the main thread (which checks for
    # signals) and two others, one holding the interpreter lock while it waits.
    rows = 2**20 + 1000
    px = (b'STUB="a";\nHEADING="b";\nVALUES("a")=' + b",".join(b'"%d"' % i for i in range(rows)) +
          b';\nVALUES("b")="x","y","z";\nDATA=\n' + b"1 2 3\n" * rows + b";\n")
    capsule = pxtable.read(io.BytesIO(px), labels=False).__arrow_c_stream__()
    stream = stream_of(capsule)
    schema = ArrowSchema()
    assert ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(stream.get_schema)(
        ctypes.addressof(stream), ctypes.addressof(schema)) == 0
    schema = pa.Schema._import_from_c(ctypes.addressof(schema))

    def pull(function_type):
        get_next = function_type(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowArray))(stream.get_next)
        batches = []
        while True:
            batch = ArrowArray()
            assert get_next(ctypes.addressof(stream), batch) == 0
            if not batch.release:
                return batches
            batches.append(pa.RecordBatch._import_from_c(ctypes.addressof(batch), schema))

    with ThreadPoolExecutor(2) as pool:
        others = [pool.submit(pull, kind) for kind in (ctypes.CFUNCTYPE, ctypes.PYFUNCTYPE)]
        batches = pull(ctypes.PYFUNCTYPE) + [b for other in others for b in other.result()]
    assert sorted(b.num_rows for b in batches) == [3 * 1000] + [2**20] * 3
    assert pa.Table.from_batches(batches).column("value").to_pylist().count(2.0) == rows


INTERRUPTED = """
import os, signal, sys, threading
import pandas  # pyarrow imports it at its first table; not while the signal is due
import pyarrow as pa
# On two cores the parallel read still takes longer than the timer.
threads = int(sys.argv[3])
if threads > 1:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
import pxtable

t = pxtable.read(sys.argv[1], labels=False, threads=threads, allow_sparse=True)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
if sys.argv[2] == "to_arrow":
    try:
        t.to_arrow()
    except KeyboardInterrupt as e:
        print("interrupted", e.__context__)
else:
    pa.table(t)
print("finished")
"""


@pytest.fixture(scope="module")
def fifty_million_cells(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.px"
    with open(path, "wb") as f:
        f.write(b'STUB="a","b";\nVALUES("a")=' + b",".join(b'"%d"' % i for i in range(5000)) + b";\n")
        f.write(b'VALUES("b")=' + b",".join(b'"%d"' % i for i in range(10000)) + b";\nDATA=\n")
        f.write(b"1 2 3 4 5 6 7 8 9 10\n" * 5_000_000)
    return path


@pytest.fixture(scope="module")
def a_billion_keyed_cells(tmp_path_factory):
    path = tmp_path_factory.mktemp("keyed") / "keyed.px"
    values = b",".join(b'"%d"' % i for i in range(10000))
    path.write_bytes(b'STUB="a","b";\nHEADING="c";\nVALUES("a")=' + values + b';\nVALUES("b")=' + values +
                     b';\nVALUES("c")="0","1","2","3","4","5","6","7","8","9";\nKEYS("a")=VALUES;\nKEYS("b")=VALUES;\n'
                     b'DATA=\n"0","0",1 2 3 4 5 6 7 8 9 10\n')
    return path


def interrupt(path, consumer, threads):
    return subprocess.run([sys.executable, "-c", INTERRUPTED, str(path), consumer, str(threads)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("big", ["fifty_million_cells", "a_billion_keyed_cells"])
def test_ctrl_c_stops_a_read_as_keyboard_interrupt(request, big, threads):
    result = interrupt(request.getfixturevalue(big), "to_arrow", threads)
    assert result.stdout == "interrupted None\nfinished\n", result.stderr


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("big", ["fifty_million_cells", "a_billion_keyed_cells"])
def test_ctrl_c_stops_a_read_by_another_consumer(request, big, threads):
    # pyarrow raises its own error for the stream's EINTR, in place of KeyboardInterrupt.
    result = interrupt(request.getfixturevalue(big), "pyarrow", threads)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.endswith("OSError: interrupted by a signal\n"), result.stderr


# Cell values and periods that every route reads alike (hostile test 3): a key holding a ';',
# the token `".`, and a year no date can hold.
KEYED_SEMICOLON = (
    b'STUB="industry";\nHEADING="year";\nVALUES("industry")="Manufacturing","Public administration; defence";\n'
    b'VALUES("year")="2020","2021";\nKEYS("industry")=VALUES;\nDATA=\n"Manufacturing",1 2\n'
    b'"Public administration; defence",3 4\n;\n'
)


def test_a_key_holding_a_semicolon_keeps_its_row_on_every_route(tmp_path):
    import cubeflat

    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(KEYED_SEMICOLON), out)
    assert out.getvalue().splitlines()[-2:] == [b'Public administration; defence,2020,3', b'Public administration; defence,2021,4']
    table = pxtable.read(io.BytesIO(KEYED_SEMICOLON))
    assert table.to_arrow().column("value").to_pylist() == [1, 2, 3, 4]
    pxtable.write(table, tmp_path / "k.px", keys=["industry"])
    assert pxtable.read(tmp_path / "k.px").to_arrow().column("value").to_pylist() == [1, 2, 3, 4]


def test_a_lone_dot_however_quoted_is_the_missing_mark_on_every_route():
    import cubeflat

    px = b'STUB="r";\nVALUES("r")="a","b","c","d";\nDATA=\n1 ".\n." ".";\n'
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out)
    assert out.getvalue() == b"r,value\na,1\nb,\nc,\nd,\n"
    table = pxtable.read(io.BytesIO(px)).to_arrow()
    assert table.column("symbol").to_pylist() == [None, ".", ".", "."]
    assert table.column("value").to_pylist() == [1, None, None, None]


def test_a_year_no_date_holds_gives_a_null_date():
    px = b'STUB="y";\nVALUES("y")="0000","2001";\nTIMEVAL("y")=TLIST(A1),"0000","2001";\nDATA=\n1 2\n'
    table = pxtable.read(io.BytesIO(px), dates=True)
    assert table.dimensions[0].dates == [None, datetime.date(2001, 1, 1)]
    assert table.to_arrow().column("y_date").to_pylist() == [None, datetime.date(2001, 1, 1)]
    assert table.to_pandas()["y_date"].isna().tolist() == [True, False]
