"""Write a deterministic, realistic PX file for benchmarks.

    python bench/gen_px.py OUT.px [--cells N | --mb SIZE] [--crlf] [--cp1252] [--annotated]

The cube is region x age x sex (stub) by year x information (heading): one
data line of 100 cells per stub combination. Only the number of regions
grows with the requested size. The default, about 10.6 million cells, gives a
file of about 52 MB. Labels carry commas, spaces and non-ASCII UTF-8, each
statement also comes in a Swedish-qualified form, and about 8% of the cells
are the quoted missing markers "." ".." "...". With --cp1252 the same file is
written in Windows-1252 and says so in CODEPAGE; the two letters that code page
lacks (Ł, ź) become "?". Every content value has its UNITS, so the file passes
`cubeflat --check`. With --annotated the content values carry two units, a
CELLNOTE with wildcards marks the latest year, and about 1% of the cells are "-".
"""

import argparse
import random
import sys

SEED = 20240601
DEFAULT_CELLS = 10_600_000
MISSING_SHARE = 0.08
MARKERS = ('"."', '".."', '"..."')

PLACE_HEADS = ("Ål", "Göte", "Jyvä", "Kø", "Mal", "Üs", "Ber", "Tromsø", "Vä", "Hel",
               "Łód", "Sør", "Öre", "Ros", "Esp", "Tamp", "Nor", "Skå", "Lap", "Ång")
PLACE_TAILS = ("sund", "borg", "skylä", "benhavn", "mö", "küll", "gen", " stad", "xjö",
               "sinki", "ź", "land", "bro", "kilde", "oo", "ere", "rtälje", "ne", "pi", "ermanland")
COUNTIES = ("Västra Götaland", "Uusimaa", "Nordland", "Skåne län", "Pirkanmaa", "Sjælland")
SEXES = (("T", "Total", "Totalt"), ("M", "Men", "Män"), ("F", "Women", "Kvinnor"))
YEARS = tuple(str(y) for y in range(2000, 2025))
INFORMATION = (
    ("POP", "Population", "Folkmängd"),
    ("BIR", "Births", "Födda"),
    ("DEA", "Deaths", "Döda"),
    ("MIG", "Net migration", "Flyttnetto"),
)
CELLS_PER_REGION = 101 * len(SEXES) * len(YEARS) * len(INFORMATION)


