"""The checker: pxtable.check() and `cubeflat --check`, one fixture per rule."""

import csv
import io
import json
import os
from datetime import date
from pathlib import Path

import pytest

import cubeflat
import pxtable
from test_cli import CLI, CORPUS_FILES, run

pytestmark = pytest.mark.skipif(CLI is None, reason="cubeflat command not installed")

# A file that keeps every rule: each case below changes it in one place.
CLEAN = (
    b'CHARSET="ANSI";\n'
    b'AXIS-VERSION="2010";\n'
    b'LANGUAGE="en";\n'
    b"DECIMALS=0;\n"
    b'MATRIX="T1";\n'
    b'SUBJECT-CODE="P";\n'
    b'SUBJECT-AREA="Population";\n'
    b'TITLE="Population by region and year";\n'
    b'CONTENTS="Population";\n'
    b'UNITS="persons";\n'
    b'STUB="region";\n'
    b'HEADING="year";\n'
    b'VALUES("region")="North","South";\n'
    b'VALUES("year")="2020","2021";\n'
    b'TIMEVAL("year")=TLIST(A1),"2020","2021";\n'
    b'CODES("region")="N","S";\n'
    b'VARIABLECODE("region")="REG";\n'  # known, though beyond the format's 2013 keywords
    b"DATA=\n"
    b"1 2\n"
    b'3 "..";\n'
)

KEYED = CLEAN.replace(b'CODES("region")', b'KEYS("region")=VALUES;\nCODES("region")').replace(
    b'DATA=\n1 2\n3 "..";\n', b'DATA=\n"North",1 2\n"West",5 6\n"North",7 8\n'
)


def edit(*changes, base=CLEAN):
    """CLEAN with each (old, new) replaced once; old must be there."""
    for old, new in changes:
        assert old in base, old
        base = base.replace(old, new, 1)
    return base


