"""pxtable.write: tables written as PX files and read back by pxtable.read."""

import decimal
import hashlib
import io
import math
import re
from pathlib import Path

import pytest

import pxtable

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
FILES = sorted(p.name for p in CORPUS.glob("*.px")) if CORPUS.is_dir() else []
needs_corpus = pytest.mark.skipif(not FILES, reason="corpus not found")

# What write() adds when the metadata lacks a required keyword (the README lists them).
DEFAULTS = {"MATRIX", "SUBJECT-CODE", "SUBJECT-AREA", "CONTENTS", "UNITS", "TITLE", "DECIMALS"}


def written(data, **options):
    out = io.BytesIO()
    pxtable.write(data, out, **options)
    return out.getvalue()


def read_back(px, **options):
    return pxtable.read(io.BytesIO(px), **options)


def header(px):
    return px[: px.index(b"\nDATA=\n")].decode()


def data_lines(px):
    return px[px.index(b"\nDATA=\n") + 7 :].decode().splitlines()


@needs_corpus
@pytest.mark.parametrize("codes", [False, True], ids=["labels", "codes+labels"])
@pytest.mark.parametrize("name", FILES)
def test_corpus_round_trip(tmp_path, name, codes):
    """read(write(read(f))) gives read(f)'s columns, dimensions and default-language metadata;
    CHARSET and CODEPAGE describe what was written, and only required keywords the file
    lacked are added."""
    first = pxtable.read(CORPUS / name, codes=codes)
    target = tmp_path / "out.px"
    pxtable.write(first, target)
    second = pxtable.read(target, codes=codes)
    assert second.to_arrow().equals(first.to_arrow())
    assert [(d.name, d.codes, d.labels) for d in second.dimensions] == [
        (d.name, d.codes, d.labels) for d in first.dimensions
    ]
    before, after = first.metadata, second.metadata
    assert (after.pop("CHARSET"), after.pop("CODEPAGE")) == ("ANSI", "utf-8")
    before.pop("CHARSET", None), before.pop("CODEPAGE", None)
    assert set(after) - set(before) <= DEFAULTS
    assert {k: v for k, v in after.items() if k in before} == before
    assert [f for f in pxtable.check(target) if f.severity == "error"] == []


def cube_of(t):
    return t.to_arrow(), [(d.name, d.codes, d.labels) for d in t.dimensions]


def languages_of(path):
    return pxtable.read(path).languages or [None]


@needs_corpus
@pytest.mark.parametrize("name", FILES)
def test_corpus_round_trip_in_every_language(tmp_path, name):
    """A table read in any language writes a file that passes --check, declares that language
    first, and reads in every language as the source does: columns, cells, names, codes."""
    languages = languages_of(CORPUS / name)
    for source in languages:
        target = tmp_path / f"{source}.px"
        pxtable.write(pxtable.read(CORPUS / name, language=source), target)
        assert [f for f in pxtable.check(target) if f.severity == "error"] == [], source
        if source:
            assert pxtable.read(target).languages == [source] + [x for x in languages if x != source]
        for language in languages:
            assert cube_of(pxtable.read(target, language=language)) == cube_of(
                pxtable.read(CORPUS / name, language=language)
            ), (source, language)


@needs_corpus
@pytest.mark.parametrize("name", FILES)
def test_corpus_keys_round_trip(tmp_path, name):
    first = pxtable.read(CORPUS / name)
    stub = first.metadata.get("STUB")
    if not stub:
        pytest.skip("no STUB")
    target = tmp_path / "keyed.px"
    pxtable.write(first, target, keys=stub)
    try:
        assert [f for f in pxtable.check(target) if f.severity == "error"] == []
        assert cube_of(pxtable.read(target)) == cube_of(first)
    except (AssertionError, ValueError):
        keys = [text for d in first.dimensions if d.name in stub for text in d.labels + d.codes]
        if any(";" in text for text in keys):
            pytest.xfail("keyed rows whose key holds ';' are read with quotes honoured once the row scanner is")
        raise


# In Finnish, with Swedish and English that give no codes of their own: the codes of 2023*
# are the Finnish ones, 2023.
TRILINGUAL = (
    'CHARSET="ANSI";\nLANGUAGE="fi";\nLANGUAGES="fi","sv","en";\nMATRIX="t";\nSUBJECT-CODE="t";\n'
    'SUBJECT-AREA="t";\nSUBJECT-AREA[sv]="t";\nSUBJECT-AREA[en]="t";\nCONTENTS="c";\nCONTENTS[sv]="c";\n'
    'CONTENTS[en]="c";\nUNITS="u";\nUNITS[sv]="u";\nUNITS[en]="u";\nTITLE="t";\nTITLE[sv]="t";\nTITLE[en]="t";\n'
    'DECIMALS=0;\nSTUB="Alue";\nSTUB[sv]="Område";\nSTUB[en]="Area";\nHEADING="Vuosi";\nHEADING[sv]="År";\n'
    'HEADING[en]="Year";\nVALUES("Alue")="Koko maa","Uusimaa";\nVALUES[sv]("Område")="Hela landet","Nyland";\n'
    'VALUES[en]("Area")="Whole country","Uusimaa";\nVALUES("Vuosi")="2022","2023*";\n'
    'VALUES[sv]("År")="2022","2023*";\nVALUES[en]("Year")="2022","2023*";\nCODES("Vuosi")="2022","2023";\n'
    'TIMEVAL("Vuosi")=TLIST(A1),"2022","2023";\nTIMEVAL[sv]("År")=TLIST(A1),"2022","2023";\n'
    'TIMEVAL[en]("Year")=TLIST(A1),"2022","2023";\nELIMINATION("Alue")="Koko maa";\n'
    'ELIMINATION[sv]("Område")="Hela landet";\nELIMINATION[en]("Area")="Whole country";\n'
    'NOTE("Alue")="huomautus";\nDATA=\n1 2\n3 4;\n'
).encode()