def region_labels(count):
    """Distinct place names; every third one carries its county after a comma."""
    names = []
    for i in range(count):
        head = PLACE_HEADS[i % len(PLACE_HEADS)]
        tail = PLACE_TAILS[(i // len(PLACE_HEADS)) % len(PLACE_TAILS)]
        name = head + tail
        round_ = i // (len(PLACE_HEADS) * len(PLACE_TAILS))
        if round_:
            name += f" {round_ + 1}"
        if i % 3 == 0:
            name += ", " + COUNTIES[i % len(COUNTIES)]
        names.append(name)
    return names


def age_labels(lang):
    years, year, over = ("år", "år", "år och äldre") if lang == "sv" else ("years", "year", "years or over")
    labels = [f"{a} {year if a == 1 else years}" for a in range(100)]
    return labels + [f"100 {over}"]


def quoted_list(items, per_line=8, nl="\n"):
    """A PX list value, wrapped after a comma every few items as publishers do."""
    quoted = [f'"{item}"' for item in items]
    lines = [",".join(quoted[i:i + per_line]) for i in range(0, len(quoted), per_line)]
    return ("," + nl).join(lines)


# Every content value needs its own UNITS; --annotated gives one of them another unit.
UNITS = ['UNITS("Population")="persons";', 'UNITS("Births")="persons";', 'UNITS("Deaths")="persons";']
PLAIN = ['UNITS("Net migration")="persons";']
ANNOTATIONS = [
    'UNITS("Net migration")="persons, net";',
    'CELLNOTE("*","*","*","2024","*")="Preliminary figures.";',
    'DATASYMBOLNIL="nil";',
]
NIL_SHARE = 0.01


def header(regions, nl, codepage, annotated=False):
    region_codes = [f"KU{i:04d}" for i in range(len(regions))]
    dims = [
        ("region", "region", region_codes, regions, regions),
        ("age", "ålder", [f"A{a:03d}" for a in range(101)], age_labels("en"), age_labels("sv")),
        ("sex", "kön", [s[0] for s in SEXES], [s[1] for s in SEXES], [s[2] for s in SEXES]),
        ("year", "år", YEARS, YEARS, YEARS),
        ("information", "uppgift", [m[0] for m in INFORMATION], [m[1] for m in INFORMATION],
         [m[2] for m in INFORMATION]),
    ]
    out = [
        'CHARSET="ANSI";', 'AXIS-VERSION="2013";', f'CODEPAGE="{codepage}";', 'LANGUAGE="en";',
        'LANGUAGES="en","sv";', 'CREATION-DATE="20240601 09:00";', 'DECIMALS=1;',
        'SHOWDECIMALS=0;', 'MATRIX="BE0101X";', 'SUBJECT-CODE="BE";',
        'SUBJECT-AREA="Population";', 'SUBJECT-AREA[sv]="Befolkning";',
        'TITLE="Population, births, deaths and migration by region, age, sex, year and information";',
        'TITLE[sv]="Folkmängd, födda, döda och flyttningar efter region, ålder, kön, år och uppgift";',
        'CONTENTS="Population and vital events";', 'CONTENTS[sv]="Befolkning och händelser";',
        'UNITS="persons";', 'UNITS[sv]="personer";',
        'STUB="region","age","sex";', 'STUB[sv]="region","ålder","kön";',
        'HEADING="year","information";', 'HEADING[sv]="år","uppgift";',
        'CONTVARIABLE="information";', 'CONTVARIABLE[sv]="uppgift";',
    ]
    for name, name_sv, codes, labels, labels_sv in dims:
        out.append(f'VALUES("{name}")={quoted_list(labels, nl=nl)};')
        out.append(f'VALUES[sv]("{name_sv}")={quoted_list(labels_sv, nl=nl)};')
        out.append(f'CODES("{name}")={quoted_list(codes, nl=nl)};')
        out.append(f'CODES[sv]("{name_sv}")={quoted_list(codes, nl=nl)};')
    out += [
        'ELIMINATION("sex")="Total";', 'ELIMINATION[sv]("kön")="Totalt";',
        'TIMEVAL("year")=TLIST(A1),' + quoted_list(YEARS, nl=nl) + ";",
        'PRECISION("information","Net migration")=1;',
        'SOURCE="Statistical office, population register";',
        'SOURCE[sv]="Statistikkontoret, befolkningsregistret";',
        'NOTE="Figures for the latest year are preliminary, "".."" marks data not yet available.";',
        'DATASYMBOL1=".";', 'DATASYMBOL2="..";', 'DATASYMBOL3="...";',
    ]
    out += UNITS + (ANNOTATIONS if annotated else PLAIN) + ["DATA="]
    return nl.join(out) + nl


def value_pools(rng, annotated=False):
    """Candidate tokens per information column, about 8% of them missing markers (and 1% "-"
    when annotated)."""
    def token(make):
        if annotated and rng.random() < NIL_SHARE:
            return '"-"'
        return MARKERS[rng.randrange(3)] if rng.random() < MISSING_SHARE else make()

    def pool(make):
        return [token(make) for _ in range(4096)]
    return (
        pool(lambda: str(int(10 ** rng.uniform(2.5, 5.3)))),
        pool(lambda: f"{rng.uniform(0, 25):.1f}"),
        pool(lambda: f"{rng.uniform(0, 25):.1f}"),
        pool(lambda: f"{rng.uniform(-20, 20):.1f}"),
    )


def data_lines(rng, regions, nl, annotated=False):
    pools = value_pools(rng, annotated)
    per_year = len(INFORMATION)
    for _ in range(regions * 101 * len(SEXES)):
        columns = [rng.choices(p, k=len(YEARS)) for p in pools]
        yield " ".join(columns[i % per_year][i // per_year] for i in range(len(YEARS) * per_year)) + nl


def bytes_per_cell():
    pools = value_pools(random.Random(SEED))
    return sum(len(t) + 1 for p in pools for t in p) / sum(len(p) for p in pools)


def write_px(path, cells=DEFAULT_CELLS, crlf=False, cp1252=False, annotated=False):
    """Write the file; returns the number of cells in it."""
    nl = "\r\n" if crlf else "\n"
    rng = random.Random(SEED)
    regions = max(1, round(cells / CELLS_PER_REGION))
    codepage, encoding = ("windows-1252", "cp1252") if cp1252 else ("utf-8", "utf-8")
    with open(path, "wb") as f:
        f.write(header(region_labels(regions), nl, codepage, annotated).encode(encoding, "replace"))
        chunk = []
        for line in data_lines(rng, regions, nl, annotated):
            if len(chunk) == 1024:
                f.write("".join(chunk).encode())
                chunk.clear()
            chunk.append(line)
        chunk[-1] = chunk[-1][:-len(nl)] + ";" + nl
        f.write("".join(chunk).encode())
    return regions * CELLS_PER_REGION


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a deterministic benchmark PX file.")
    parser.add_argument("output")
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--cells", type=int, default=DEFAULT_CELLS, help="about this many cells")
    size.add_argument("--mb", type=float, help="about this many megabytes (10**6 bytes)")
    parser.add_argument("--crlf", action="store_true", help="CR LF line ends")
    parser.add_argument("--cp1252", action="store_true", help="Windows-1252 instead of UTF-8")
    parser.add_argument("--annotated", action="store_true", help="two units, a cell note and \"-\" cells")
    args = parser.parse_args(argv)
    cells = args.cells if args.mb is None else int(args.mb * 1e6 / bytes_per_cell())
    n = write_px(args.output, cells, args.crlf, args.cp1252, args.annotated)
    print(f"{args.output}: {n} cells", file=sys.stderr)


if __name__ == "__main__":
    main()