# (rule, fixture, expected findings as (text on the line, severity, rule); None means the
# DATA= line, "$" the last line)
CASES = [
    ("missing-equals", edit((b"DECIMALS=0;", b'DECIMALS=0;\nNOTE"x";')), [(b'NOTE"x"', "error", "missing-equals")]),
    ("unterminated-string", edit((b'MATRIX="T1";', b'MATRIX="T1;')), [(b"MATRIX", "error", "unterminated-string")]),
    ("string-line-break", edit((b'MATRIX="T1";', b'MATRIX="T1 ;\n1";')), [(b"MATRIX", "warning", "string-line-break")]),
    ("shared lines", edit((b'MATRIX="T1";', b'MATRIX="T1";NOTE="a"\n"b";FOO=1;')), [(b"FOO", "warning", "unknown-keyword")]),
    ("unterminated-statement", edit((b"DATA=", b'NOTE="x"\nDATA=')), [(b'NOTE="x"', "error", "unterminated-statement")]),
    ("missing-semicolon", edit((b'MATRIX="T1";', b'MATRIX="T1"')),
     [(b"MATRIX", "error", "missing-semicolon"), (None, "error", "required-keyword")]),
    ("missing-semicolon before a blank line", edit((b'MATRIX="T1";', b'MATRIX="T1"\n')),
     [(b"MATRIX", "error", "missing-semicolon"), (None, "error", "required-keyword")]),
    ("missing-semicolon of a statement sharing a line", edit((b'MATRIX="T1";', b'MATRIX="T1";NOTE="x"')),
     [(b"MATRIX", "error", "missing-semicolon"), (None, "error", "required-keyword")]),
    ("a value on the line after '='", edit((b'TIMEVAL("year")=TLIST', b'TIMEVAL("year")=\nTLIST'),
                                          (b'"North","South"', b'"North",\n"South"')), []),
    ("statement-after-data", CLEAN + b'NOTE="late";\n', [(b"NOTE", "error", "statement-after-data"), ("$", "error", "cell-count")]),
    ("heading-before-stub", edit((b'STUB="region";\nHEADING="year";', b'HEADING="year";\nSTUB="region";')),
     [(b"HEADING", "warning", "heading-before-stub")]),
    ("unknown-keyword", edit((b"DECIMALS=0;", b'DECIMALS=0;\nFOO="x";')), [(b"FOO", "warning", "unknown-keyword")]),
    ("required-keyword", edit((b'MATRIX="T1";\n', b""), (b'TITLE="Population by region and year";\n', b"")),
     [(None, "error", "required-keyword"), (None, "error", "required-keyword")]),
    ("duplicate-dimension", edit((b'STUB="region";', b'STUB="region","region";')),
     [(b"STUB", "error", "duplicate-dimension"), ("$", "error", "cell-count")]),
    ("duplicate-dimension in STUB and HEADING", edit((b'HEADING="year";', b'HEADING="year","region";')),
     [(b"HEADING", "error", "duplicate-dimension"), ("$", "error", "cell-count")]),
    ("values-codes-count", edit((b'CODES("region")="N","S"', b'CODES("region")="N"')), [(b"CODES", "error", "values-codes-count")]),
    ("duplicate-value", edit((b'"North","South"', b'"North","North"')), [(b'VALUES("region")', "error", "duplicate-value")]),
    ("duplicate-code", edit((b'"N","S"', b'"N","N"')), [(b"CODES", "error", "duplicate-code")]),
    ("missing-values", edit((b'VALUES("region")="North","South";\n', b"")),
     [(b"STUB", "error", "missing-values"), ("$", "error", "cell-count")]),
    ("timeval-count", edit((b'TLIST(A1),"2020","2021"', b'TLIST(A1),"2020"')), [(b"TIMEVAL", "error", "timeval-count")]),
    ("timeval-count of a range", edit((b'TLIST(A1),"2020","2021"', b'TLIST(A1,"2020"-"2022")')), [(b"TIMEVAL", "error", "timeval-count")]),
    ("timeval-format", edit((b'TLIST(A1),"2020","2021"', b'TLIST(A1),"2020M01","2021"')), [(b"TIMEVAL", "warning", "timeval-format")]),
    ("timeval-gap", edit((b'"2020","2021";\nTIMEVAL', b'"2020","2022";\nTIMEVAL'), (b'TLIST(A1),"2020","2021"', b'TLIST(A1),"2020","2022"')),
     [(b"TIMEVAL", "warning", "timeval-gap")]),
    ("timeval of an unknown dimension", edit((b'TIMEVAL("year")', b'TIMEVAL("yr")')), [(b"TIMEVAL", "error", "unknown-dimension")]),
    ("contvariable", edit((b"DATA=", b'CONTVARIABLE="measure";\nDATA=')), [(b"CONTVARIABLE", "error", "unknown-dimension")]),
    ("missing-units", edit((b"DATA=", b'CONTVARIABLE="region";\nUNITS("North")="persons";\nDATA=')),
     [(b"CONTVARIABLE", "error", "missing-units")]),
    ("references", edit((b"DATA=", b'ELIMINATION("regio")=YES;\nELIMINATION("region")="West";\nPRECISION("region")=2;\n'
                                   b'VALUENOTE("region","East")="x";\nCELLNOTE("*")="x";\nCELLNOTE("*","2019")="x";\n'
                                   b'DATANOTECELL("N","*")="x";\nDATANOTECELL("North","*")="x";\nDATA=')),
     [(b'ELIMINATION("regio")', "error", "unknown-dimension"), (b'"West"', "error", "unknown-value"),
      (b"PRECISION", "error", "subkey-count"), (b"VALUENOTE", "error", "unknown-value"),
      (b'CELLNOTE("*")=', "error", "subkey-count"), (b'"2019"', "error", "unknown-value"),
      (b'DATANOTECELL("North"', "error", "unknown-value")]),
    ("missing-translation", edit((b'LANGUAGE="en";', b'LANGUAGE="en";\nLANGUAGES="en","de";'), (b"DATA=", b'STUB[de]="Region";\nDATA=')),
     [(b'HEADING="year"', "warning", "missing-translation"), (b'VALUES("region")', "warning", "missing-translation"),
      (b'VALUES("year")', "warning", "missing-translation")]),
    ("translation-length", edit((b'LANGUAGE="en";', b'LANGUAGE="en";\nLANGUAGES="en","de";'),
                                (b"DATA=", b'STUB[de]="Region","Zeit";\nHEADING[de]="Jahr";\nVALUES[de]("Region")="Nord";\n'
                                           b'VALUES[de]("Jahr")="2020","2021";\nDATA=')),
     [(b"STUB[de]", "error", "translation-length"), (b'VALUES[de]("Region")', "error", "translation-length")]),
    ("charset", edit((b'CHARSET="ANSI";', b'CHARSET="UTF-16";')), [(b"CHARSET", "warning", "charset")]),
    ("invalid-bytes", edit((b'CHARSET="ANSI";', b'CHARSET="ANSI";\nCODEPAGE="windows-1252";'), (b"and year", b"and \x81year")),
     [(b"TITLE", "error", "invalid-bytes")]),
    ("UTF-8 declared ANSI", edit((b"and year", b"and \xc3\xa4 year")), [(b"TITLE", "warning", "encoding-mismatch")]),
    ("ANSI declared UTF-8", edit((b'CHARSET="ANSI";', b'CODEPAGE="utf-8";'), (b"and year", b"and \xe4 year")),
     [(b"TITLE", "error", "invalid-bytes")]),
    ("ANSI after a byte-order mark", edit((b'CHARSET="ANSI";', b'\xef\xbb\xbfCHARSET="ANSI";'), (b"and year", b"and \xe4 year")),
     [(b"CHARSET", "warning", "encoding-mismatch"), (b"TITLE", "error", "invalid-bytes")]),
    ("cell-count short", edit((b'3 "..";', b"3;")), [("$", "error", "cell-count")]),
    ("cell-count long", edit((b'3 "..";', b'3 ".." 5;')), [("$", "error", "cell-count")]),
    ("data tokens", edit((b"1 2\n", b'1 abc\n"7" .;\n'), (b'3 "..";\n', b"")),
     [(b"1 abc", "error", "bad-token"), (b'"7"', "error", "quoted-number"), (b'"7"', "warning", "unquoted-mark")]),
    ("keyed rows", KEYED, [(b'"West"', "error", "unknown-keys"), (b'"North",7', "error", "repeated-row"), ("$", "error", "cell-count")]),
    ("missing-data", edit((b"DATA=\n", b"")), [(b"1 2", "error", "missing-equals"), ("$", "error", "missing-data")]),    ("utf-16", CLEAN.decode().encode("utf-16"), [(b"\xff\xfe", "error", "utf-16")]),
]

