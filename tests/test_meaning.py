"""What the cells mean: periods as dates, marks, units, in pxtable and on the command line alike."""

import csv
import datetime
import io
import random
import subprocess
import sys
from pathlib import Path

import pytest

import pxtable
from test_pxtable import CORPUS, FILES, csv_columns, needs_corpus

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

CLI = Path(sys.executable).with_name("cubeflat")
D = datetime.date


def time_px(values, timeval=None, extra=b""):
    """A cube of one time dimension `t` with the given values, a TIMEVAL statement when given,
    and one cell per value numbered from 1."""
    px = b'STUB="t";\nVALUES("t")=' + b",".join(b'"%s"' % v for v in values) + b";\n"
    if timeval is not None:
        px += b'TIMEVAL("t")=' + timeval + b";\n"
    px += extra + b"DATA=\n" + b" ".join(b"%d" % (i + 1) for i in range(len(values))) + b";\n"
    return px


def cli(px, *args):
    result = subprocess.run([CLI, *args, "-"], input=px, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout.decode()


# (values, TIMEVAL, frequency, dates): every form of period that files write.
PERIODS = [
    ([b"2004", b"2005"], b'TLIST(A1),"2004","2005"', "A", [D(2004, 1, 1), D(2005, 1, 1)]),
    ([b"a", b"b", b"c"], b'TLIST(A1, "1994"-"1996")', "A", [D(1994, 1, 1), D(1995, 1, 1), D(1996, 1, 1)]),
    ([b"a", b"b", b"c"], b"TLIST(Q1, 20183-20191)", "Q", [D(2018, 7, 1), D(2018, 10, 1), D(2019, 1, 1)]),
    ([b"a", b"b"], b'TLIST(H1),"20041","20042"', "H", [D(2004, 1, 1), D(2004, 7, 1)]),
    ([b"a", b"b"], b'TLIST(Q1),"20041","20044"', "Q", [D(2004, 1, 1), D(2004, 10, 1)]),
    ([b"a", b"b"], b'TLIST(M1),"200409","200412"', "M", [D(2004, 9, 1), D(2004, 12, 1)]),
    ([b"a", b"b"], b'TLIST(W1),"200405","200901"', "W", [D(2004, 1, 26), D(2008, 12, 29)]),
    ([b"a", b"b"], b'TLIST(M1),"2025M11","2026M01"', "M", [D(2025, 11, 1), D(2026, 1, 1)]),
    ([b"a", b"b"], b'TLIST(K),"2015K1","2015K4"', "Q", [D(2015, 1, 1), D(2015, 10, 1)]),
    ([b"a", b"b"], b'TLIST(W1),"2023U29","2024U01"', "W", [D(2023, 7, 17), D(2024, 1, 1)]),
    ([b"a", b"b", b"c"], b'TLIST(W1),"2004W05","2004H2","2004Q3"', "W", [D(2004, 1, 26), D(2004, 7, 1), D(2004, 7, 1)]),
    # Unreadable periods are null, the others keep their dates.
    ([b"a", b"b", b"c", b"d"], b'TLIST(M1),"200413","2004M00","x","200401"', "M", [None, None, None, D(2004, 1, 1)]),
    ([b"a", b"b"], b'TLIST(W1),"200353","200453"', "W", [None, D(2004, 12, 27)]),  # 2003 has 52 ISO weeks
    ([b"a", b"b"], b'TLIST(Q1),"20045","2004"', "Q", [None, None]),
    # Periods and values that disagree in count give no dates at all.
    ([b"a", b"b"], b'TLIST(A1),"2004","2005","2006"', "A", [None, None]),
    ([b"a", b"b"], b'TLIST(A1, "2004"-"2009")', "A", [None, None]),
    ([b"a"], b"TLIST(A1", None, [None]),
    ([b"a", b"b"], b'TLIST(X),"2004Q1","2004Q2"', "Q", [D(2004, 1, 1), D(2004, 4, 1)]),
    # Under an unknown frequency the listed periods tell it, those dated and no other text.
    ([b"a", b"b"], b'TLIST(X),"2004Q1","2004"', None, [D(2004, 1, 1), D(2004, 1, 1)]),
    ([b"a", b"b"], b'TLIST(X)"2004M01","2004"', None, [D(2004, 1, 1), D(2004, 1, 1)]),
    ([b"a"], b'"2004"', None, [None]),
]


@pytest.mark.parametrize(("values", "timeval", "frequency", "dates"), PERIODS)
def test_periods_become_the_first_day_they_cover(values, timeval, frequency, dates):
    px = time_px(values, timeval)
    t = pxtable.read(io.BytesIO(px), dates=True)
    [dim] = t.dimensions
    assert (dim.time, dim.dates) == (frequency, dates)
    table = t.to_arrow()
    assert table.column("t_date").to_pylist() == dates
    field = table.schema.field("t_date")
    assert field.type == pa.date32()
    assert field.metadata == ({b"frequency": frequency.encode()} if frequency else None)
    rows = list(csv.reader(io.StringIO(cli(px, "--dates"))))
    assert rows[0] == ["t", "t_date", "value"]
    assert [row[1] for row in rows[1:]] == [d.isoformat() if d else "" for d in dates]


# VARIABLE-TYPE marks time where no TIMEVAL does; the periods are then the codes.
TYPED = [
    (b'"T"', [b"2004M01", b"2004M02"], "M", [D(2004, 1, 1), D(2004, 2, 1)]),
    (b'"time"', [b"2004", b"2005"], "A", [D(2004, 1, 1), D(2005, 1, 1)]),
    (b'"Time"', [b"200401", b"2004Q2"], None, [D(2004, 1, 1), D(2004, 4, 1)]),
    (b'"Time"', [b"20041", b"latest"], None, [None, None]),
]


@pytest.mark.parametrize(("variable_type", "values", "frequency", "dates"), TYPED)
def test_a_dimension_typed_as_time_reads_its_codes_as_periods(variable_type, values, frequency, dates):
    px = time_px(values, extra=b'VARIABLE-TYPE("t")=' + variable_type + b";\n")
    [dim] = pxtable.read(io.BytesIO(px)).dimensions
    assert (dim.time, dim.dates) == (frequency, dates)


@pytest.mark.parametrize("variable_type", [None, b'"V"', b'"Classificatory"', b'"Timely"', b"T T"])
def test_other_dimensions_get_no_date_column(variable_type):
    extra = b'VARIABLE-TYPE("t")=' + variable_type + b";\n" if variable_type else b""
    px = time_px([b"2004", b"2005"], extra=extra)
    t = pxtable.read(io.BytesIO(px), dates=True)
    assert (t.dimensions[0].time, t.dimensions[0].dates) == (None, None)
    assert t.to_arrow().column_names == ["t", "value", "symbol"]
    assert cli(px, "--dates").splitlines()[0] == "t,value"


def cube_px(dims, extra=b""):
    """A cube of `dims`, (name, values, codes or None) each, and one cell per combination."""
    names = b",".join(b'"%s"' % name for name, _, _ in dims)
    px = b"STUB=" + names + b";\n"
    cells = 1
    for name, values, codes in dims:
        px += b'VALUES("%s")=' % name + b",".join(b'"%s"' % v for v in values) + b";\n"
        if codes:
            px += b'CODES("%s")=' % name + b",".join(b'"%s"' % c for c in codes) + b";\n"
        cells *= len(values)
    return px + extra + b"DATA=\n" + b" ".join(b"%d" % (i + 1) for i in range(cells)) + b";\n"


# (name, values, codes, frequency, first date): a dimension without TIMEVAL or VARIABLE-TYPE is
# time when its name says so and all its codes, or else all its labels, are periods of one
# frequency.
RECOGNISED = [
    (b"Periodo", [b"2018M12", b"2018M11"], None, "M", D(2018, 12, 1)),
    (b"TIME", [b"Year 2000", b"Year 2001"], [b"2000", b"2001"], "A", D(2000, 1, 1)),
    (b"Year", [b"2004"], None, "A", D(2004, 1, 1)),
    (b" month ", [b"January 2020", b"February 2020"], [b"2020M01", b"2020M02"], "M", D(2020, 1, 1)),
    (b"\xc5r", [b"2020", b"2021"], None, "A", D(2020, 1, 1)),  # "År" in the file's Windows-1252
    (b"uke", [b"2023U29", b"2023U30"], None, "W", D(2023, 7, 17)),
    (b"kvartal", [b"2015K1", b"2015K2"], [b"1", b"2"], "Q", D(2015, 1, 1)),  # the labels, then
    (b"Neljannes", [b"1.vuosineljannes", b"2.vuosineljannes"], [b"1", b"2"], None, None),
    (b"region", [b"0101", b"0102"], None, None, None),
    (b"Year of birth", [b"1950", b"1951"], None, None, None),
    (b"time", [b"2004", b"2004M01"], None, None, None),
    (b"time", [b"2004", b"total"], None, None, None),
]


@pytest.mark.parametrize(("name", "values", "codes", "frequency", "first"), RECOGNISED)
def test_a_dimension_named_as_time_with_periods_for_values_is_time(name, values, codes, frequency, first):
    px = b'CHARSET="ANSI";\n' + cube_px([(name, values, codes)])
    t = pxtable.read(io.BytesIO(px), dates=True)
    [dim] = t.dimensions
    assert (dim.time, dim.dates and dim.dates[0]) == (frequency, first)
    rows = list(csv.reader(io.StringIO(cli(px, "--dates", "--utf8"))))
    assert (len(rows[0]) == 3) == (frequency is not None)
    assert (rows[1][1] if frequency else None) == (first.isoformat() if first else None)


def test_a_name_in_any_of_the_files_languages_says_time():
    px = (b'LANGUAGE="en";\nLANGUAGES="en","sv";\nSTUB="when";\nSTUB[sv]="tid";\n'
          b'VALUES("when")="2020","2021";\nDATA=\n1 2;\n')
    for language in ("en", "sv"):
        assert pxtable.read(io.BytesIO(px), language=language).dimensions[0].time == "A"


def test_the_time_option_names_the_time_dimension_and_stops_the_guess():
    px = cube_px([(b"time", [b"2020", b"2021"], None), (b"when", [b"x", b"y"], [b"2020Q1", b"2020Q2"])],
                 extra=b'VARIABLECODE("when")="Tid";\n')
    assert [d.time for d in pxtable.read(io.BytesIO(px)).dimensions] == ["A", None]
    for name in ("when", "Tid"):
        t = pxtable.read(io.BytesIO(px), time=name, dates=True)
        assert [d.time for d in t.dimensions] == [None, "Q"]
        assert t.to_arrow().column_names == ["time", "when", "when_date", "value", "symbol"]
        assert cli(px, "--dates", "--time", name).splitlines()[:2] == ["time,when,when_date,value", "2020,x,2020-01-01,1"]
    # A named dimension whose values are not all periods keeps those that are.
    t = pxtable.read(io.BytesIO(px), time="time")
    assert t.dimensions[0].dates == [D(2020, 1, 1), D(2021, 1, 1)]
    with pytest.raises(pxtable.PXError, match=r'^no dimension "nope" \(dimensions: time, when\)$'):
        pxtable.read(io.BytesIO(px), time="nope")
    result = subprocess.run([CLI, "--dates", "--time", "nope", "-"], input=px, capture_output=True)
    assert (result.returncode, result.stderr) == (2, b'cubeflat: standard input: no dimension "nope" (dimensions: time, when)\n')


# Of every corpus file, the dimensions that are time: those that TIMEVAL or VARIABLE-TYPE name,
# and, marked `*`, those recognised by name and values.
CORPUS_TIME = {
    "bfs_ch_0602000000_107_multilang.px": ["Quartal"],
    "cso_ie_mim04_bom.px": ["Month"],
    "eurostat_demo_mlexpecedu_keys.px": ["TIME*"],
    "eurostat_naac01_markers.px": ["time"],
    "eurostat_nama_r_e2gdp_keys_codes.px": ["TIME*"],
    "eurostat_tec00034.px": ["time*"],
    "ine_es_1443_shared_stmt.px": ["Periodo*"],
    "ine_es_27067_data_on_data_line.px": ["Periodo*"],
    "scb_be0101a1_no_final_semicolon.px": ["period"],
    "scb_be0101a1_single_cell.px": ["period"],
    "scb_be0101f1_all_markers.px": ["var3head"],
    "scb_be0101f1_keys_markers.px": ["period"],
    "scb_be0101f1_multilang_qmr.px": ["period*"],
    "scb_be101ace_keys.px": ["period"],
    "scb_pr0101b3_hier_2lang.px": ["period"],
    "scb_pr0101d8_one_dim.px": ["period"],
    "scb_tab2936_5dims.px": ["month"],
    "ssb_no_transmengde.px": ["kvartal"],
    "statfi_11cc_luottamus_dots.px": ["Kuukausi"],
    "statfi_12c1_perheet_large.px": ["Vuosi"],
    "statfi_ashi_tau_104_6dims.px": ["Vuosi"],
    "statgl_bexsta_cp1252_multilang.px": ["time"],
    "statgl_population_cr_crlf.px": ["time*"],
    "statgl_prxprish_no_codes.px": ["time"],
    "statgl_semicolon_in_values.px": ["year*"],
    "statgl_soxati4_utf8.px": ["time"],
    "traficom_kats_tau_101_large.px": ["Katsastusvuosi"],
}


@needs_corpus
@pytest.mark.parametrize("name", FILES)
def test_on_the_corpus_only_time_dimensions_are_dated(name):
    t = pxtable.read(CORPUS / name)
    metadata = t.metadata
    got = []
    for d in t.dimensions:
        if d.dates is None:
            continue
        typed = metadata.get(f'VARIABLE-TYPE("{d.name}")', "").lower() in ("t", "time")
        got.append(d.name if typed or f'TIMEVAL("{d.name}")' in metadata else f"{d.name}*")
    assert got == CORPUS_TIME.get(name, [])


MULTILINGUAL = (
    b'LANGUAGE="en";\nLANGUAGES="en","sv";\nSTUB="region";\nSTUB[sv]="region";\nHEADING="year";\n'
    b'HEADING[sv]="\xc3\xa5r";\nVALUES("region")="North";\nVALUES[sv]("region")="Norr";\n'
    b'VALUES("year")="2004","2005";\nVALUES[sv]("\xc3\xa5r")="2004","2005";\n'
    b'TIMEVAL[sv]("\xc3\xa5r")=TLIST(A1),"2004","2005";\n'
    b'DATASYMBOL1="n.a.";\nDATASYMBOL1[sv]="saknas";\nDATASYMBOLNIL[sv]="noll";\n'
    b'DATA=\n1 "-";\n'
)


def test_a_timeval_of_another_language_names_the_dimension_by_position():
    for language, name in [("en", "year"), ("sv", "år")]:
        t = pxtable.read(io.BytesIO(MULTILINGUAL), language=language, dates=True)
        assert t.to_arrow().column(f"{name}_date").to_pylist() == [D(2004, 1, 1), D(2005, 1, 1)]


def test_pandas_gets_datetime64_dates_and_both_conversions_take_their_own_options():
    pd = pytest.importorskip("pandas")
    px = time_px([b"2004M01", b"2004M02", b"2004M03"], b'TLIST(M1),"200401","200402","200403"')
    frame = pxtable.read(io.BytesIO(px), dates=True).to_pandas()
    assert pd.api.types.is_datetime64_any_dtype(frame["t_date"])
    assert frame.set_index("t_date").resample("QS")["value"].sum().to_list() == [6.0]
    t = pxtable.read(io.BytesIO(px), dates=True)
    assert isinstance(t.to_pandas(date_as_object=True)["t_date"][0], datetime.date)
    assert t.to_pandas(categories=None, strings_to_categorical=False)["t"].dtype == "category"
    assert t.to_polars(schema_overrides={"value": pl.Int64})["value"].to_list() == [1, 2, 3]
    with pytest.raises(TypeError, match="nonsense"):
        t.to_pandas(nonsense=1)


def test_date_and_unit_columns_sit_beside_the_columns_they_belong_to():
    px = (
        b'STUB="t","r";\nHEADING="u";\nVALUES("t")="2004";\nVALUES("r")="a","b";\nVALUES("u")="x";\n'
        b'CODES("t")="Y2004";\nTIMEVAL("t")=TLIST(A1),"2004";\nUNITS="persons";\nDATA=\n1\n2;\n'
    )
    table = pxtable.read(io.BytesIO(px), codes=True, dates=True, units=True).to_arrow()
    assert table.column_names == [
        "t_code", "t_label", "t_date", "r_code", "r_label", "u_code", "u_label", "value", "symbol", "unit"
    ]
    assert cli(px, "--codes", "--dates", "--units") == (
        "t_code,t_label,t_date,r_code,r_label,u_code,u_label,value,unit\n"
        "Y2004,2004,2004-01-01,a,a,x,x,1,persons\n"
        "Y2004,2004,2004-01-01,b,b,x,x,2,persons\n"
    )
    assert cli(px, "--no-labels", "--dates") == ",value\n,1\n,2\n".replace(",value", "t_date,value").replace(
        "\n,", "\n2004-01-01,"
    )


def test_added_column_names_stay_unique():
    px = b'STUB="unit","Value_date";\nVALUES("unit")="a";\nVALUES("Value_date")="2004";\n' \
         b'VARIABLE-TYPE("Value_date")="T";\nDATA=\n1;\n'
    names = ["unit_2", "Value_date", "Value_date_date", "value", "symbol", "unit"]
    assert pxtable.read(io.BytesIO(px), dates=True, units=True).to_arrow().column_names == names
    assert cli(px, "--utf8", "--dates", "--units").splitlines()[0] == ",".join(n for n in names if n != "symbol")


def test_marks_keep_their_symbol_and_say_what_they_mean():
    t = pxtable.read(io.BytesIO(MULTILINGUAL))
    assert t.to_arrow().to_pydict() == {"region": ["North"] * 2, "year": ["2004", "2005"],
                                        "value": [1.0, 0.0], "symbol": [None, "-"]}
    assert t.symbols == {
        ".": "n.a.", "..": "missing, category 2", "...": "missing, category 3", "....": "missing, category 4",
        ".....": "missing, category 5", "......": "missing, category 6",
        ".......": "sum of cells missing for different reasons", "-": "absolutely nil",
    }
    sv = pxtable.read(io.BytesIO(MULTILINGUAL), language="sv").symbols
    assert (sv["."], sv[".."], sv["-"]) == ("saknas", "missing, category 2", "noll")


CONTENT = (
    b'CHARSET="ANSI";\nCODEPAGE="iso-8859-1";\nLANGUAGE="fi";\nLANGUAGES="fi","sv";\n'
    b'STUB="Tiedot";\nSTUB[sv]="Uppgifter";\nHEADING="Vuosi";\nHEADING[sv]="\xe5r";\n'
    b'CONTVARIABLE="Tiedot";\nCONTVARIABLE[sv]="Uppgifter";\n'
    b'VALUES("Tiedot")="Perheit\xe4","Koko";\nVALUES[sv]("Uppgifter")="Familjer","Storlek";\n'
    b'VALUES("Vuosi")="2006";\nVALUES[sv]("\xe5r")="2006";\n'
    b'UNITS="lukum\xe4\xe4r\xe4";\nUNITS("Perheit\xe4")="  lukum\xe4\xe4r\xe4 ";\nUNITS("Koko")="henkil\xf6\xe4";\n'
    b'UNITS[sv]("Familjer")="antal";\n'
    b'DATA=\n1\n2.5;\n'
)


@pytest.mark.parametrize(("language", "units"), [
    (None, ["lukumäärä", "henkilöä"]),
    ("sv", ["antal", "henkilöä"]),  # a unit the language lacks comes from the default language
])
def test_units_follow_the_content_value_of_each_cell(language, units):
    table = pxtable.read(io.BytesIO(CONTENT), language=language, units=True).to_arrow()
    assert table.column("unit").to_pylist() == units
    args = ["--utf8", "--units"] + (["--language", language] if language else [])
    assert [row[-1] for row in csv.reader(io.StringIO(cli(CONTENT, *args)))] == ["unit", *units]


def test_without_a_content_variable_every_cell_has_the_file_units():
    px = time_px([b"a", b"b"], extra=b'UNITS="tonnes";\n')
    assert pxtable.read(io.BytesIO(px), units=True).to_arrow().column("unit").to_pylist() == ["tonnes"] * 2
    assert pxtable.read(io.BytesIO(time_px([b"a"])), units=True).to_arrow().column("unit").to_pylist() == [""]


NOTES = (
    b'LANGUAGE="en";\nLANGUAGES="en","sv";\nSTUB="r";\nSTUB[sv]="r";\nHEADING="s";\nHEADING[sv]="k";\n'
    b'VALUES("r")="North","South";\nVALUES[sv]("r")="Norr","Syd";\nCODES("r")="N","S";\n'
    b'VALUES("s")="men","women";\nVALUES[sv]("k")="m\xc3\xa4n","kvinnor";\n'
    b'CELLNOTE("*","women")="women, all";\nCELLNOTEX("South","women")="south women";\n'
    b'CELLNOTE("North")="one subkey: nowhere";\nCELLNOTE("East","*")="unknown value: nowhere";\n'
    b'CELLNOTE[sv]("Syd","*")="s\xc3\xb6der";\n'
    b'DATANOTECELL("S","*")="(a";\nDATANOTECELL("South","men")="by label: nowhere";\n'
    b'DATA=\n1 2\n3 4;\n'
)


@pytest.mark.parametrize(("language", "flags", "notes"), [
    (None, [None, None, "(a", "(a"], [None, "women, all", None, "women, all\nsouth women"]),
    ("sv", [None, None, "(a", "(a"], [None, None, "söder", "söder"]),
])
def test_notes_and_flags_match_cells_by_labels_and_codes(language, flags, notes):
    table = pxtable.read(io.BytesIO(NOTES), language=language, notes=True).to_arrow()
    assert table.column_names[-2:] == ["flag", "note"]
    assert (table.column("flag").to_pylist(), table.column("note").to_pylist()) == (flags, notes)
    args = ["--notes"] + (["--language", language] if language else [])
    rows = list(csv.reader(io.StringIO(cli(NOTES, *args), newline="")))
    assert rows[0][-2:] == ["flag", "note"]
    assert [row[-2:] for row in rows[1:]] == [[f or "", n or ""] for f, n in zip(flags, notes)]


def switch_notes_px(count, keyword):
    """A cube of `count` two-valued dimensions whose `count` notes each apply where one
    dimension holds "y": every cell has a set of notes of its own."""
    names = [b"d%d" % i for i in range(count)]
    px = b"STUB=" + b",".join(b'"%s"' % n for n in names) + b";\n"
    px += b"".join(b'VALUES("%s")="n","y";\n' % n for n in names)
    for i in range(count):
        keys = b",".join(b'"y"' if j == i else b'"*"' for j in range(count))
        px += b'%s(%s)="n%d";\n' % (keyword, keys, i)
    return px + b"DATA=\n" + b"1 " * (1 << count) + b";\n"


@pytest.mark.parametrize(("count", "index"), [(7, pa.int8()), (8, pa.int16())])
@pytest.mark.parametrize(("keyword", "column"), [(b"CELLNOTE", "note"), (b"DATANOTECELL", "flag")])
def test_notes_are_indexed_as_narrowly_as_their_number_allows(count, index, keyword, column):
    table = pxtable.read(io.BytesIO(switch_notes_px(count, keyword)), notes=True).to_arrow()
    assert table.schema.field(column).type == pa.dictionary(index, pa.string())
    texts = table.column(column).to_pylist()
    assert len(set(texts)) == 1 << count
    # The last cell has every dimension at "y", so every note, in file order.
    assert texts[0] is None and texts[-1] == "\n".join(f"n{i}" for i in range(count))
    assert pl.DataFrame(table)[column].to_list() == texts


TAIL_VALUES = {"a": ["x", "y", "z"], "b": ["p", "q"], "c": ["m", "n"]}


def tail_px(order, content, noted):
    """Dimensions a, b and c in `order`, the first in the stub; `content` (or None) is the
    content variable, with a unit for every value but its last; for each dimension in `noted`,
    a note marks its second value and a flag its first."""
    values = TAIL_VALUES
    quoted = lambda names: ",".join(f'"{n}"' for n in names)  # noqa: E731
    px = f'STUB="{order[0]}";\nHEADING={quoted(order[1:])};\nUNITS="all";\n'
    px += "".join(f'VALUES("{d}")={quoted(values[d])};\n' for d in order)
    if content:
        px += f'CONTVARIABLE="{content}";\n'
        px += "".join(f'UNITS("{v}")="unit {v}";\n' for v in values[content][:-1])  # the last falls back
    for d in noted:
        keys = ",".join('"*"' if e != d else f'"{values[d][1]}"' for e in order)
        px += f'CELLNOTE({keys})="on {d}";\n'
        px += f'DATANOTECELL({keys.replace(values[d][1], values[d][0])})="F{d}";\n'
    return (px + "DATA=\n" + " ".join(str(i) for i in range(12)) + ";\n").encode()


# The unit and the notes go by the last dimension or another, one dimension or two, or by none.
@pytest.mark.parametrize(("order", "content", "noted"), [
    ("abc", "c", "b"), ("abc", "a", "c"), ("abc", "a", "b"), ("abc", "c", "c"), ("cab", "b", "a"),
    ("abc", "b", ""), ("abc", "c", "ab"), ("abc", None, ""), ("abc", None, "c"), ("abc", "b", "abc"),
])
def test_unit_flag_and_note_are_the_same_in_the_csv_as_in_the_table(order, content, noted):
    px = tail_px(order, content, noted)
    table = pxtable.read(io.BytesIO(px), units=True, notes=True).to_arrow()
    expected = [[row[k] or "" for k in ("unit", "flag", "note")] for row in table.to_pylist()]
    rows = list(csv.reader(io.StringIO(cli(px, "--units", "--notes"), newline="")))
    assert rows[0][-3:] == ["unit", "flag", "note"]
    assert [row[-3:] for row in rows[1:]] == expected
    units = {f"unit {v}" for v in TAIL_VALUES[content][:-1]} if content else set()
    assert {row[-3] for row in rows[1:]} == units | {"all"}
    assert {row[-1] for row in rows[1:]} >= {f"on {d}" for d in noted}
    assert {row[-2] for row in rows[1:]} >= {f"F{d}" for d in noted}


def test_notes_too_long_to_join_up_front_for_every_position_are_joined_as_they_change():
    positions = 1 << 16  # 300 bytes each: more than the command line joins up front
    px = b'STUB="r";\nVALUES("r")=' + b",".join(b'"v%d"' % i for i in range(positions)) + b";\n"
    px += b'CELLNOTE("*")="' + b"x" * 300 + b'";\nCELLNOTE("v1")="one";\n'
    px += b"DATA=\n" + b"1 " * positions + b";\n"
    notes = pxtable.read(io.BytesIO(px), notes=True).to_arrow().column("note").to_pylist()
    rows = list(csv.reader(io.StringIO(cli(px, "--notes"), newline="")))
    assert [row[-1] for row in rows[1:]] == notes
    assert notes[1] == "x" * 300 + "\none"


def test_without_notes_both_columns_are_null():
    table = pxtable.read(io.BytesIO(time_px([b"a", b"b"])), notes=True).to_arrow()
    assert table.column("flag").null_count == table.column("note").null_count == 2
    assert cli(time_px([b"a"]), "--notes").splitlines() == ["t,value,flag,note", "a,1,,"]


def cli_table(path, *args):
    """The CSV of the command line as columns."""
    text = cli(path.read_bytes(), "--utf8", *args)
    header, *rows = csv.reader(io.StringIO(text, newline=""))
    return {name: [row[k] for row in rows] for k, name in enumerate(header)}


def plain_columns_of(annotated_csv, dimensions):
    """The columns of the annotated CSV that the plain CSV has too, in its order: each
    dimension's own, then the value (the added ones may have renamed them)."""
    columns = list(annotated_csv.values())
    kept, k = [], 0
    for dim in dimensions:
        kept.append(columns[k])
        k += 1 if dim.dates is None else 2
    return kept + [columns[k]]


@needs_corpus
@pytest.mark.parametrize("name", FILES)
def test_every_file_gives_the_same_cells_by_both_routes_with_every_column_added(name):
    path = CORPUS / name
    annotated = pxtable.read(path, dates=True, notes=True, units=True).to_arrow()
    assert annotated.column_names[-3:] == ["unit", "flag", "note"]
    columns = cli_table(path, "--dates", "--notes", "--units")
    plain_csv = cli_table(path)
    assert plain_columns_of(columns, pxtable.read(path).dimensions) == list(plain_csv.values())
    plain = csv_columns(path.read_bytes(), False, True)
    for column in annotated.column_names:
        got = annotated.column(column).to_pylist()
        if column.endswith("_date") and column not in plain:
            assert columns[column] == [d.isoformat() if d else "" for d in got], column
        elif column in ("unit", "flag", "note"):
            assert columns[column] == [text or "" for text in got], column
        elif column in plain and column != "symbol":
            assert plain[column] == got, column


DESCRIBED = (
    b'TITLE="Families";\nSTUB="area","data";\nHEADING="year";\nCONTVARIABLE="data";\n'
    b'VALUES("area")="All","North";\nVALUES("data")="families","size";\nVALUES("year")="2020";\n'
    b'VARIABLE-TYPE("area")="Classificatory";\nMAP("area")="regions";\nELIMINATION("area")="All";\n'
    b'ELIMINATION("data")=NO;\nELIMINATION("year")=YES;\nVARIABLE-TYPE("year")="Time";\n'
    b'NOTE("area")="Areas of 2020.";\nNOTEX("area")="Mandatory.";\nVALUENOTE("area","North")="Grew in 2019.";\n'
    b'VALUENOTE("area","East")="unknown value";\nUNITS="number";\nUNITS("families")="number";\n'
    b'UNITS("size")="persons";\nPRECISION("data","size")=2;\nLAST-UPDATED("size")="20230616 08:00";\n'
    b'DATA=\n1 2\n3 4;\n'
)


def test_dimensions_say_what_they_are():
    t = pxtable.read(io.BytesIO(DESCRIBED))
    area, data, year = t.dimensions
    got = [(d.variable_type, d.map, d.elimination, d.note, d.value_notes, d.content, d.contents)
           for d in t.dimensions]
    assert got == [
        ("Classificatory", "regions", "All", "Mandatory.\nAreas of 2020.", {"North": "Grew in 2019."}, False, None),
        (None, None, None, None, {}, True,
         [{"UNITS": "number"}, {"UNITS": "persons", "PRECISION": "2", "LAST-UPDATED": "20230616 08:00"}]),
        ("Time", None, True, None, {}, False, None),
    ]
    assert (year.time, year.dates) == ("A", [D(2020, 1, 1)])
    assert repr(year) == "Dimension(name='year', 1 values, time=A)"
    assert repr(data) == "Dimension(name='data', 2 values, content)"
    assert repr(t) == "<pxtable.Table 'Families': 4 cells; area (2) x data (2) x year (1)>"
    assert repr(pxtable.read(io.BytesIO(MULTILINGUAL))) == (
        "<pxtable.Table '': 2 cells; region (1) x year (2); languages: en, sv>"
    )


def test_many_notes_in_several_groups_are_found_in_file_order():
    """Notes found by the positions they name: every cell gets the notes a test of each note
    against the cell gives, in file order, however the groups of named dimensions interleave."""
    rng = random.Random(7)
    sizes = {"a": 5, "b": 4, "c": 6}
    notes = []
    for k in range(300):
        at = {d: rng.choice(["*"] + [f"{d}{i}" for i in range(n)] * 2) for d, n in sizes.items()}
        notes.append((at, f"note {k}"))
    px = 'STUB="a","b";\nHEADING="c";\n'
    px += "".join(f'VALUES("{d}")=' + ",".join(f'"{d}{i}"' for i in range(n)) + ";\n" for d, n in sizes.items())
    px += "".join('CELLNOTE(' + ",".join(f'"{at[d]}"' for d in sizes) + f')="{text}";\n' for at, text in notes)
    px = (px + "DATA=\n" + "1 " * 120 + ";\n").encode()
    cells = [dict(zip(sizes, (f"a{i}", f"b{j}", f"c{k}"))) for i in range(5) for j in range(4) for k in range(6)]
    expected = ["\n".join(t for at, t in notes if all(at[d] in ("*", cell[d]) for d in sizes)) or None for cell in cells]
    assert pxtable.read(io.BytesIO(px), notes=True).to_arrow().column("note").to_pylist() == expected
    rows = list(csv.reader(io.StringIO(cli(px, "--notes"), newline="")))
    assert [row[-1] for row in rows[1:]] == [n or "" for n in expected]