def test_a_table_read_in_another_language_writes_that_language_first():
    sv = read_back(TRILINGUAL, language="sv")
    px = written(sv)
    assert pxtable.check(io.BytesIO(px)) == []
    text = header(px)
    assert 'LANGUAGE="sv";\nLANGUAGES="sv","fi","en";' in text
    assert 'CODES("År")="2022","2023";' in text and 'CODES[fi]("Vuosi")="2022","2023";' in text
    # The Finnish note, which Swedish falls back to, is about the Swedish dimension.
    assert 'NOTE("Område")="huomautus";' in text and 'NOTE[fi]("Alue")="huomautus";' in text
    assert 'ELIMINATION("Område")="Hela landet";' in text and 'TIMEVAL[en]("Year")' in text
    for language in ["fi", "sv", "en"]:
        before, after = read_back(TRILINGUAL, language=language), read_back(px, language=language)
        assert cube_of(after) == cube_of(before)
        assert [(d.note, d.elimination, d.dates) for d in after.dimensions] == [
            (d.note, d.elimination, d.dates) for d in before.dimensions
        ]
    assert sv.metadata['NOTE("Område")'] == "huomautus" and 'NOTE("Alue")' not in sv.metadata
    given = header(written(sv, metadata={"TITLE": "ny", "TITLE[en]": "new"}))
    assert [line for line in given.splitlines() if line.startswith("TITLE")] == [
        'TITLE="ny";', 'TITLE[en]="new";', 'TITLE[fi]="t";'
    ]


SHUFFLED = pl.DataFrame(
    {
        "region_code": ["S", "N", "S", "N", "S"],
        "region_label": ["Södra länet, kusten", "North", "Södra länet, kusten", "North", "Södra länet, kusten"],
        "year": pl.Series(["2021", "2020", "2020", "2021", "2022"], dtype=pl.Categorical),
        "value": [1.0, 0.1, None, 1 / 3, -2.5e-7],
        "symbol": [None, None, "..", None, None],
    }
)


def test_frame_not_from_px():
    """A polars frame in any row order: values in first-seen order, codes, a mark, a cell no
    row gives as the missing mark, numbers that read back to the same double."""
    px = written(SHUFFLED)
    assert pxtable.check(io.BytesIO(px)) == []
    text = header(px)
    assert 'VALUES("region")="Södra länet, kusten","North";' in text
    assert 'CODES("region")="S","N";' in text
    assert 'VALUES("year")="2021","2020","2022";' in text
    assert data_lines(px) == ['1 ".." -0.00000025', '0.3333333333333333 0.1 "."', ";"]
    t = read_back(px, codes=True)
    got = t.to_polars().sort("region_code", "year_label")
    assert got["value"].to_list() == [0.1, 1 / 3, None, None, 1.0, -2.5e-7]
    assert got["symbol"].to_list() == [None, None, ".", "..", None, None]


def test_defaults_for_required_keywords():
    meta = read_back(written(SHUFFLED)).metadata
    assert {k: meta[k] for k in DEFAULTS} == {
        "MATRIX": "table",
        "SUBJECT-CODE": "table",
        "SUBJECT-AREA": "table",
        "CONTENTS": "value",
        "UNITS": "number",
        "TITLE": "value by region and year",
        "DECIMALS": "15",
    }
    given = read_back(written(SHUFFLED, metadata={"CONTENTS": "Births", "DECIMALS": 1})).metadata
    assert (given["TITLE"], given["DECIMALS"]) == ("Births by region and year", "1")


@pytest.mark.parametrize(
    "value",
    [0.0, -0.0, 1.0, -7.0, 0.1, 0.3, 2.675, 1e-7, 123456789.125, 1e15, 1e22, 2.0**53 + 2, 5e-324, 1.7976931348623157e308],
)
def test_numbers_read_back_as_the_same_double(value):
    frame = pl.DataFrame({"x": ["a"], "value": [value]})
    px = written(frame)
    token = data_lines(px)[0]
    assert "e" not in token and token == token.strip()
    back = read_back(px).to_arrow()["value"][0].as_py()
    assert back == value and math.copysign(1, back) == math.copysign(1, value)