CASE = {name: px for name, px, _ in CASES}


def line_of(px, marker):
    lines = px.splitlines()
    if marker == "$":
        return len(lines)
    marker = marker or b"DATA="
    return next(i for i, line in enumerate(lines, 1) if marker in line)


def found(px):
    return [(f.line, f.severity, f.rule) for f in pxtable.check(io.BytesIO(px))]


def test_a_file_that_keeps_every_rule_has_no_finding():
    assert found(CLEAN) == []


@pytest.mark.parametrize("name, px, expected", CASES, ids=[c[0] for c in CASES])
def test_each_rule_reports_its_fault_on_its_line_in_line_order(name, px, expected):
    want = sorted(((line_of(px, m), sev, rule) for m, sev, rule in expected), key=lambda f: f[0])
    got = found(px)
    assert sorted(got) == sorted(want)
    assert [f[0] for f in got] == sorted(f[0] for f in got)


def weeks(*periods):
    """CLEAN with its year dimension in weeks."""
    listed = b",".join(b'"%s"' % p for p in periods)
    return edit((b'VALUES("year")="2020","2021"', b'VALUES("year")=' + listed),
                (b'TLIST(A1),"2020","2021"', b"TLIST(W1)," + listed))


def timeval(value):
    return edit((b'TLIST(A1),"2020","2021"', value))


