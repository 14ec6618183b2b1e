"""JSON-stat 2.0 out of PX files (Table.to_jsonstat, cubeflat --json-stat) and back in."""

import io
import json
import math
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import pxtable

CLI = Path(sys.executable).with_name("cubeflat")
CORPUS = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus"

# Two languages, codes out of alphabetical order, a content dimension with two units, time,
# a map, every kind of note, marks, and texts that JSON must escape.
PX = (
    'CHARSET="ANSI";\n'
    'CODEPAGE="utf-8";\n'
    'LANGUAGE="en";\n'
    'LANGUAGES="en","sv";\n'
    'MATRIX="T1";\n'
    'SUBJECT-CODE="T";\n'
    'SUBJECT-AREA="T";\n'
    'TITLE="Population by region, observations and year";\n'
    'TITLE[sv]="Folkmängd efter region";\n'
    'CONTENTS="Population";\n'
    'UNITS="persons";\n'
    "DECIMALS=1;\n"
    "SHOWDECIMALS=0;\n"
    'SOURCE="Office of C:\\stats";\n'
    'LAST-UPDATED="20240115 09:30";\n'
    'NOTE="Line\x01one";\n'
    'NOTEX="Mandatory";\n'
    'STUB="region","observations";\n'
    'STUB[sv]="region","uppgift";\n'
    'HEADING="year";\n'
    'HEADING[sv]="år";\n'
    'CONTVARIABLE="observations";\n'
    'CONTVARIABLE[sv]="uppgift";\n'
    'VARIABLECODE("region")="REG";\n'
    'VALUES("region")="South","North \U0001d518";\n'
    'VALUES[sv]("region")="Syd","Norr \U0001d518";\n'
    'CODES("region")="S","N";\n'
    'VALUES("observations")="Population","Births";\n'
    'VALUES[sv]("uppgift")="Folkmängd","Födda";\n'
    'CODES("observations")="POP","BIR";\n'
    'VALUES("year")="2023","2024";\n'
    'VALUES[sv]("år")="2023","2024";\n'
    'TIMEVAL("year")=TLIST(A1),"2023","2024";\n'
    'MAP("region")="regions";\n'
    'UNITS("Population")="persons";\n'
    'UNITS("Births")="births";\n'
    'UNITS[sv]("Folkmängd")="personer";\n'
    'UNITS[sv]("Födda")="födda";\n'
    'PRECISION("observations","Births")=2;\n'
    'NOTE("region")="Regions of 2024";\n'
    'VALUENOTE("region","North \U0001d518")="Merged in 2020";\n'
    'CELLNOTE("South","*","2024")="Preliminary";\n'
    'DATANOTECELL("S","BIR","*")="p";\n'
    "DATA=\n"
    "1 2\n"
    '"-" ".."\n'
    "3 1e400\n"
    '007 x"y\\\n'
    ";\n"
).encode()


def dataset(px, **read):
    return json.loads(pxtable.read(io.BytesIO(px), **read).to_jsonstat())


def px_file(*statements, data="1 2"):
    head = ['CHARSET="ANSI";', 'CODEPAGE="utf-8";', 'STUB="a";', 'HEADING="b";', 'VALUES("a")="x";',
            'VALUES("b")="y","z";']
    return ("\n".join(head + list(statements)) + f"\nDATA=\n{data};\n").encode()


def test_the_shape_ids_and_labels():
    d = dataset(PX)
    assert (d["version"], d["class"]) == ("2.0", "dataset")
    assert d["id"] == ["REG", "observations", "year"]
    assert d["size"] == [2, 2, 2]
    region = d["dimension"]["REG"]
    assert region["label"] == "region"
    # In file order, never sorted.
    assert list(region["category"]["index"].items()) == [("S", 0), ("N", 1)]
    assert region["category"]["label"] == {"S": "South", "N": "North \U0001d518"}
    assert d["label"] == "Population by region, observations and year"
    assert d["source"] == "Office of C:\\stats"


