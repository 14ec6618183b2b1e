"""pxtable: PX files read as Arrow tables, checked through every consumer against the CSV route."""

import csv
import io
import math
import re
from pathlib import Path

import pytest

import pxtable
from conftest import PX, convert_stream

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")
duckdb = pytest.importorskip("duckdb")

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
FILES = sorted(p.name for p in CORPUS.glob("*.px")) if CORPUS.is_dir() else []
needs_corpus = pytest.mark.skipif(not FILES, reason="corpus not found")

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
    values split into numbers and symbols. A CSV field left empty comes from a lone "." or
    from no value at all, so its symbol is given as the set of both."""
    text = convert_stream(px, codes, labels).decode(text_encoding(px), "replace")
    header, *rows = csv.reader(io.StringIO(text, newline=""))
    names = header[:-1] if header[0] else []
    columns = {name: [row[k] for row in rows] for k, name in enumerate(names)}
    values, symbols = [], []
    for row in rows:
        v = row[-1]
        number = NUMBER.fullmatch(v) is not None
        values.append(float(v) if number else None)
        symbols.append(None if number else {".", None} if v == "" else v[1:-1] if v[:1] == v[-1:] == '"' else v)
    return columns | {"value": values, "symbol": symbols}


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
    expected = csv_columns(px, False, True)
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
    dictionary = pa.dictionary(pa.int32(), pa.string())
    assert [field.type for field in table.schema] == [dictionary] * (table.num_columns - 2) + [
        pa.float64(),
        dictionary,
    ]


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
    (b'"-"', None, "-"),
    (b"-", None, "-"),
    (b".", None, "."),
    (b"..", None, ".."),
    (b"inf", None, "inf"),
    (b"nan", None, "nan"),
    (b"+1", None, "+1"),
    (b"1,5", None, "1,5"),
    (b"12abc", None, "12abc"),
    (b"1e999", None, "1e999"),
    (b'"12"', None, "12"),
    (b'"', None, '"'),
    (b'"a b"', None, '"a'),  # blanks split tokens, quoted or not
]


def test_numbers_are_parsed_exactly_and_symbols_lose_their_quotes():
    tokens = [token for token, _, _ in CELLS]
    table = pxtable.read(io.BytesIO(one_column_px(tokens)), strict=False).to_arrow()
    got = list(zip(table.column("value").to_pylist(), table.column("symbol").to_pylist()))[: len(CELLS)]
    assert got == [(value, symbol) for _, value, symbol in CELLS]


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