# The reader, the metadata and the checker on one doubtful period or cell: what pxtable gives
# (the year dimension's dates, or the first cell's value and symbol), what --dates writes
# into the CSV, and the checker's findings. A period or cell the reader gives nothing for is
# an error; one it reads from a form the format does not recommend, a warning.
ERROR_PERIOD = [(b"TIMEVAL", "error", "timeval-period")]
LETTERED = [(b"TIMEVAL", "warning", "timeval-format")]
ONE_GRAMMAR = [
    ("week 53 of a 52-week year", weeks(b"202152", b"202153"), [date(2021, 12, 27), None], ERROR_PERIOD),
    ("week 53 of a 53-week year", weeks(b"202052", b"202053"), [date(2020, 12, 21), date(2020, 12, 28)], []),
    ("no period", timeval(b'TLIST(A1),"X004","2021"'), [None, date(2021, 1, 1)], ERROR_PERIOD),
    ("an unknown letter", timeval(b'TLIST(M1),"2025X11","202512"'), [None, date(2025, 12, 1)], ERROR_PERIOD),
    ("a lettered month", timeval(b'TLIST(M1),"2025M11","2025M12"'), [date(2025, 11, 1), date(2025, 12, 1)], LETTERED),
    ("K quarters", timeval(b'TLIST(K),"2007K1","2007K2"'), [date(2007, 1, 1), date(2007, 4, 1)], LETTERED * 2),
    ("a lettered period too many", timeval(b'TLIST(M1),"2025M11","2025M12","2026M01"'), [None, None],
     LETTERED + [(b"TIMEVAL", "error", "timeval-count")]),
    ("a signed number", edit((b"1 2\n", b"+1 2\n")), (None, "+1"), [(b"+1 2", "error", "bad-token")]),
    ("an exponent", edit((b"1 2\n", b"1e3 2\n")), (1000.0, None), [(b"1e3 2", "warning", "number-form")]),
    ("a number in quotes", edit((b"1 2\n", b'"12" 2\n')), (None, "12"), [(b'"12" 2', "error", "quoted-number")]),
]


@pytest.mark.parametrize("name, px, read, findings", ONE_GRAMMAR, ids=[r[0] for r in ONE_GRAMMAR])
def test_the_checker_reports_what_the_reader_reads(tmp_path, name, px, read, findings):
    pa = pytest.importorskip("pyarrow")
    table = pxtable.read(io.BytesIO(px))
    src = tmp_path / "t.px"
    src.write_bytes(px)
    rows = list(csv.reader(run("--dates", "--utf8", src).stdout.decode().splitlines()))
    if isinstance(read, list):
        assert table.dimensions[1].dates == read
        assert [row[2] for row in rows[1:3]] == [d.isoformat() if d else "" for d in read]
        nothing = None in read
    else:
        cell = pa.table(table).slice(0, 1).to_pylist()[0]
        assert (cell["value"], cell["symbol"]) == read
        assert rows[1][-1] == px.split(b"DATA=\n")[1].split()[0].decode()  # the CSV keeps the token
        nothing = read[0] is None
    assert found(px) == [(line_of(px, marker), sev, rule) for marker, sev, rule in findings]
    # An error exactly where the reader gives no value or no date.
    assert any(sev == "error" for _, sev, _ in findings) == nothing


def test_statements_sharing_a_line_are_read_one_by_one_also_when_the_last_goes_on():
    metadata = pxtable.read(io.BytesIO(CASE["shared lines"])).metadata
    assert (metadata["MATRIX"], metadata["NOTE"], metadata["FOO"]) == ("T1", "ab", "1")


def test_bytes_that_readers_cannot_decode_are_named_where_they_first_stand():
    px = edit((b'CHARSET="ANSI";', b'CODEPAGE="utf-8";'), (b'"North","South"', b'"Troms\xf8","Bod\xf8"'))
    [f] = pxtable.check(io.BytesIO(px))
    assert (f.line, f.message) == (line_of(px, b"Troms"), 'bytes that are not UTF-8 (declared by CODEPAGE="utf-8"): '
                                                          "readers show U+FFFD for them")
    assert pxtable.read(io.BytesIO(px)).dimensions[0].labels == ["Troms\ufffd", "Bod\ufffd"]