def test_ids_stay_and_labels_follow_the_language():
    en, sv = dataset(PX), dataset(PX, language="sv")
    assert sv["id"] == en["id"]
    for dim in en["id"]:
        assert list(sv["dimension"][dim]["category"]["index"]) == list(en["dimension"][dim]["category"]["index"])
    assert sv["dimension"]["REG"]["category"]["label"] == {"S": "Syd", "N": "Norr \U0001d518"}
    assert sv["dimension"]["observations"]["label"] == "uppgift"
    assert sv["label"] == "Folkmängd efter region"
    assert sv["dimension"]["observations"]["category"]["unit"]["POP"] == {"label": "personer", "decimals": 0}


def test_roles_and_units():
    d = dataset(PX)
    assert d["role"] == {"metric": ["observations"], "time": ["year"], "geo": ["REG"]}
    # PRECISION, else SHOWDECIMALS (before DECIMALS).
    assert d["dimension"]["observations"]["category"]["unit"] == {
        "POP": {"label": "persons", "decimals": 0},
        "BIR": {"label": "births", "decimals": 2},
    }


def test_values_and_marks():
    d = dataset(PX)
    # "-" is a zero with its mark; 1e400 is no finite number, so it is a mark; 007 is 7.
    assert d["value"] == [1, 2, 0, None, 3, None, 7, None]
    assert d["status"] == {"2": "-", "3": "..", "5": "1e400", "7": 'x"y\\'}
    assert d["extension"]["status"]["label"]["-"] == "absolutely nil"
    assert d["extension"]["status"]["label"][".."] == "missing, category 2"


def test_notes_go_where_json_stat_has_room_and_cell_notes_to_the_extension():
    d = dataset(PX)
    assert d["note"] == ["Mandatory", "Line\x01one"]
    assert d["dimension"]["REG"]["note"] == ["Regions of 2024"]
    assert d["dimension"]["REG"]["category"]["note"] == {"N": ["Merged in 2020"]}
    assert d["extension"]["cellnote"] == {"1": "Preliminary", "3": "Preliminary"}
    assert d["extension"]["flag"] == {"2": "p", "3": "p"}


def test_the_px_extension_keeps_the_other_statements():
    px = dataset(PX)["extension"]["px"]
    assert px["TIMEVAL(\"year\")"] == 'TLIST(A1),"2023","2024"'
    assert px["STUB"] == ["region", "observations"]
    assert px["MATRIX"] == "T1"
    assert px["LANGUAGE"] == "en"
    assert not any(key.startswith(("VALUES", "CODES", "CHARSET", "LANGUAGES")) for key in px)
    assert dataset(PX, language="sv")["extension"]["px"]["LANGUAGE"] == "sv"


@pytest.mark.parametrize("language, time", [("en", "year"), ("sv", "år")])
def test_the_px_extension_holds_the_metadata_of_the_language_read(language, time):
    # sv lacks TIMEVAL, NOTE, MAP, CELLNOTE...: they come from en, named in sv's words.
    t = pxtable.read(io.BytesIO(PX), language=language)
    px = json.loads(t.to_jsonstat())["extension"]["px"]
    assert px.pop("LANGUAGE") == language
    assert px.pop(f'TIMEVAL("{time}")') == 'TLIST(A1),"2023","2024"'
    held = ("VALUES", "CODES", "KEYS", "CHARSET", "CODEPAGE", "LANGUAGE", "LANGUAGES", "TIMEVAL")
    assert px == {key: value for key, value in t.metadata.items() if key.split("(")[0] not in held}


@pytest.mark.parametrize(
    "statements, updated",
    [
        (['LAST-UPDATED="20240115 09:30";'], "2024-01-15T09:30"),
        (['LAST-UPDATED="20240115";'], "2024-01-15"),
        (['LAST-UPDATED="2024-05-11 10:00:05";'], "2024-05-11T10:00:05"),
        # Unreadable: CREATION-DATE stands in.
        (['LAST-UPDATED="05/10/99";', 'CREATION-DATE="20051223";'], "2005-12-23"),
        (['CREATION-DATE="20051223 14:00";'], "2005-12-23T14:00"),
        (['LAST-UPDATED="20241399";'], None),
        # The newest of the content values'.
        (['CONTVARIABLE="b";', 'LAST-UPDATED("y")="20200101 10:00";', 'LAST-UPDATED("z")="20210301 10:00";'],
         "2021-03-01T10:00"),
    ],
)
def test_updated_is_the_px_time_without_an_invented_zone(statements, updated):
    assert dataset(px_file(*statements)).get("updated") == updated