@pytest.mark.parametrize("value, token", [
    (0.5, "0.5"), (0.05, "0.05"), (-0.0001, "-0.0001"), (10.25, "10.25"), (-1234.5678, "-1234.5678"),
    (100.1, "100.1"), (-7.0, "-7"), (99999999999.9, "99999999999.9"), (123456.00001, "123456.00001"),
])
def test_short_decimals_are_written_as_their_digits(value, token):
    """Numbers of up to four decimals, the zeros after the point and a whole part of 0
    included, are written with the fewest decimals that read back."""
    assert data_lines(written(pl.DataFrame({"x": ["a"], "value": [value]})))[0] == token


def test_inputs_of_every_kind():
    """pyarrow with plain and large strings and dictionaries, pandas, polars: the same file."""
    frame = pl.DataFrame({"sex": ["Men", "Women", "Men", "Women"], "age": ["0-4", "0-4", "5-9", "5-9"], "value": [1, 2, 3, 4]})
    table = frame.to_arrow()
    kinds = [
        frame,
        table.cast(pa.schema([("sex", pa.string()), ("age", pa.large_string()), ("value", pa.int32())])),
        pa.table({"sex": table["sex"].dictionary_encode(), "age": table["age"], "value": table["value"]}),
        frame.to_pandas(),
        pa.table(frame.to_pandas()),
    ]
    files = [written(kind) for kind in kinds]
    assert files[1:] == files[:1] * 4
    assert data_lines(files[0]) == ["1 3", "2 4", ";"]
    assert 'STUB="sex";\nHEADING="age";' in header(files[0])


def test_stub_and_heading():
    frame = pl.DataFrame({"a": ["x", "y"], "b": ["p", "p"], "c": ["1", "1"], "value": [1.5, 2.5]})

    def names(listed):
        return ",".join(f'"{n}"' for n in listed.split(","))

    for options, stub, heading, lines in [
        ({}, "a,b", "c", ["1.5", "2.5"]),
        ({"heading": ["a"]}, "b,c", "a", ["1.5 2.5"]),
        ({"stub": ["c"]}, "c", "a,b", ["1.5 2.5"]),
        ({"stub": ["b", "a"], "heading": ["c"]}, "b,a", "c", ["1.5", "2.5"]),
        ({"keys": ["a"]}, "a", "b,c", ['"x",1.5', '"y",2.5']),
    ]:
        px = written(frame, **options)
        assert f"STUB={names(stub)};\nHEADING={names(heading)};" in header(px), options
        assert data_lines(px) == lines + [";"], options
        assert read_back(px).to_polars().sort("a")["value"].to_list() == [1.5, 2.5]


def test_keyed_rows_of_zeros_left_out(tmp_path):
    frame = pl.DataFrame(
        {
            "region": ["N", "N", "S", "S", "W", "W"],
            "sex": ["m", "f"] * 3,
            "value": [0.0, 0.0, 0.0, 3.0, -0.0, 0.0],
            "symbol": [None] * 6,
        }
    )
    px = written(frame, keys=["region"])
    assert 'KEYS("region")=VALUES;' in header(px)
    assert data_lines(px) == ['"S",0 3', ";"]
    assert read_back(px).to_arrow()["value"].to_pylist() == [0, 0, 0, 3, 0, 0]
    coded = written(frame.rename({"region": "region_label"}).with_columns(region_code=pl.col("region_label").str.to_lowercase()), keys=["region"])
    assert 'KEYS("region")=CODES;' in header(coded) and data_lines(coded) == ['"s",0 3', ";"]


def test_a_table_keeps_its_keys_and_order(tmp_path):
    source = tmp_path / "keyed.px"
    source.write_bytes(
        b'STUB="b","a";\nHEADING="h";\nVALUES("b")="b2","b1";\nVALUES("a")="a1","a2";\nVALUES("h")="x","y";\n'
        b'KEYS("b")=VALUES;\nKEYS("a")=VALUES;\nTIMEVAL("h")=TLIST(A1,"2001"-"2002");\nDATA=\n"b1","a2",1 2;\n'
    )
    t = pxtable.read(source)
    px = written(t)
    assert data_lines(px) == ['"b1","a2",1 2', ";"]
    assert 'VALUES("b")="b2","b1";' in header(px) and 'TIMEVAL("h")=TLIST(A1,"2001"-"2002");' in header(px)
    after = read_back(px).metadata
    assert {k: after[k] for k in t.metadata} == t.metadata


def test_legacy_code_page(tmp_path):
    frame = pl.DataFrame({"ort": ["Åre", "Köge"], "value": [1, 2]})
    target = tmp_path / "out.px"
    pxtable.write(frame, target, encoding="windows-1252", metadata={"TITLE": "Orte är här"})
    px = target.read_bytes()
    assert b'CODEPAGE="windows-1252";' in px and b'"\xc5re","K\xf6ge"' in px
    t = pxtable.read(target)
    assert (t.metadata["TITLE"], t.dimensions[0].labels) == ("Orte är här", ["Åre", "Köge"])