# Header and data bytes that are no UTF-8, in a file whose name is none either.
NOT_UTF8 = {
    "latin-1 tokens and statements": b'CODEPAGE="iso-8859-1";\nSTUB="r";\nVALUES("r")="a","b";\nDATA=\n1 \xe9t\xe9\n'
                                     b'NOTE="caf\xe9";\n2;\n',
    "a code page of no text": b'CODEPAGE="\xff\xfe";\nSTUB="r";\nVALUES("r")="a","b";\nDATA=\n1 2;\n',
    "a language of no text": b'LANGUAGES="d\xe9","en";\nSTUB="r";\nVALUES("r")="a","b";\nSTUB[d\xe9]="r";\nDATA=\n1 2;\n',
    "latin-1 declared UTF-8": b'CODEPAGE="utf-8";\nSTUB="r\xe9";\nVALUES("r\xe9")="\xe9","b";\nFOO\xe9="x";\nDATA=\n1 "\xe9";\n',
}


@pytest.mark.parametrize("px", NOT_UTF8.values(), ids=NOT_UTF8.keys())
def test_findings_and_descriptions_are_utf8_whatever_the_bytes(tmp_path, px):
    src = Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9.px"))
    src.write_bytes(px)
    findings = pxtable.check(io.BytesIO(px))
    assert findings and all(isinstance(f.message, str) for f in findings)
    checked = run("--check", "--format", "json", src).stdout
    described = run("--info", "--json", src).stdout
    objects = [json.loads(line.decode("utf-8")) for line in checked.splitlines() + described.splitlines()]
    assert [o["message"] for o in objects[:-1]] == [f.message for f in findings]
    assert objects[0]["file"] == objects[-1]["path"] == str(tmp_path) + "/caf\ufffd.px"


def test_a_misspelled_keyword_is_named_with_the_one_meant():
    [f] = pxtable.check(io.BytesIO(edit((b'AXIS-VERSION="2010"', b'AXIS_VERSION="2010"'))))
    assert (f.rule, f.message) == ("unknown-keyword", 'unknown keyword "AXIS_VERSION"; did you mean AXIS-VERSION?')


def test_messages_name_what_is_wrong_in_utf8():
    px = edit((b'"North","South"', b'"N\xe4rd","N\xe4rd"'))
    [f] = pxtable.check(io.BytesIO(px))
    assert (f.file, f.message) == (None, 'VALUES("region") lists "N\u00e4rd" more than once')
    [f] = pxtable.check(io.BytesIO(edit((b'3 "..";', b"3;"))))
    assert f.message == "data ends after 3 of 4 cells"


def test_command_prints_findings_like_a_compiler_and_exits_by_errors(tmp_path):
    files = {}
    for name, px in [("clean", CLEAN), ("warned", CASE["unknown-keyword"]), ("faulty", CASE["keyed rows"])]:
        files[name] = tmp_path / f"{name}.px"
        files[name].write_bytes(px)
    assert (run("--check", files["clean"]).returncode, run("--check", files["clean"]).stdout) == (0, b"")
    warned = run("--check", files["warned"])
    assert (warned.returncode, warned.stdout.decode()) == (0, f"{files['warned']}:5: warning: unknown keyword \"FOO\" [unknown-keyword]\n")
    result = run("--check", files["faulty"], tmp_path / "missing.px", files["warned"])
    assert result.returncode == 1
    lines = result.stdout.decode().splitlines()
    faulty = [f"{files['faulty']}:{f.line}: {f.severity}: {f.message} [{f.rule}]" for f in pxtable.check(files["faulty"])]
    errors = sum(f.severity == "error" for f in pxtable.check(files["faulty"])) + 1
    assert result.stderr.decode() == (f"cubeflat: {tmp_path / 'missing.px'}: Failed to open input file: No such file or directory\n"
                                      f"{errors} errors, 1 warning in 3 files\n")
    assert lines == faulty + warned.stdout.decode().splitlines()
    as_json = run("--check", "--format", "json", files["faulty"], tmp_path / "missing.px")
    objects = [json.loads(line) for line in as_json.stdout.splitlines()]
    assert objects[:-1] == [{"file": str(files["faulty"]), "line": f.line, "severity": f.severity, "rule": f.rule,
                             "message": f.message} for f in pxtable.check(str(files["faulty"]))]
    assert objects[-1]["rule"] == "unreadable" and as_json.returncode == 1
    assert all(f.file == str(files["faulty"]) for f in pxtable.check(files["faulty"]))


