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