def test_long_texts_are_cut_into_pieces():
    title = "Å" + "Befolkning efter region och år, " * 30
    labels = [f"region number {i} ä" for i in range(40)]
    frame = pl.DataFrame({"region": labels, "value": range(40)})
    px = written(frame, metadata={"TITLE": title, "NOTE": ["a", "b"]})
    assert max(len(line) for line in header(px).encode().splitlines()) <= 256
    meta = read_back(px).metadata
    assert (meta["TITLE"], meta['VALUES("region")'], meta["NOTE"]) == (title, labels, ["a", "b"])


def test_a_header_longer_than_what_is_held_is_written_in_parts():
    """Beyond 16 MB the header is checked first, then built again into the target in parts."""
    labels = [f"region number {i:08d}" for i in range(800_000)]
    px = written(pa.table({"region": labels, "value": pa.array(range(800_000), pa.float64())}))
    assert len(px) > 20_000_000 and px.startswith(b'CHARSET="ANSI";\nCODEPAGE="utf-8";\n')
    assert max(len(line) for line in header(px).encode().splitlines()) <= 256
    t = read_back(px)
    assert t.dimensions[0].labels == labels and t.to_arrow()["value"].to_pylist()[-1] == 799_999
    with pytest.raises(ValueError, match='value of "region" holds a double quote'):
        written(pa.table({"region": labels + ['a"b'], "value": pa.array(range(800_001), pa.float64())}))


def frame(**columns):
    return pl.DataFrame({"sex": ["m", "f"], "value": [1.0, 2.0]} | columns)


BAD = [
    (pl.DataFrame({"sex": ["m"], "count": ["1"]}), {}, ValueError, 'the data has no "value" column'),
    (pl.DataFrame({"sex": [], "value": []}, schema={"sex": pl.String, "value": pl.Float64}), {}, ValueError,
     'the data gave no rows, so dimension "sex" has no values'),
    (pl.DataFrame({"sex": ["m", None], "value": [1, 2]}), {}, ValueError, 'dimension "sex" has a null value in a row'),
    (pl.DataFrame({"sex": ["m", "f", "m"], "age": ["1", "1", "1"], "value": [1, 2, 3]}), {}, ValueError,
     'two rows give the cell sex="m", age="1"'),
    (frame(value=["1", "2"]), {}, ValueError, 'column "value" is not numeric (Arrow format "vu")'),
    (frame(n=[1, 2]), {}, ValueError, 'column "n" is neither text nor categorical (Arrow format "l")'),
    (frame(**{'a"b': ["x", "y"]}), {}, ValueError,
     'dimension name holds a double quote, which PX cannot write (it has no escape): a"b'),
    (frame(sex=["m", 'f"']), {}, ValueError,
     'value of "sex" holds a double quote, which PX cannot write (it has no escape): f"'),
    (frame(sex=["m", "f\nx"]), {}, ValueError,
     'value of "sex" holds a line break, which PX cannot write inside quotes: f\nx'),
    (frame(), {"metadata": {"NOTE": "one\ntwo"}}, ValueError,
     "metadata NOTE holds a line break, which PX cannot write inside quotes: one\ntwo"),
    (frame(symbol=["a b", None]), {}, ValueError,
     'symbol "a b" cannot be written: a data mark is one to seven dots or "-"'),
    (frame(sex=["m", "Łódź"]), {"encoding": "iso-8859-1"}, ValueError,
     'text "Łódź" cannot be written in iso-8859-1: it holds a character that encoding lacks'),
    (frame(), {"encoding": "no-such-code-page"}, ValueError, 'unknown encoding "no-such-code-page"'),
    (frame(), {"encoding": "utf-16"}, ValueError, 'encoding "utf-16" is not ASCII-based'),
    (frame(value=[1.0, math.inf]), {}, ValueError, 'the value of the cell sex="f" is infinite, which PX cannot write'),
    (pl.DataFrame({d: [str(i) for i in range(1300)] for d in "abc"} | {"value": [0] * 1300}), {}, ValueError,
     "the cube would hold more than 2^31 cells (2147483648)"),
    (frame(), {"stub": ["age"]}, ValueError, 'STUB names "age", which is not a dimension of the data'),
    (frame(age=["1", "2"]), {"stub": ["sex"], "heading": []}, ValueError, 'dimension "age" is in neither STUB nor HEADING'),
    (frame(age=["1", "2"]), {"stub": ["sex"], "keys": ["age"]}, ValueError,
     'keys names "age", which is not in STUB: keys are the STUB dimensions'),
    (frame(), {"metadata": {"TITLE": 1.5}}, TypeError, "metadata TITLE: a value is str or a list of str, not float"),
    (frame(), {"metadata": {"NOTE=": "x"}}, ValueError,
     'metadata key "NOTE=" is not a PX keyword with its language and subkeys: it goes on after its keyword, language and subkeys'),
    # Texts the reader would read otherwise.
    (frame(sex=["", "f"]), {}, ValueError, 'value of "sex" is empty, which PX cannot write: readers drop empty items'),
    (frame(sex=[" m ", "m"]), {}, ValueError,
     'value of "sex" " m " begins or ends with a blank or \';\', which readers drop'),
    (frame(symbol=["x\x0by", None]), {}, ValueError, 'symbol "x\x0by" cannot be written: a data mark is one to seven dots or "-"'),
    (frame(symbol=["inf", None]), {}, ValueError, 'symbol "inf" cannot be written: a data mark is one to seven dots or "-"'),
    (frame(sex_code=["1", " 1"], sex_label=["m", "f"]).drop("sex"), {}, ValueError,
     'code of "sex" " 1" begins or ends with a blank or \';\', which readers drop'),
    (frame(sex_code=["1", "1"], sex_label=["m", "f"]).drop("sex"), {}, ValueError,
     'dimension "sex" has the code "1" for two values: a code names one value'),
    # Keys and texts that would end the statement, or encodings whose bytes would.
    (frame(), {"metadata": {'TITLE("x");STUB="evil","r";VALUES("evil")="e1","e2";NOTE("q")': "text"}}, ValueError,
     'metadata key "TITLE("x");STUB="evil","r";VALUES("evil")="e1","e2";NOTE("q")" '
     "is not a PX keyword with its language and subkeys: it goes on after its keyword, language and subkeys"),
    (frame(), {"metadata": {'REFPERIOD("Bosatte"[")': "01.01"}}, ValueError,
     'metadata key "REFPERIOD("Bosatte"[")" is not a PX keyword with its language and subkeys: '
     "the subkeys are not closed by ')'"),
    (frame(), {"metadata": {'NOTE("a;b")': "x"}}, ValueError,
     'metadata key "NOTE("a;b")" is not a PX keyword with its language and subkeys: a subkey holds \';\' or a line break'),
    (frame(), {"metadata": {'HIERARCHIES("sex")': ['a";TITLE="Injected title', "b"]}}, ValueError,
     'metadata HIERARCHIES("sex") holds a double quote, which PX cannot write (it has no escape): a";TITLE="Injected title'),
    (frame(), {"metadata": {"DECIMALS": "abc def"}}, ValueError,
     'metadata DECIMALS is "abc def": decimals are a whole number from 0 to 15'),
    (frame(), {"metadata": {"DECIMALS": -5}}, ValueError, 'metadata DECIMALS is "-5": decimals are a whole number from 0 to 15'),
    (pl.DataFrame({"region": ["東京", "◆"], "value": [1.0, 2.0]}), {"encoding": "ISO-2022-JP"}, ValueError,
     'encoding "ISO-2022-JP" keeps a state between characters (as ISO-2022 and HZ do), which PX cannot hold'),
    (frame(), {"encoding": "ISO-2022-JP-2"}, ValueError,
     'encoding "ISO-2022-JP-2" keeps a state between characters (as ISO-2022 and HZ do), which PX cannot hold'),
    ({"value": [1]}, {}, TypeError, "data needs __arrow_c_stream__ (a pandas DataFrame: pyarrow.table(df)), not dict"),
]