@pytest.mark.parametrize(
    "data, value, status",
    [
        ('".." ".."', [None, None], ".."),  # one string when every cell has it
        ('"-" "-"', [0, 0], "-"),
        ('1 ".."', [1, None], {"1": ".."}),
        ("1 2", [1, 2], None),
        ("1", [1, None], None),  # a cell the data lacks (strict=False)
        ("-0.50 .5", [-0.50, 0.5], None),
    ],
)
def test_status_forms(data, value, status):
    d = dataset(px_file(data=data), strict=False)
    assert d["value"] == value
    assert d.get("status") == status


def test_a_file_without_a_content_dimension_gives_the_dataset_its_unit():
    d = dataset(px_file('UNITS="tonnes";', "DECIMALS=3;"))
    assert "role" not in d
    assert d["extension"]["unit"] == {"label": "tonnes", "decimals": 3}


def test_repeated_ids_and_codes_get_suffixes():
    px = (
        b'STUB="a","b";\nHEADING="c";\nVARIABLECODE("a")="X";\nVARIABLECODE("b")="X";\n'
        b'VALUES("a")="p";\nVALUES("b")="q";\nVALUES("c")="r","s";\nCODES("c")="k","k";\nDATA=\n1 2;\n'
    )
    d = dataset(px)
    assert d["id"] == ["X", "X_2", "c"]
    assert list(d["dimension"]["c"]["category"]["index"]) == ["k", "k_2"]
    # A suffix never takes the key of another value.
    d = dataset(px_file('CODES("b")="k","k_2";', 'STUB[sv]="a";', data="1 2").replace(b'VALUES("b")="y","z"', b'VALUES("b")="y","z","w"').replace(b'"k","k_2"', b'"k","k","k_2"').replace(b"1 2", b"1 2 3"))
    assert list(d["dimension"]["b"]["category"]["index"]) == ["k", "k_3", "k_2"]


def test_a_keyed_file_is_written_dense():
    px = (
        b'CHARSET="ANSI";\nSTUB="a";\nHEADING="b";\nVALUES("a")="x","y","z";\nVALUES("b")="u","v";\n'
        b'KEYS("a")=VALUES;\nDATA=\n"y",1 ".."\n;\n'
    )
    d = dataset(px)
    assert d["value"] == [0, 0, 1, None, 0, 0]
    assert d["status"] == {"3": ".."}


def test_bytes_of_a_legacy_code_page_are_decoded_and_control_bytes_escaped():
    px = b'CHARSET="ANSI";\nCODEPAGE="iso-8859-1";\nSTUB="\xe5r";\nHEADING="b";\nVALUES("\xe5r")="a\tb";\nVALUES("b")="y";\nDATA=\n"\xe9";\n'
    text = pxtable.read(io.BytesIO(px)).to_jsonstat()
    assert "\\u0009" in text and "\t" not in text
    d = json.loads(text)
    assert d["id"] == ["år", "b"]
    assert d["dimension"]["år"]["category"]["label"] == {"a\tb": "a\tb"}
    assert d["status"] == "é"


def test_targets_and_the_command_line_give_the_same_text(tmp_path):
    src = tmp_path / "t.px"
    src.write_bytes(PX)
    text = pxtable.read(str(src), language="sv").to_jsonstat()
    pxtable.read(str(src), language="sv").to_jsonstat(tmp_path / "a.json")
    out = io.BytesIO()
    pxtable.read(str(src), language="sv").to_jsonstat(out)
    cli = subprocess.run([CLI, "--json-stat", "--language", "sv", "-", "-"], input=PX, capture_output=True,
                         check=True)
    subprocess.run([CLI, "--json-stat", "--language", "sv", str(src), str(tmp_path / "b.json")], check=True)
    assert (tmp_path / "a.json").read_bytes() == out.getvalue() == cli.stdout == (tmp_path / "b.json").read_bytes()
    assert out.getvalue().decode() == text


