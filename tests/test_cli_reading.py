"""The command's reading options: --utf8, --encoding, --language and --info."""

import csv
import io
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
CORPUS_FILES = sorted(CORPUS.glob("*.px")) if CORPUS.is_dir() else []

_beside = Path(sys.executable).parent / "cubeflat"
CLI = str(_beside) if _beside.is_file() else shutil.which("cubeflat")

pytestmark = pytest.mark.skipif(CLI is None, reason="cubeflat command not installed")
needs_corpus = pytest.mark.skipif(not CORPUS_FILES, reason="corpus not found")


def run(*args, stdin=b""):
    return subprocess.run([CLI, *map(str, args)], input=stdin, capture_output=True, timeout=60)


def ok(*args, stdin=b""):
    result = run(*args, stdin=stdin)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout


def info(path, *args):
    lines = ok("--info", *args, path).decode("utf-8").splitlines()
    return {key: value.strip() for key, value in (line.split(": ", 1) for line in lines if line[0] != " ")}


def records(csv_text):
    return list(csv.reader(io.StringIO(csv_text, newline="")))


# Latin-1 bytes in a German default and an English translation that leaves out the second
# STUB name and its VALUES; the data token "1²" holds a high byte too.
BILINGUAL = (
    b'CHARSET="ANSI";\nCODEPAGE="iso-8859-1";\nLANGUAGE="de";\nLANGUAGES="de","en";\n'
    b'TITLE="Bev\xf6lkerung nach "\n"Region";\nTITLE[en]="Population by region";\n'
    b'STUB="Region","Geschlecht";\nSTUB[en]="Region";\nHEADING="Jahr";\nHEADING[en]="Year";\n'
    b'VALUES("Region")="Nord","S\xfcd";\nVALUES[en]("Region")="North","South";\n'
    b'VALUES("Geschlecht")="M\xe4nner";\nVALUES("Jahr")="2020","2021","2022","2023","2024","2025";\n'
    b'KEYS("Region")=VALUES;\nDATA=\n"S\xfcd",1\xb2 2 3 4 5 6;\n'
)


@pytest.fixture
def bilingual(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(BILINGUAL)
    return path


def test_utf8_and_language_on_a_keyed_latin1_file(bilingual):
    assert ok(bilingual).splitlines()[7] == b"S\xfcd,M\xe4nner,2020,1\xb2"
    assert ok("--utf8", bilingual).decode().splitlines()[7] == "Süd,Männer,2020,1²"
    english = ok("--utf8", "--language", "en", bilingual).decode().splitlines()
    assert english[0] == "Region,Geschlecht,Year,value"
    assert english[1:3] == ["North,Männer,2020,0", "North,Männer,2021,0"]
    assert english[7] == "South,Männer,2020,1²"
    assert ok("--language", "de", bilingual) == ok(bilingual)
    assert ok("--encoding", "cp850", "--utf8", bilingual).decode().splitlines()[7] == "S³d,Mõnner,2020,1▓"
    assert ok("--encoding", "cp850", bilingual) == ok("--encoding", "cp850", "--utf8", bilingual)


def test_info_describes_the_file_in_the_chosen_language(bilingual):
    assert ok("--info", bilingual).decode() == (
        "Title:      Bevölkerung nach Region\n"
        'Encoding:   ISO-8859-1 (CODEPAGE="iso-8859-1")\n'
        "Languages:  de (default), en\n"
        "Dimensions: 3\n"
        "  Region: 2 values: Nord, Süd\n"
        "  Geschlecht: 1 value: Männer\n"
        "  Jahr: 6 values: 2020, 2021, 2022, 2023, 2024, ...\n"
        "Cube:       2 x 1 x 6 = 12 cells, keyed by Region (values)\n"
        "Data lines: 1\n"
    )
    english = ok("--info", "--language", "en", "-", stdin=BILINGUAL).decode().splitlines()
    assert english[0] == "Title:      Population by region"
    assert english[2] == "Languages:  de (default), en (shown)"
    assert english[4] == "  Region: 2 values: North, South"
    assert english[6].startswith("  Year: 6 values")


def test_info_quotes_labels_that_a_list_would_misread():
    px = b'STUB="r";\nVALUES("r")="North, upper","South";\nDATA=\n1 2;\n'
    assert '  r: 2 values: "North, upper", South' in ok("--info", "-", stdin=px).decode().splitlines()


def test_info_counts_a_data_line_longer_than_the_buffer_once():
    cells = 40_000  # 80 KB of data on the line of the DATA keyword
    px = f'STUB="r";\nVALUES("r")={",".join(f'"{i}"' for i in range(cells + 2))};\nDATA={" 1" * cells}\n 1 2;\n'
    assert ok("--info", "-", stdin=px.encode()).decode().splitlines()[-1] == "Data lines: 2"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--language", "fr"], 'no language "fr" (languages: de, en)'),
        (["--utf8", "--encoding", "klingon"], 'unknown encoding "klingon"'),
        (["--encoding", "utf-16"], 'encoding "utf-16" is not ASCII-based'),
        (["--info", "--language", "fr"], 'no language "fr" (languages: de, en)'),
    ],
)
def test_options_the_file_cannot_satisfy_exit_2(bilingual, args, message):
    result = run(*args, bilingual)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode() == f"cubeflat: {bilingual}: {message}\n"
    if "--info" not in args:
        existing = bilingual.with_name("out.csv")
        existing.write_bytes(b"kept")
        assert run(*args, bilingual, existing).returncode == 2
        assert existing.read_bytes() == b"kept"


