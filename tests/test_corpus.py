"""Real PX files from many publishers, read from the shared corpus next to the project."""

import csv
import io
from pathlib import Path

import pytest

from conftest import FLAGS, convert_path, convert_stream, flag_id

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
FILES = sorted(p.name for p in CORPUS.glob("*.px")) if CORPUS.is_dir() else []

pytestmark = pytest.mark.skipif(not FILES, reason="corpus not found")


def records(csv_bytes):
    # surrogateescape keeps the bytes of files in other encodings without failing.
    text = csv_bytes.decode("utf-8", "surrogateescape")
    return list(csv.reader(io.StringIO(text, newline="")))


@pytest.mark.parametrize("flags", FLAGS, ids=flag_id)
@pytest.mark.parametrize("name", FILES)
def test_both_routes_write_the_same_complete_table(tmp_path, name, flags):
    px = (CORPUS / name).read_bytes()
    out = convert_path(tmp_path, px, *flags)
    assert out == convert_stream(px, *flags)
    assert out.endswith(b"\n")
    header, *rows = records(out)
    assert header[-1] == "value"
    assert rows
    assert all(len(row) == len(header) for row in rows)


ISCED_0_2 = "Pre-primary, primary and lower secondary education (levels 0-2)"
ISCED_3_4 = "Upper secondary and post-secondary non-tertiary education (levels 3 and 4)"
ISCED_5_6 = "First and second stage of tertiary education (levels 5 and 6)"

# Keyed files: cube size, label prefixes of the rows that the file leaves out (their cells
# must be "0"), the number of such cells, and a few cells by their labels.
KEYED = {
    "scb_be101ace_keys.px": (
        8064,
        [
            ("divorced", "0-4"),
            ("divorced", "5-9"),
            ("divorced", "10-14"),
            ("married", "0-4"),
            ("married", "5-9"),
            ("widowed", "5-9"),
        ],
        576,
        {
            ("single", "0-4", "1968", "men"): "306443",
            ("single", "0-4", "1968", "women"): "290460",
            ("divorced", "15-19", "1968", "total"): "68",
            ("widowed", "100+", "1999", "women"): "599",
            ("widowed", "100+", "1999", "total"): "703",
        },
    ),
    "eurostat_demo_mlexpecedu_keys.px": (
        72,
        [("2010", "Italy")],
        9,
        {
            ("2007", "Bulgaria", "30 years", ISCED_0_2): "33.97",
            ("2007", "Italy", "80 years", ISCED_5_6): "8.039",
            ("2010", "Sweden", "65 years", ISCED_3_4): "18.38",
        },
    ),
    "eurostat_nama_r_e2gdp_keys_codes.px": (
        240,
        [],
        0,
        {
            ("Galicia", "2000"): "14300",
            ("Comunidad de Madrid", "2007"): "33900",
            ("Spain", "2011"): "24200",
        },
    ),
    "pxr_example6_keys_values.px": (
        24,
        [("B1", "C2")],
        4,
        {
            ("B1", "C1", "A4"): "4",
            ("B2", "C1", "A1"): "9",
            ("B3", "C2", "A1"): "21",
            ("B2", "C2", "A4"): "16",
        },
    ),
    "scb_be0101f1_keys_markers.px": (
        48,
        [],
        0,
        {
            ("00 Sweden", "20", "2003", "Inmigrated", "men"): "456",
            ("00 Sweden", "20", "2003", "Inmigrated", "women"): "",
            ("00 Sweden", "21", "2003", "Inmigrated", "women"): '".."',
            ("01 Stockholm county", "20", "2003", "Inmigrated", "women"): '"...."',
            ("0115 Vallentuna", "22", "2003", "Outmigrated", "women"): "35",
        },
    ),
    "statfi_tyti_keys_codes.px": (
        45,
        [
            (region, age)
            for region in (
                "049 Espoo",
                "078 Hanko-Hangö",
                "091 Helsinki",
                "092 Vantaa",
                "106 Hyvinkää",
            )
            for age in ("0-6", "7-14")
        ],
        30,
        {
            ("049 Espoo", "30-34", "Työvoima"): "16064",
            ("091 Helsinki", "30-34", "Työlliset"): "39027",
            ("106 Hyvinkää", "30-34", "Palkansaajat"): "2270",
        },
    ),
}

KEYED_FILES = [name for name in KEYED if name in FILES]


def split_both(rows):
    """Rows of the codes-and-labels layout as (codes, labels, value)."""
    return [(row[:-1:2], row[1:-1:2], row[-1]) for row in rows]


@pytest.mark.parametrize("name", KEYED_FILES)
def test_keyed_file_converts_to_the_full_cube(tmp_path, name):
    size, absent, zeros, known = KEYED[name]
    px = (CORPUS / name).read_bytes()
    both = split_both(records(convert_stream(px, True, True))[1:])
    assert len(both) == size
    cells = {tuple(labels): value for _, labels, value in both}
    assert len(cells) == size
    for labels, value in known.items():
        assert cells[labels] == value, labels
    missing = [value for labels, value in cells.items() if labels[:2] in absent]
    assert missing == ["0"] * zeros

    # Every layout and both routes carry the same cells in the same order.
    expected = {
        (True, True): [codes + labels + [value] for codes, labels, value in both],
        (True, False): [codes + [value] for codes, _, value in both],
        (False, True): [labels + [value] for _, labels, value in both],
        (False, False): [["", value] for _, _, value in both],
    }
    for flags in FLAGS:
        for out in (convert_stream(px, *flags), convert_path(tmp_path, px, *flags)):
            rows = records(out)[1:]
            if flags == (True, True):
                rows = [row[:-1:2] + row[1:-1:2] + row[-1:] for row in rows]
            assert rows == expected[flags], flags