@pytest.mark.parametrize("data, options, error, message", BAD, ids=[case[3][:50] for case in BAD])
def test_bad_input_writes_nothing(tmp_path, data, options, error, message):
    target, kept = tmp_path / "new.px", tmp_path / "old.px"
    kept.write_bytes(b"as it was")
    for where in (target, kept):
        with pytest.raises(error) as raised:
            pxtable.write(data, where, **options)
        assert str(raised.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.px"] and kept.read_bytes() == b"as it was"
    out = io.BytesIO()
    with pytest.raises(error):
        pxtable.write(data, out, **options)
    assert out.getvalue() == b""


def test_target_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        pxtable.write(frame(), tmp_path / "missing" / "out.px")
    assert raised.value.filename == str(tmp_path / "missing" / "out.px")
    # As open() says of them: an empty path names no file, a folder is not one.
    with pytest.raises(FileNotFoundError):
        pxtable.write(frame(), "")
    with pytest.raises(IsADirectoryError):
        pxtable.write(frame(), tmp_path)
    with pytest.raises(TypeError, match="target must be a path or a binary file object, not int"):
        pxtable.write(frame(), 3)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pxtable.write(frame(), io.BytesIO(), stub="sex")

    class Refusing:
        def write(self, data):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        pxtable.write(frame(), Refusing())


def test_one_pass_reader_is_refused():
    """Inputs other than a Table are read twice, the first time to learn the values."""
    table = pa.table({"a": ["x", "y"], "value": [1.0, 2.0]})
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
    out = io.BytesIO()
    with pytest.raises(ValueError, match=re.escape("the data gave 2 rows, then 0: it must give the same rows")):
        pxtable.write(reader, out)
    assert out.getvalue() == b""


def test_failing_stream_reports_its_error(tmp_path):
    bad = tmp_path / "short.px"
    bad.write_bytes(b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1\n')
    with pytest.raises(ValueError, match=re.escape("data ends after 1 of 2 cells")):
        pxtable.write(pxtable.read(bad), tmp_path / "out.px")
    assert not (tmp_path / "out.px").exists()


class TwoPasses:
    """A table whose stream gives `first` the first time and `second` after, as a DuckDB
    relation does when it runs its query again."""

    def __init__(self, first, second):
        self.tables, self.calls = [first, second], 0

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls += 1
        return self.tables[min(self.calls, 2) - 1].__arrow_c_stream__()


RS = pa.table({"r": ["a", "b", "b"], "s": ["x", "y", "x"], "value": [1.0, 2.0, 3.0]})
CHANGED = "the data changed between passes: "


@pytest.mark.parametrize("second, message", [
    (RS.select(["value", "s", "r"]), CHANGED + "its columns (names, order or types) differ the second time"),
    (RS.select(["r", "value"]), CHANGED + "its columns (names, order or types) differ the second time"),
    (RS.set_column(1, "s", pa.array(["x", "y", "x"]).dictionary_encode()), CHANGED + "its columns"),
    (RS.set_column(1, "s", pa.array(["x", "z", "y"])), CHANGED + 'dimension "s" has the value "z", which the first pass did not give'),
    (pa.concat_tables([RS, RS.slice(0, 1)]), "the data gave 3 rows, then more: it must give the same rows"),
    (RS.slice(0, 2), "the data gave 3 rows, then 2: it must give the same rows"),
    (pa.table({"r_code": ["1", "2", "2"], "r_label": ["a", "b", "b"], "s": ["x", "y", "x"], "value": [1.0, 2.0, 3.0]}),
     CHANGED + 'value "b" of dimension "r" has another code the second time'),
], ids=["order", "missing", "type", "new value", "more rows", "fewer rows", "code"])
def test_a_second_pass_that_differs_is_refused(second, message):
    first = RS
    if "code" in message:
        first = second.set_column(0, "r_code", pa.array(["1", "3", "3"]))
    out = io.BytesIO()
    with pytest.raises(ValueError) as raised:
        pxtable.write(TwoPasses(first, second), out)
    assert str(raised.value).startswith(message)
    assert out.getvalue() == b""


def test_duckdb_relations_run_again_and_their_numbers():
    """A relation with random() gives other rows on each pass: refused, never a wrong file.
    DECIMAL, HUGEINT sums and UBIGINT come out as the nearest doubles."""
    duckdb = pytest.importorskip("duckdb")
    sample = duckdb.sql("SELECT 'r' || (i % 20) AS region, 'y' || (i // 20) AS year, i::DOUBLE AS value "
                        "FROM range(400) t(i) WHERE random() < 0.5")
    with pytest.raises(ValueError, match="the data (changed between passes|gave .* rows, then)"):
        pxtable.write(sample, io.BytesIO())
    queries = {
        "SELECT 'r' || i AS region, i * 1.5 AS value FROM range(3) t(i)": [0, 1.5, 3],
        "SELECT 'r' || (i % 2) AS region, sum(i) AS value FROM range(10) t(i) GROUP BY 1 ORDER BY 1": [20, 25],
        "SELECT 'r' AS region, 18446744073709551615::UBIGINT - 1 AS value": [2.0**64],
        "SELECT 'r' AS region, -12345678901234567890123456789::HUGEINT AS value": [-1.2345678901234568e28],
    }
    for query, values in queries.items():
        assert read_back(written(duckdb.sql(query))).to_arrow()["value"].to_pylist() == values


@pytest.mark.parametrize("values, read", [
    (pa.array([2**64 - 1, 2**63, 7], pa.uint64()), [2.0**64, 2.0**63, 7]),
    (pa.array([decimal.Decimal("1.50"), decimal.Decimal("-0.10"), None], pa.decimal128(5, 2)), [1.5, -0.1, None]),
    (pa.array([decimal.Decimal("0.1"), decimal.Decimal("-2"), decimal.Decimal("3")], pa.decimal32(3, 1)), [0.1, -2, 3]),
    (pa.array([decimal.Decimal("12e3"), decimal.Decimal("-1e3"), decimal.Decimal("0")], pa.decimal64(10, -3)), [12000, -1000, 0]),
    (pa.array([10**37, -(10**37) + 1, 0], pa.decimal128(38, 0)), [1e37, -1e37, 0]),
], ids=["uint64", "decimal128", "decimal32", "negative scale", "38 digits"])
def test_numbers_of_every_width(values, read):
    table = pa.table({"r": ["a", "b", "c"], "value": values})
    assert read_back(written(table)).to_arrow()["value"].to_pylist() == read


def test_a_pandas_table_without_marks():
    """pandas gives a categorical `symbol` without categories as a dictionary of nulls."""
    px = b'STUB="region";\nHEADING="year";\nVALUES("region")="North","South";\nVALUES("year")="2023","2024";\nDATA=\n1 2\n3 4;\n'
    frame = read_back(px).to_pandas()
    assert pa.Table.from_pandas(frame).schema.field("symbol").type.value_type == pa.null()
    assert read_back(written(frame)).to_arrow().equals(read_back(px).to_arrow())


@pytest.mark.parametrize("table, message", [
    (pa.Table.from_arrays([pa.array(["a", "b"]), pa.array(["x", "y"]), pa.array([1.0, 2.0])], names=["r", "r", "value"]),
     'dimension "r" is given by two columns'),
    (pa.Table.from_arrays([pa.array(["a", "b"])] * 3 + [pa.array([1.0, 2.0])], names=["r", "r_code", "r_label", "value"]),
     'dimension "r" is given by two columns'),
    (pa.Table.from_arrays([pa.array(["a", "b"]), pa.array([1.0, 2.0]), pa.array([1.0, 2.0])], names=["r", "value", "value"]),
     'the data has two "value" columns'),
    (pa.table({"r": ["a"], "value": pa.array([decimal.Decimal("1.5")], pa.decimal256(40, 2))}),
     'column "value" is a decimal of 256 bits, which PX writing does not take: cast it to DOUBLE'),
    (pa.table({"value": [1.0]}), "the data has no dimension column: a PX file has at least one dimension"),
    (pa.table({d: [str(i) for i in range(600)] for d in "abc"} | {"value": [0.0] * 600}),
     "the cube would hold 216000000 cells for 600 rows, more than 1000 per row: the dimensions' values do not "
     "combine into one cube (write it as several tables, or give the rows of the missing cells)"),
], ids=["twice", "and a code-label pair", "two values", "decimal256", "no dimension", "sparse"])
def test_tables_refused_with_a_reason(table, message):
    with pytest.raises(ValueError) as raised:
        pxtable.write(table, io.BytesIO())
    assert str(raised.value) == message


def test_a_drained_reader_says_it_gave_no_rows():
    table = pa.table({"a": ["x"], "value": [1.0]})
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
    reader.read_all()
    with pytest.raises(ValueError, match='^the data gave no rows, so dimension "a" has no values$'):
        pxtable.write(reader, io.BytesIO())


@pytest.mark.parametrize("options", [{"units": True}, {"units": True, "dates": True, "notes": True, "codes": True}])
def test_meaning_columns_are_not_dimensions(options):
    """What read adds for what the cells mean goes back through write: a Table keeps the
    statements it came from, as do other tables given its metadata; without it they lose the
    columns, and never gain a dimension."""
    px = (b'STUB="region";\nHEADING="month";\nUNITS="persons";\nVALUES("region")="North","South";\n'
          b'VALUES("month")="2023M01","2023M02";\nTIMEVAL("month")=TLIST(M1),"202301","202302";\n'
          b'CELLNOTE("North","*")="provisional";\nDATA=\n1 2\n3 4;\n')
    table = read_back(px, **options)
    plain = read_back(px, codes=options.get("codes", False))
    assert read_back(written(table), **options).to_arrow().equals(table.to_arrow())
    for data in (table.to_arrow(), table.to_polars(), table.to_pandas()):
        assert read_back(written(data), codes=options.get("codes", False)).to_arrow().equals(plain.to_arrow())
        assert read_back(written(data, metadata=table.metadata), **options).to_arrow().equals(table.to_arrow())


def test_a_table_whose_columns_are_named_apart_keeps_its_dimension_names():
    """read names the columns of dimensions `Value` and `Region` (beside `region`) `Value_2` and
    `Region_2`; write names the dimensions as the Table does."""
    px = (b'STUB="Value","region";\nHEADING="Region";\nVALUES("Value")="a";\nVALUES("region")="x","y";\n'
          b'VALUES("Region")="p";\nDATA=\n1\n2;\n')
    table = read_back(px)
    assert table.to_arrow().column_names[:3] == ["Value_2", "region", "Region_2"]
    back = read_back(written(table))
    assert [d.name for d in back.dimensions] == ["Value", "region", "Region"]
    assert back.to_arrow().equals(table.to_arrow())


def test_batches_whose_dictionaries_differ():
    """The ids learnt for a batch's dictionary are kept only for a dictionary of the same texts."""
    ab = pa.table({"r": pa.array(["a", "b"]).dictionary_encode(), "value": [1.0, 2.0]})
    ba = pa.table({"r": pa.array(["b", "a"]).dictionary_encode(), "value": [3.0, 4.0]})
    r = pa.concat_tables([ab, ba, ab, ba])["r"]
    table = pa.table({"r": r, "s": list("xxyyzzww"), "value": [1.0, 2.0, 3.0, 4.0, 1.0, 2.0, 3.0, 4.0]})
    assert data_lines(written(table)) == ["1 4 1 4", "2 3 2 3", ";"]


def many_cells(lines=2400, per_line=120):
    """A keyed table of numbers of every shape (whole, short decimals, thirds that need the
    shortest round-trip digits, huge, tiny, negative zero), marks, missing cells and rows of
    zeros, in batches of 1000 rows: large enough to be cut into several pieces of lines."""
    def value(i):
        shape = i % 9
        return [float(i), i / 100, -i / 3, i * 1e15, i * 1e-9, -0.0 if i % 2 else 0.0, 0.1 * i, -(i % 1000) - 0.5,
                i / 7e5][shape]
    rows = {"region": [], "sex": [], "year": [], "value": [], "symbol": []}
    for i in range(lines * per_line):
        line = i // per_line
        rows["region"].append(f"R{line // 3:04}, ö")
        rows["sex"].append("MFT"[line % 3])
        rows["year"].append(str(1900 + i % per_line))
        zero = line % 11 == 5  # a keyed row of zeros, left out
        rows["value"].append(0.0 if zero else None if i % 17 == 3 else value(i))
        rows["symbol"].append(None if zero or i % 13 else ["..", "-", "...."][i % 3])
    table = pa.table(rows)
    return pa.Table.from_batches(table.to_batches(max_chunksize=1000))


@pytest.mark.parametrize("source, options, size, digest", [
    ("population_2lang_cp1252.px", {"codes": True, "dates": True, "notes": True}, 1383,
     "b62ae97c3dc08a14ef658648313d821a7e5da33a1c128d1010d18f7d12bb81e7"),
    ("employment_keyed.px", {"codes": True}, 1144, "9fe53df0e1e7744f28f6dcc7fa4259328e81baf7b0c0154f29da9ccacef9df4c"),
    ("many cells", {}, 3011289, "663b758423c2a2b63c1f8d972dc5b18d492141ec510e57c7ec35e6909f4e1b21"),
], ids=["translations, notes, marks", "keys", "many cells"])
def test_written_bytes_stay_the_same(source, options, size, digest):
    """The bytes of a PX file written, pinned: a faster writer writes exactly these."""
    data = many_cells() if source == "many cells" else pxtable.read(Path(__file__).parent / "data" / source, **options)
    px = written(data, keys=["region", "sex"]) if source == "many cells" else written(data)
    assert (len(px), hashlib.sha256(px).hexdigest()) == (size, digest)


def faulty_rows(rows=3 * 4096 * 2, **faults):
    """A table of dictionary columns whose rows are cut into several pieces, with faults
    planted at rows: dup (gives the cell of row 0 again), inf (an infinite value), mark (a
    mark that cannot be written)."""
    region = [f"r{i // 100}" for i in range(rows)]
    year = [str(i % 100) for i in range(rows)]
    value = [float(i) for i in range(rows)]
    symbol = [None] * rows
    if "dup" in faults:
        region[faults["dup"]], year[faults["dup"]] = region[0], year[0]
    if "inf" in faults:
        value[faults["inf"]] = math.inf
    if "mark" in faults:
        symbol[faults["mark"]] = "?"
    encoded = {name: pa.array(column).dictionary_encode() for name, column in
               {"region": region, "year": year, "symbol": symbol}.items()}
    return pa.table({"region": encoded["region"], "year": encoded["year"], "value": value, "symbol": encoded["symbol"]})


DUP = 'two rows give the cell region="r0", year="0"'
INF = 'the value of the cell region="r{}", year="{}" is infinite, which PX cannot write'
MARK = 'symbol "?" cannot be written: a data mark is one to seven dots or "-"'


@pytest.mark.parametrize("faults, message", [
    ({"dup": 5000, "inf": 9000}, DUP),
    ({"inf": 5000, "dup": 9000}, INF.format(50, 0)),
    ({"mark": 20000, "dup": 4097}, DUP),
    ({"mark": 4100, "dup": 4101}, MARK),
    ({"dup": 4101, "mark": 4101}, MARK),
    ({"inf": 24000, "mark": 23999}, MARK),
], ids=["dup then inf", "inf then dup", "mark after dup", "mark then dup", "mark and dup in one row", "mark then inf"])
def test_the_first_fault_of_the_rows_is_the_one_told(faults, message):
    """Rows are placed in pieces at once; what is told is the fault that comes first in row
    order, as when they are placed one by one."""
    with pytest.raises(ValueError) as raised:
        pxtable.write(faulty_rows(**faults), io.BytesIO())
    assert str(raised.value) == message


@pytest.mark.parametrize("dictionary", [False, True], ids=["plain", "dictionary"])
def test_the_first_dimension_that_fails_to_be_learnt_is_told(dictionary):
    """The dimensions of a batch learn their values at once; a fault in a later column, in an
    earlier row, is not the one told."""
    rows = 3 * 4096
    a = [f"a{i % 7}" for i in range(rows)]
    b = [f"b{i // 7}" for i in range(rows)]
    a[9000], b[5] = None, None
    encode = (lambda c: pa.array(c).dictionary_encode()) if dictionary else pa.array
    table = pa.table({"a": encode(a), "b": encode(b), "value": [1.0] * rows})
    with pytest.raises(ValueError, match='dimension "a" has a null value in a row'):
        written(table)