@pytest.mark.parametrize("args", [["--check", "--format", "xml", "x.px"], ["--format", "json", "x.px"],
                                  ["--check", "--info", "x.px"], ["--check"], ["--check", "--select", "nope", "x.px"],
                                  ["--check", "--ignore", "cell-count,", "x.px"], ["--select", "cell-count", "x.px"]])
def test_wrong_check_command_lines_exit_2(args):
    assert run(*args).returncode == 2


@pytest.mark.parametrize("args, shown, summary", [
    ([], ["unknown-keyword", "unknown-keyword", "cell-count"], "1 error, 2 warnings in 2 files"),
    (["--select", "cell-count"], ["cell-count"], "1 error, 0 warnings in 2 files"),
    (["--ignore", "cell-count"], ["unknown-keyword", "unknown-keyword"], "0 errors, 2 warnings in 2 files"),
    (["--select", "cell-count,unknown-keyword", "--ignore", "unknown-keyword"], ["cell-count"],
     "1 error, 0 warnings in 2 files"),
])
def test_select_and_ignore_filter_what_is_shown_and_counted(tmp_path, args, shown, summary):
    warned, cut = tmp_path / "warned.px", tmp_path / "cut.px"
    warned.write_bytes(CASE["unknown-keyword"])
    cut.write_bytes(edit((b'3 "..";', b"3;"), base=CASE["unknown-keyword"]))
    result = run("--check", "--format", "json", *args, warned, cut)
    assert [json.loads(line)["rule"] for line in result.stdout.splitlines()] == shown
    assert result.stderr.decode() == summary + "\n"
    assert result.returncode == (1 if "1 error" in summary else 0)
    # pxtable.check takes the same filters as lists.
    options = {args[i][2:]: args[i + 1].split(",") for i in range(0, len(args), 2)}
    assert [f.rule for path in (warned, cut) for f in pxtable.check(path, **options)] == shown


@pytest.mark.parametrize("content, message", [
    (b"", "the file is empty"),
    (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x00", "the file is not text: it holds NUL bytes"),
])
def test_an_empty_or_binary_file_is_called_so_but_convert_keeps_its_message(tmp_path, content, message):
    path = tmp_path / "table.px"
    path.write_bytes(content)
    assert [(f.line, f.severity, f.rule, f.message) for f in pxtable.check(path)] == [(1, "error", "missing-data", message)]
    with pytest.raises(pxtable.PXError, match=f"^{path}: {message}$"):
        pxtable.read(path)
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        cubeflat.convert(str(path), str(tmp_path / "out.csv"))


def test_findings_compare_field_by_field_and_show_where_they_are(tmp_path):
    path = tmp_path / "warned.px"
    path.write_bytes(CASE["unknown-keyword"])
    [finding] = pxtable.check(path)
    assert finding == pxtable.check(path)[0] and finding != pxtable.check(io.BytesIO(CASE["unknown-keyword"]))[0]
    assert repr(finding).startswith(f"Finding(file={str(path)!r}, line=5, severity=warning, rule=unknown-keyword, ")
    with pytest.raises(ValueError, match="^unknown rule 'nope'$"):
        pxtable.check(path, select=["nope"])


def test_python_check_raises_for_a_missing_path(tmp_path):
    with pytest.raises(FileNotFoundError):
        pxtable.check(tmp_path / "missing.px")


@pytest.mark.skipif(not CORPUS_FILES, reason="no corpus")
def test_every_corpus_file_is_checked_alike_by_both_faces():
    for path in CORPUS_FILES:
        findings = pxtable.check(path)
        result = run("--check", path)
        assert result.returncode == (1 if any(f.severity == "error" for f in findings) else 0), path
        assert len(result.stdout.splitlines()) == len(findings), path
        assert [f.line for f in findings] == sorted(f.line for f in findings), path


# Files that cubeflat.convert() (statements as whole lines) and every other face (statements
# split at each ';') read apart: what each gives as the region's labels, and what --check says.
TWO_VIEWS = [
    ("A", b';STUB=\n"a","b";\nHEADING="c";\nVALUES("a")="1";\nVALUES("b")="2";\nVALUES("c")="3";\nDATA=\n7\n',
     b"c,value\n3,7\n", {"a": ["1"], "b": ["2"], "c": ["3"]}, [(1, "missing-equals"), (1, "shared-line")]),
    ("B", b'STUB="region";\nHEADING="year";\nDATABASE="x";1 2\nVALUES("region")="North";\nVALUES("region")="South";\n'
          b'VALUES("year")="2020";\nDATA=\n5\n',
     b"region,year,value\nNorth,2020,5\n", {"region": ["South"], "year": ["2020"]}, [(3, "shared-line")]),
    ("C", b'STUB="region";\nHEADING="year";\nVALUES("region")="North","South"; NOTE="a\n\nb";\nVALUES("year")="2020";\n'
          b'DATA=\n5 6\n',
     b"region,year,value\nregion,2020,5\n", {"region": ["North", "South"], "year": ["2020"]}, [(3, "shared-line")]),
    ("D", b'STUB="region";\nHEADING="year";\nTITLE="t";VALUES("region")="North",\n"South";\nVALUES("year")="2020";\n'
          b'DATA=\n5 6\n',
     b"region,year,value\nregion,2020,5\n", {"region": ["North", "South"], "year": ["2020"]}, [(3, "shared-line")]),
]


@pytest.mark.parametrize("name, px, converted, labels, warnings", TWO_VIEWS, ids=[c[0] for c in TWO_VIEWS])
def test_convert_reads_whole_lines_and_the_other_faces_split_statements(name, px, converted, labels, warnings, tmp_path):
    import cubeflat

    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out)
    assert out.getvalue() == converted
    (tmp_path / "t.px").write_bytes(px)
    assert run(tmp_path / "t.px").stdout == converted
    table = pxtable.read(io.BytesIO(px), strict=False)
    assert {d.name: d.labels for d in table.dimensions} == labels
    rows = run("--utf8", tmp_path / "t.px").stdout.decode().splitlines()
    assert len(rows) == 1 + len(table.to_arrow())
    assert [(f.line, f.rule) for f in pxtable.check(io.BytesIO(px)) if f.rule in ("shared-line", "missing-equals")] == warnings