@pytest.mark.parametrize(
    "args, problem",
    [
        (["in.px", "--language"], "option '--language' needs a value"),
        (["--encoding", "", "in.px"], "option '--encoding' needs a value"),
        (["in.px", "out.csv", "more.csv"], "too many arguments"),
        (["--json", "in.px"], "option '--json' needs '--info'"),
    ],
)
def test_option_usage_errors(args, problem):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.decode() == f"cubeflat: {problem} (see 'cubeflat --help')\n"


def detected_codec(path):
    return info(path)["Encoding"].split(" ")[0]


@needs_corpus
@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda p: p.name)
def test_utf8_output_is_the_default_output_decoded(path):
    utf8 = ok("--utf8", "--codes", path)
    expected = ok("--codes", path).decode(detected_codec(path), "replace")
    assert utf8.decode("utf-8") == expected


def header_statements(px_text):
    """(keyword, language, name) -> quoted items, the first statement of each winning."""
    header = px_text.replace("\r\n", "\n").replace("\r", "\n").split("\nDATA=", 1)[0]
    found = {}
    pattern = r'^(STUB|HEADING|VALUES|CODES)(?:\[([^\]]+)\])?(?:\("([^"]*)"\))?=(.*?);[ \t]*$'
    for keyword, language, name, value in re.findall(pattern, header, re.M | re.S):
        items = [item.strip(" ") for item in re.findall(r'"([^"]*)"', value)]
        found.setdefault((keyword, language, name.strip(" ")), items)
    return found


def expected_texts(statements, language):
    """Dimension names and labels of `language`, each falling back to the default's."""
    names = []
    for keyword in ("STUB", "HEADING"):
        default = statements.get((keyword, "", ""), [])
        translated = statements.get((keyword, language, ""), [])
        names += [(translated[i] if i < len(translated) else name, name) for i, name in enumerate(default)]
    labels = [
        statements.get(("VALUES", language, name), statements.get(("VALUES", "", default), [name]))
        for name, default in names
    ]
    return [name for name, _ in names], labels


MULTILINGUAL = [p for p in CORPUS_FILES if b"LANGUAGES=" in p.read_bytes()]


@needs_corpus
@pytest.mark.parametrize("path", MULTILINGUAL, ids=lambda p: p.name)
def test_every_language_takes_its_own_statements(path):
    about = info(path)
    statements = header_statements(path.read_bytes().decode(about["Encoding"].split(" ")[0], "replace"))
    languages = [language.split(" ")[0] for language in about["Languages"].split(", ")]
    for language in languages:
        names, labels = expected_texts(statements, language)
        header, *rows = records(ok("--utf8", "--language", language, path).decode())
        assert header == names + ["value"], language
        for d, expected in enumerate(labels):
            seen = list(dict.fromkeys(row[d] for row in rows))
            assert seen == expected, (language, names[d])


def test_info_takes_several_files_and_goes_on_past_those_it_cannot_read(tmp_path, bilingual):
    example = Path(__file__).parent / "data" / "example.px"
    missing = tmp_path / "missing.px"
    result = run("--info", example, missing, bilingual)
    assert result.returncode == 1
    assert result.stderr.decode() == f"cubeflat: {missing}: Failed to open input file: No such file or directory\n"
    text = result.stdout.decode()
    assert text.startswith(f"File:       {example}\nTitle:      (none)\n")
    assert f"File:       {bilingual}\nTitle:      Bevölkerung nach Region\n" in text


def test_info_json_gives_one_object_a_line_from_the_header_alone(tmp_path, bilingual):
    import json

    example = Path(__file__).parent / "data" / "example.px"
    not_px = tmp_path / "notes.txt"
    not_px.write_bytes(b"hello\n")
    cut = tmp_path / "cut.px"
    cut.write_bytes(BILINGUAL.replace(b'CHARSET="ANSI";\n', b'CONTVARIABLE="Geschlecht";\nLAST-UPDATED="20240101 10:00";\n'
                                      b'TIMEVAL("Jahr")=TLIST(A1),"2020","2021","2022","2023","2024","2025";\n')[:-10])
    result = run("--info", "--json", example, not_px, tmp_path, cut)
    assert result.returncode == 1
    first, *rest = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert first == {
        "path": str(example), "size": example.stat().st_size, "title": None, "matrix": None,
        "encoding": "WINDOWS-1252", "encoding_rule": 'CHARSET="ANSI"', "languages": [],
        "dimensions": [{"name": "region", "values": 2, "time_frequency": None, "content": False},
                       {"name": "sex", "values": 2, "time_frequency": None, "content": False}],
        "cells": 4, "layout": "dense", "last_updated": None,
    }
    assert rest[:2] == [{"path": str(not_px), "error": "DATA= section not found in PX file"},
                        {"path": str(tmp_path), "error": "Failed to open input file: Is a directory"}]
    assert (rest[2]["title"], rest[2]["languages"], rest[2]["cells"], rest[2]["layout"], rest[2]["last_updated"]) == (
        "Bevölkerung nach Region", ["de", "en"], 12, "keyed", "20240101 10:00")
    assert [(d["name"], d["time_frequency"], d["content"]) for d in rest[2]["dimensions"]] == [
        ("Region", None, False), ("Geschlecht", None, True), ("Jahr", "A1", False)]