def test_the_command_line_refuses_a_cut_file_and_other_options(tmp_path):
    src = tmp_path / "cut.px"
    src.write_bytes(px_file(data="1"))
    out = tmp_path / "out.json"
    run = subprocess.run([CLI, "--json-stat", str(src), str(out)], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (1, f"cubeflat: {src}: data ends after 1 of 2 cells\n")
    assert not out.exists()
    run = subprocess.run([CLI, "--json-stat", "--codes", str(src)], capture_output=True, text=True)
    assert run.returncode == 2 and "--json-stat" in run.stderr
    with pytest.raises(ValueError, match="data ends after 1 of 2 cells"):
        pxtable.read(str(src)).to_jsonstat()


def corpus_tables():
    for path in sorted(CORPUS.glob("*.px")):
        for language in pxtable.read(str(path)).languages or [None]:
            yield pytest.param(path, language, id=f"{path.stem}-{language}")


@pytest.mark.parametrize("path, language", list(corpus_tables()))
def test_every_corpus_table_passes_the_validator_and_reads_in_pyjstat(path, language):
    from jsonstat_validator import validate_jsonstat
    from pyjstat import pyjstat

    t = pxtable.read(str(path), language=language, strict=False)
    text = t.to_jsonstat()
    d = json.loads(text, parse_constant=lambda c: pytest.fail(f"{c} in the JSON"))
    assert validate_jsonstat(d)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = pyjstat.Dataset.read(text).write("dataframe")
    assert len(frame) == len(t)
    got = [None if v is None or (isinstance(v, float) and math.isnan(v)) else v for v in frame["value"]]
    cells = t.to_arrow()
    expected = [None if v is None or math.isinf(v) else v for v in cells.column("value").to_pylist()]
    assert got == expected + [None] * (len(t) - len(expected))


# ---- Reading JSON-stat ----


def rows(t):
    return t.to_arrow().to_pylist()


READ_OPTIONS = dict(dates=True, units=True, notes=True)


@pytest.mark.parametrize("path, language", list(corpus_tables()))
def test_our_own_output_reads_back_cell_by_cell_and_writes_a_px_file_that_passes_the_check(path, language, tmp_path):
    t = pxtable.read(str(path), language=language, strict=False, **READ_OPTIONS)
    text = t.to_jsonstat()
    back = pxtable.read_jsonstat(text, **READ_OPTIONS)
    assert [(d.name, d.labels, d.time, d.content) for d in back.dimensions] == [
        (d.name, d.labels, d.time, d.content) for d in t.dimensions
    ]
    if language in (None, t.languages[0] if t.languages else None):
        assert [d.codes for d in back.dimensions] == [d.codes for d in t.dimensions]
    assert len(back) == len(t)
    if not back.to_arrow().equals(t.to_arrow()):
        assert_same_rows(rows(t), rows(back))
    pxtable.write(pxtable.read_jsonstat(text), tmp_path / "t.px")
    check = subprocess.run([CLI, "--check", str(tmp_path / "t.px")], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout


def assert_same_rows(expected, got):
    # A number beyond a double's range is a mark in JSON; cells the data lacks are ".".
    for want, have in zip(expected + [None] * (len(got) - len(expected)), got):
        if want is None:
            assert (have["value"], have["symbol"]) == (None, ".")
        elif want["value"] is not None and math.isinf(want["value"]):
            assert have["symbol"] == str(want["value"]) or have["value"] is None
        else:
            assert have == want


# As the statistical offices publish them, from their public documentation.
PXWEB_API_2 = {
    "version": "2.0", "class": "dataset", "label": "Population by region, sex and year",
    "source": "Statistics Sweden", "updated": "2024-02-21T07:00:00Z",
    "id": ["Region", "Kon", "ContentsCode", "Tid"], "size": [2, 2, 1, 2],
    "role": {"time": ["Tid"], "metric": ["ContentsCode"], "geo": ["Region"]},
    "dimension": {
        "Region": {"label": "region", "category": {"index": {"00": 0, "01": 1},
                                                   "label": {"00": "Sweden", "01": "Stockholm county"}},
                   "extension": {"elimination": False, "show": "value"}},
        "Kon": {"label": "sex", "category": {"index": {"1": 0, "2": 1}, "label": {"1": "men", "2": "women"}}},
        "ContentsCode": {"label": "observations", "category": {
            "index": {"BE0101N1": 0}, "label": {"BE0101N1": "Population"},
            "unit": {"BE0101N1": {"base": "number", "decimals": 0}}},
            "extension": {"refperiod": {"BE0101N1": "31 December each year"}}},
        "Tid": {"label": "year", "category": {"index": {"2022": 0, "2023": 1}, "label": {"2022": "2022", "2023": "2023"}}},
    },
    "value": [1, 2, 3, None, 5, 6, 7, 8],
    "status": {"3": ".."},
    "note": ["Footnote of the table"],
    "extension": {"px": {"infofile": "BE0101", "tableid": "TAB638", "decimals": 0, "official-statistics": True,
                         "heading": ["Tid"], "stub": ["Region", "Kon", "ContentsCode"], "language": "en"},
                  "contact": [{"name": "A Person", "mail": "a@example.org"}]},
}

EUROSTAT = {
    "version": "2.0", "class": "dataset", "label": "Population on 1 January", "source": "ESTAT",
    "updated": "2024-03-14T23:00:00+0100",
    "value": {"0": 100.5, "1": 101.25, "3": 99},
    "status": {"1": "p", "2": ":"},
    "id": ["freq", "geo", "time"], "size": [1, 2, 2],
    "dimension": {
        "freq": {"label": "Time frequency", "category": {"index": {"A": 0}, "label": {"A": "Annual"}}},
        "geo": {"label": "Geopolitical entity (reporting)", "category": {
            "index": {"BE": 0, "BG": 1}, "label": {"BE": "Belgium", "BG": "Bulgaria"},
            "coordinates": {"BE": [4.47, 50.5], "BG": [25.48, 42.73]}}},
        "time": {"label": "Time", "category": {"index": {"2022": 0, "2023": 1}, "label": {"2022": "2022", "2023": "2023"}}},
    },
    "role": {"time": ["time"], "geo": ["geo"]},
    "extension": {"lang": "EN", "id": "DEMO_PJAN", "agencyId": "ESTAT",
                  "positions-with-no-data": {"geo": [], "time": []},
                  "status": {"label": {"p": "provisional", ":": "not available"}}},
}

STATISTICS_FINLAND = {
    "version": "2.0", "class": "dataset", "label": "Population by Area, Year and Information",
    "source": "Statistics Finland", "updated": "2024-04-26T05:00:00Z",
    "id": ["Alue", "Vuosi", "Tiedot"], "size": [2, 2, 1],
    "dimension": {
        "Alue": {"label": "Area", "category": {
            "index": {"SSS": 0, "KU020": 1}, "label": {"SSS": "WHOLE COUNTRY", "KU020": "Akaa"},
            "child": {"SSS": ["KU020"]}, "note": {"KU020": ["Merged municipality"]}}},
        "Vuosi": {"label": "Year", "note": ["Year end"],
                  "category": {"index": {"2022": 0, "2023": 1}, "label": {"2022": "2022", "2023": "2023"}}},
        "Tiedot": {"label": "Information", "category": {
            "index": {"vaesto": 0}, "label": {"vaesto": "Population 31 Dec"},
            "unit": {"vaesto": {"label": "persons", "decimals": 0}}}},
    },
    "value": [5563970, 5603851, 16471, ".."],
    "role": {"time": ["Vuosi"], "metric": ["Tiedot"]},
}


@pytest.mark.parametrize(
    "doc, columns, cells",
    [
        (PXWEB_API_2, ["region", "sex", "observations", "year"],
         [(1.0, None), (2.0, None), (3.0, None), (None, ".."), (5.0, None), (6.0, None), (7.0, None), (8.0, None)]),
        (EUROSTAT, ["Time frequency", "Geopolitical entity (reporting)", "Time"],
         [(100.5, None), (101.25, None), (None, ":"), (99.0, None)]),
        (STATISTICS_FINLAND, ["Area", "Year", "Information"],
         [(5563970.0, None), (5603851.0, None), (16471.0, None), (None, "..")]),
    ],
    ids=["pxweb-api-2", "eurostat", "statistics-finland"],
)
def test_datasets_of_the_offices_read(doc, columns, cells, tmp_path):
    t = pxtable.read_jsonstat(json.dumps(doc), **READ_OPTIONS)
    assert [d.name for d in t.dimensions] == columns
    assert [(r["value"], r["symbol"]) for r in rows(t)] == cells
    # Written out again, the ids, keys and numbers are the dataset's own.
    again = json.loads(t.to_jsonstat())
    assert again["id"] == doc["id"]
    for dim in doc["id"]:
        assert list(again["dimension"][dim]["category"]["index"]) == list(doc["dimension"][dim]["category"]["index"])
    assert again["role"].get("time") == doc["role"]["time"]
    # A mark other than the dots and "-" stays as the dataset gives it, which PX data cannot
    # hold: the writer refuses it rather than write what its checker calls an error.
    if doc is EUROSTAT:
        with pytest.raises(ValueError, match='^symbol ":" cannot be written'):
            pxtable.write(pxtable.read_jsonstat(json.dumps(doc)), tmp_path / "t.px")
        return
    pxtable.write(pxtable.read_jsonstat(json.dumps(doc)), tmp_path / "t.px")
    check = subprocess.run([CLI, "--check", "--format", "json", str(tmp_path / "t.px")], capture_output=True, text=True)
    assert [f for f in map(json.loads, check.stdout.splitlines()) if f["severity"] == "error"] == []


def test_what_the_offices_datasets_say_beyond_the_cells():
    sweden = pxtable.read_jsonstat(json.dumps(PXWEB_API_2), **READ_OPTIONS)
    assert [r["unit"] for r in rows(sweden)][:1] == ["number"]
    assert sweden.dimensions[3].dates == [__import__("datetime").date(2022, 1, 1), __import__("datetime").date(2023, 1, 1)]
    assert sweden.metadata["NOTE"] == "Footnote of the table"
    assert sweden.metadata["LAST-UPDATED"] == "20240221 07:00"
    europe = pxtable.read_jsonstat(json.dumps(EUROSTAT), **READ_OPTIONS)
    assert [r["flag"] for r in rows(europe)] == [None, "p", None, None]
    finland = pxtable.read_jsonstat(json.dumps(STATISTICS_FINLAND), **READ_OPTIONS)
    assert finland.dimensions[0].value_notes == {"Akaa": "Merged municipality"}
    assert finland.dimensions[1].note == "Year end"
    assert [r["unit"] for r in rows(finland)] == ["persons"] * 4


def small(**changes):
    doc = {
        "version": "2.0", "class": "dataset", "id": ["a", "b"], "size": [2, 2],
        "dimension": {"a": {"label": "A", "category": {"index": ["x", "y"]}},
                      "b": {"category": {"index": {"u": 0, "v": 1}, "label": {"u": "U", "v": "V"}}}},
        "value": [1, 2, 3, 4],
    }
    doc.update(changes)
    return doc


@pytest.mark.parametrize(
    "doc, check",
    [
        # Texts in place of numbers: no value, the text as the mark.
        (small(value=[".", "x1", 3, None]),
         lambda t: [(r["value"], r["symbol"]) for r in rows(t)] == [(None, "."), (None, "x1"), (3.0, None), (None, ".")]),
        # The deprecated one-item status array means every cell.
        (small(value=[None, None, 3, None], status=[".."]),
         lambda t: [r["symbol"] for r in rows(t)] == ["..", "..", None, ".."]),
        (small(value=[0, 0, 0, 0], status="-"), lambda t: [r["symbol"] for r in rows(t)] == ["-"] * 4),
        # Index objects out of position order.
        (small(dimension={"a": {"category": {"index": {"y": 1, "x": 0}}}, "b": {"category": {"index": ["u", "v"]}}}),
         lambda t: t.dimensions[0].codes == ["x", "y"]),
        (small(updated="2026-5-11"), lambda t: t.metadata["LAST-UPDATED"] == "20260511 00:00"),
        (small(updated="yesterday"), lambda t: "LAST-UPDATED" not in t.metadata),
        # Ids that differ from the names come back as ids.
        (small(), lambda t: json.loads(t.to_jsonstat())["id"] == ["a", "b"] and t.dimensions[0].name == "A"),
        # A hierarchy on the time dimension.
        (small(role={"time": ["a"]}, dimension={"a": {"category": {"index": ["2020", "2021"], "child": {"2020": ["2021"]}}},
                                                "b": {"category": {"index": ["u", "v"]}}}),
         lambda t: t.dimensions[0].time == "A"),
        # Texts a PX text cannot hold.
        (small(label='say "hi"\nthere'), lambda t: t.metadata["TITLE"] == "say 'hi' there"),
        (small(value=[1e300, -0.5, 1e-7, 12345678901234567890]),
         lambda t: [r["value"] for r in rows(t)] == [1e300, -0.5, 1e-7, 12345678901234567890.0]),
    ],
    ids=["texts-as-values", "one-item-status", "uniform-status", "index-order", "loose-updated", "bad-updated", "ids",
         "time-child", "quotes-and-lines", "numbers"],
)
def test_untidy_datasets_read(doc, check):
    assert check(pxtable.read_jsonstat(json.dumps(doc).encode(), **READ_OPTIONS))


def test_sources_of_every_kind(tmp_path):
    text = json.dumps(small())
    path = tmp_path / "d.json"
    path.write_text(text)
    for source in (text, text.encode(), str(path), path, io.BytesIO(text.encode())):
        assert [r["value"] for r in rows(pxtable.read_jsonstat(source))] == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(FileNotFoundError):
        pxtable.read_jsonstat(str(tmp_path / "missing.json"))
    with pytest.raises(TypeError):
        pxtable.read_jsonstat(12)


def test_a_dataset_of_no_cells_reads_as_an_empty_table():
    doc = small(size=[0, 2], value=[], dimension={"a": {"category": {"index": []}}, "b": {"category": {"index": ["u", "v"]}}})
    assert pxtable.read_jsonstat(json.dumps(doc)).to_arrow().num_rows == 0


@pytest.mark.parametrize(
    "source, message",
    [
        (b"{", "malformed JSON"),
        (b"[1]", "the document is not an object"),
        (json.dumps(small(**{"class": "collection"})), "not a dataset"),
        (json.dumps(small(value=[1, 2, 3])), "value holds 3 values, size says 4 cells"),
        (json.dumps(small(value=[])), "value holds 0 values, size says 4 cells"),
        (json.dumps(small(id=["a", "c"])), 'dimension "c" is named in id but missing from dimension'),
        (json.dumps(small(size=[2])), "id names 2 dimensions, size gives 1"),
        (json.dumps(small(role={"space": ["a"]})), 'unknown role "space"'),
        (json.dumps(small(role={"time": ["z"]})), 'role "time" names "z", which is not in id'),
        (json.dumps(small(status={"9": "x"})), 'status index "9" is out of range'),
        (json.dumps(small(value={"4": 1})), 'value index "4" is out of range'),
        (json.dumps(small(value=[1, 2, 3, True])), "value 3 is neither a number, a text nor null"),
        (json.dumps(small(size=[3, 2], value=[0] * 6)), 'dimension "a" has 2 categories, size says 3'),
        (json.dumps(small(dimension={"a": {"category": {"index": {"x": 0, "y": 0}}}, "b": {"category": {"index": ["u", "v"]}}})),
         'category.index of "a" gives 0, not a position'),
        (json.dumps(small(dimension={"a": {"label": "A"}, "b": {"category": {"index": ["u", "v"]}}})),
         'dimension "a" has no category'),
    ],
)
def test_malformed_datasets_raise_value_errors_that_say_what_is_wrong(source, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        pxtable.read_jsonstat(source)


def test_failures_of_the_target_reach_the_caller(tmp_path):
    class Refusing(io.RawIOBase):
        def write(self, data):
            raise OSError(28, "No space left on device")

    t = pxtable.read(io.BytesIO(PX))
    with pytest.raises(OSError, match="No space left"):
        t.to_jsonstat(Refusing())
    with pytest.raises(FileNotFoundError) as error:
        t.to_jsonstat(tmp_path / "missing" / "t.json")
    assert error.value.filename == str(tmp_path / "missing" / "t.json")
    with pytest.raises(TypeError, match="target must be"):
        t.to_jsonstat(12)