# Small files on which the reader, the metadata and the checker must give one answer: the
# dimension's labels as read, the statement as the metadata holds it, and the findings.
ONE_ANSWER = [
    ("blank before (", edit((b'VALUES("region")=', b'VALUES ("region")=')), "region", ["North", "South"],
     'VALUES("region")', [(b'VALUES ("region")', "warning", "spaced-statement")]),
]


@pytest.mark.parametrize("name, px, dimension, labels, key, findings", ONE_ANSWER, ids=[c[0] for c in ONE_ANSWER])
def test_reader_metadata_and_checker_give_one_answer(name, px, dimension, labels, key, findings):
    table = pxtable.read(io.BytesIO(px))
    assert next(d.labels for d in table.dimensions if d.name == dimension) == labels
    assert table.metadata[key] == labels
    assert found(px) == [(line_of(px, m), sev, rule) for m, sev, rule in findings]


def test_convert_keeps_its_reading_of_a_blank_before_the_parenthesis():
    import cubeflat

    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(ONE_ANSWER[0][1]), out)
    assert out.getvalue().splitlines()[:2] == [b"region,year,value", b"region,2020,1"]


def test_every_face_puts_the_stub_first_when_heading_comes_before_it(tmp_path):
    import cubeflat

    px = b'HEADING="y";\nSTUB="r";\nVALUES("r")="a","b";\nVALUES("y")="2001","2002","2003";\nDATA=\n1 2 3\n4 5 6;\n'
    csv = b"r,y,value\na,2001,1\na,2002,2\na,2003,3\nb,2001,4\nb,2002,5\nb,2003,6\n"
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out)
    (tmp_path / "h.px").write_bytes(px)
    assert out.getvalue() == csv == run(tmp_path / "h.px").stdout == run("--utf8", tmp_path / "h.px").stdout
    table = pxtable.read(io.BytesIO(px)).to_arrow()
    assert table.column_names[:2] == ["r", "y"]
    assert list(zip(table["r"].to_pylist(), table["y"].to_pylist(), table["value"].to_pylist()))[:4] == [
        ("a", "2001", 1), ("a", "2002", 2), ("a", "2003", 3), ("b", "2001", 4)]
