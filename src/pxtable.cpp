// The Python module pxtable: PX files read into Arrow record batches, handed to pyarrow,
// pandas, polars or DuckDB through the Arrow PyCapsule interface.
// This file defines the module and the docstrings it binds; the pieces live in
// pxtable_io.* (sources, signals, failures), pxtable_table.* (Table, read(),
// read_jsonstat()), pxtable_write.* (write(), Table.to_jsonstat()) and pxtable_check.*.

#include "pxtable_check.hpp"
#include "pxtable_io.hpp"
#include "pxtable_table.hpp"
#include "pxtable_write.hpp"

#include <string>

using namespace cubeflat_pxtable;

namespace {

// The defaults named in this text are set by the py::arg values of the m.def("read") call at the
// end, so a default changed there must be changed here too.
const char* const read_doc = R"(Read a PX (PC-Axis) file as a table.

source: a str or os.PathLike path, read again by every consumer of the table, or a binary
    file object, whose read() is called once, now.
language: one of the file's languages (default: its default language).
codes, labels: which columns each dimension gets (codes=True: both, `<name>_code` and
    `<name>_label`; codes=True, labels=False: the codes only).
encoding: the file's encoding, instead of what its header suggests. Text is always UTF-8.
strict: refuse data that does not fill the cube exactly (the error comes when the table is
    consumed); strict=False takes what the data holds.
dates: add `<name>_date` (date32: the first day of the period, null when unreadable) after
    the columns of each time dimension (named by TIMEVAL, typed T or Time, named by `time`, or,
    without `time`, a dimension named as time whose codes or labels all read as periods).
units: add `unit` after `symbol`: the UNITS of the cell's content value, else of the file.
notes: add `flag` (the DATANOTECELL marks of the cell, matched by codes) and `note` (its
    CELLNOTE texts, matched by labels) at the end; several are joined by line feeds.
names: "name" names dimension columns as the dimensions are named in the chosen language;
    "code" by their VARIABLECODE, else by the default language's name, the same in every
    language.
time: the name (or VARIABLECODE) of the time dimension, whose codes or labels are periods;
    no other dimension is then taken for time unless the header says it is.
allow_sparse: read a keyed cube of more than 10 million cells and over 1000 times the values
    its rows hold, refused otherwise as surely a mistake (the error comes when the table is
    consumed).
threads: how many threads may build each batch of a file's data at once, shared with every
    other read of the process (default: one per core the process may use; 1 builds each on
    one thread).

Reads the header now: raises OSError (FileNotFoundError, ...) for the path, ValueError for a
file without DATA=, a UTF-16 file, a cube of 2^64 cells or more, an unknown language, encoding
or time dimension (PXError, a
ValueError whose message begins with the path), TypeError for a language, encoding or time
that is not a str, UnicodeEncodeError for one that UTF-8 cannot hold, TypeError for threads
that are not an int, ValueError for fewer than 1, TypeError for a flag (codes, labels, strict,
dates, units, notes, allow_sparse) that is not a bool, None included, and for a source that is
neither a path nor a file object (bytes: wrap them in io.BytesIO).)";

// Options shared with read() are explained only in read_doc, so a change of their meaning there
// changes this text as well.
const char* const read_jsonstat_doc = R"(Read a JSON-stat 2.0 dataset as a table, as read() reads a PX file.

source: the JSON as str (its first character that is no blank is "{") or bytes, a str or
    os.PathLike path of a file holding it, or a binary file object, whose read() is called once.
codes, labels, dates, units, notes: as for read().

The dataset is held as the PX file that says the same (Table.metadata shows its statements):
category keys are the codes, their labels the values; a null value is the mark of its status,
else "."; a text in place of a number is a mark. Raises ValueError naming what is wrong with
the JSON or the dataset, OSError for the path, TypeError for a flag that is not a bool.)";

// Where this text gives a default for stub and heading, the binding passes None; the choice
// between the table's own layout and the fallback is made while writing.
const char* const write_doc = R"(Write a table in long form as a PX (PC-Axis) file.

data: anything with __arrow_c_stream__ (a pxtable.Table, a pyarrow Table, a polars DataFrame):
    one text or categorical column per dimension (`<name>_code` beside `<name>_label` give it
    codes), a numeric `value` column (floats, integers, decimals), optionally a `symbol` column
    of data marks. The date, unit and note columns that read() adds are left out.
target: a str or os.PathLike path, replaced only once the file is written, or a binary file
    object with write().
stub, heading: dimension names (default: the table's own, else all but the last in STUB).
metadata: {KEYWORD: str or list[str]}, written as given; a Table's own comes first. A Table
    of several languages is written with all of them, its own first.
encoding: "utf-8" or a legacy code page; CODEPAGE says which.
keys: the STUB dimensions, to write keyed rows and leave rows of zeros out.

Raises ValueError for data PX cannot hold, OSError for the path; nothing is left behind.)";

const char* const to_jsonstat_doc = R"(The table as one JSON-stat 2.0 dataset, in the language it was read in.

target: None to return the JSON as a str; a str or os.PathLike path, replaced only once the
    dataset is written; or a binary file object, whose write() takes UTF-8 in large chunks.

Raises what reading the table raises (ValueError for data that does not fill the cube with
strict=True), OSError for the path.)";

// select=None and select=[] mean the same, since check_source takes an empty list of selected
// rules as no restriction.
const char* const check_doc = R"(Check a PX file against the format's rules.

source: a str or os.PathLike path, or a binary file object whose read() is called once.

Returns every finding, in line order, as Finding objects (file, line, severity "error" or
"warning", rule, message), the same that `cubeflat --check` prints; file is the path, None for
a file object. select: the rules whose findings to return (None: all); ignore: rules whose
findings to leave out. Raises ValueError for a rule no finding has, OSError (FileNotFoundError,
...) for the path.)";

// Imports an optional package when a method needs it, so that pxtable itself loads without
// pyarrow, pandas or polars. A failed import becomes an ImportError with the remedy:
// import_for("pandas", "to_pandas") says "Table.to_pandas() needs pandas: pip install pandas".
py::object import_for(const char* module, const char* method) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& e) {
        // matches() also accepts subclasses, so the usual ModuleNotFoundError is reworded; any
        // other exception raised while the package initialises goes on unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        std::string message = std::string("Table.") + method + "() needs " + module + ": pip install " + module;
        // The exception is built by calling the Python class, because that is how `name` gets set
        // on it for callers that look at which module failed. PyExc_ImportError is a borrowed
        // pointer, hence reinterpret_borrow.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, py::arg("name") = module);
        // error_already_set takes over the error pending in the interpreter, so the error must be
        // set before it is constructed.
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

// The body runs once at import and fills main_thread and px_error, which are variables of the
// process and not of an interpreter; the module therefore declares that it does not support
// subinterpreters.
PYBIND11_MODULE(pxtable, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "PX (PC-Axis) files read as Arrow tables for pyarrow, pandas, polars and DuckDB.";
    // Asks threading for the main thread instead of taking the current one, so the value is right
    // even when a worker thread is the first to import the module.
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.attr("__version__") = CUBEFLAT_VERSION;
    // Derived from ValueError, so callers that catch ValueError also catch PXError. The call
    // returns a new reference, which px_error keeps for the C++ code that raises it.
    px_error = PyErr_NewExceptionWithDoc(
        "pxtable.PXError",
        "What read() raises for a file it cannot take as asked: its content or an option (a language "
        "or encoding) it cannot satisfy. The message begins with the path; `filename` is the path, "
        "None for a file object.",
        PyExc_ValueError, nullptr);
    // A null result means Python has already set the error, which is passed on as the failure of
    // the import.
    if (!px_error) throw py::error_already_set();
    // Borrowing adds a reference for the module attribute, so px_error stays valid even if Python
    // code deletes or replaces pxtable.PXError.
    m.attr("PXError") = py::reinterpret_borrow<py::object>(px_error);

    // There is no py::init, so Python code cannot construct a _Stream; it only receives one from
    // C++. requested_schema is there because the PyCapsule interface lets a consumer pass it. The
    // classes are registered before the functions below, so that pybind11 can show their Python
    // names in signatures.
    py::class_<owned_stream>(m, "_Stream").def("__arrow_c_stream__", &owned_stream::arrow_c_stream,
                                                py::arg("requested_schema") = py::none());

    // Read-only and without a constructor. What the header says beyond name, codes, labels and
    // time sits in `facts`, and the lambdas turn it into Python objects at each access, so a dict
    // changed by the caller does not change the dimension.
    py::class_<dimension_info>(m, "Dimension", "One dimension of the cube: its name and, by position, its codes and labels.")
        .def_readonly("name", &dimension_info::name)
        .def_readonly("codes", &dimension_info::codes)
        .def_readonly("labels", &dimension_info::labels)
        .def_readonly("time", &dimension_info::time,
                      "The frequency of a time dimension (A, H, Q, M or W), or None.")
        .def_property_readonly("variable_type",
                               [](const dimension_info& d) { return d.text_or_none(d.facts.variable_type); },
                               "VARIABLE-TYPE as written (T, Time, V, Classificatory, ...), or None.")
        .def_property_readonly("map", [](const dimension_info& d) { return d.text_or_none(d.facts.map); },
                               "MAP: the name of the map for the values, or None.")
        .def_property_readonly("note", [](const dimension_info& d) { return d.text_or_none(d.facts.note); },
                               "NOTEX and NOTE texts on the dimension, joined by line feeds, or None.")
        .def_property_readonly("value_notes", [](const dimension_info& d) { return d.dict_of(d.facts.value_notes); },
                               "VALUENOTEX and VALUENOTE texts by value label.")
        .def_property_readonly("elimination", &dimension_info::elimination,
                               "The label of the value that totals the dimension, True for YES, or None.")
        .def_property_readonly("content", [](const dimension_info& d) { return d.facts.content; },
                               "Whether CONTVARIABLE names this dimension.")
        .def_property_readonly("contents", &dimension_info::contents,
                               "Of the content dimension, per value, its own keywords (UNITS, DECIMALS, "
                               "PRECISION, LAST-UPDATED, ...) and their texts; None for other dimensions.")
        .def_property_readonly("dates", &dimension_info::dates,
                               "Of a time dimension, the first day of each value's period (None when "
                               "unreadable); None for other dimensions.")
        .def("__repr__", [](const dimension_info& d) {
            // The name goes through Python's repr so that quotes and control characters are
            // escaped; the count is that of the labels. A dimension Year with 3 labels and
            // frequency A gives Dimension(name='Year', 3 values, time=A).
            return "Dimension(name=" + py::repr(py::str(d.name)).cast<std::string>() + ", " +
                   std::to_string(d.labels.size()) + " values" + (d.time ? ", time=" + *d.time : "") +
                   (d.facts.content ? ", content" : "") + ")";
        });

    // Since __len__ is defined and __bool__ is not, Python takes a table of no cells as false;
    // code that means "is there a table" must compare with None. len() also raises OverflowError
    // for a count above sys.maxsize.
    py::class_<table>(m, "Table", "A PX cube as an Arrow table, read when a consumer pulls its batches.")
        .def("__len__", &table::cells, "The number of cells of the cube.")
        .def("__repr__", &table::repr)
        .def_property_readonly("dimensions", &table::dimensions, "Each dimension's name, codes and labels.")
        .def_property_readonly("languages", &table::languages, "The languages of the file.")
        .def_property_readonly("symbols", &table::symbols,
                               "Each mark the data can hold and what it means, in the chosen language.")
        .def_property_readonly("metadata", &table::metadata,
                               "The header's statements in the chosen language: str or list[str] values.")
        .def("__arrow_c_stream__", &table::arrow_c_stream, py::arg("requested_schema") = py::none(),
             "A new pass over the file as an Arrow C stream (PyCapsule); requested_schema is ignored.")
        .def(
            "to_arrow",
            [](table& t) {
                // Importing comes before consume(), so a missing pyarrow is reported before a pass
                // over the data begins. The function pyarrow.table accepts objects that offer
                // __arrow_c_stream__.
                py::object pa = import_for("pyarrow", "to_arrow");
                return t.consume(pa.attr("table"));
            },
            "The table as a pyarrow.Table.")
        .def(
            "to_pandas",
            [](table& t, py::kwargs kwargs) {
                // The module returned is not used: this call only makes a missing pandas fail
                // here, with the install hint, and not inside pyarrow after the whole table has
                // been read.
                import_for("pandas", "to_pandas");
                py::object pa = import_for("pyarrow", "to_pandas");
                // Dates as datetime64, which resample and the .dt accessor need.
                if (!kwargs.contains("date_as_object")) kwargs["date_as_object"] = false;
                // The keyword arguments go to the conversion and not to pyarrow.table. The default
                // above is set only when the caller gave none, so to_pandas(date_as_object=True)
                // still yields date objects.
                return t.consume(pa.attr("table")).attr("to_pandas")(**kwargs);
            },
            "The table as a pandas.DataFrame (through pyarrow); dimensions and symbol are categoricals,\n"
            "dates datetime64. Keyword arguments go to pyarrow.Table.to_pandas().")
        .def(
            "to_polars",
            [](table& t, py::kwargs kwargs) {
                // Only polars is asked for, as its DataFrame constructor takes the Arrow stream
                // without a pyarrow table in between.
                py::object pl = import_for("polars", "to_polars");
                // Unlike in to_pandas, the keyword arguments go along with the constructor,
                // because reading the stream and building the frame are one call.
                return t.consume(pl.attr("DataFrame"), kwargs);
            },
            "The table as a polars.DataFrame; dimensions and symbol are categoricals. Keyword\n"
            "arguments go to polars.DataFrame().")
        .def("to_jsonstat", &table_to_jsonstat, to_jsonstat_doc, py::arg("target") = py::none());

    // Everything after kw_only() must be named by the caller, so options can be added or reordered
    // without breaking calls. None marks an option as not given, which an empty list is not.
    m.def("write", &write_table, write_doc, py::arg("data"), py::arg("target"), py::kw_only(),
          py::arg("stub") = py::none(), py::arg("heading") = py::none(), py::arg("metadata") = py::none(),
          py::arg("encoding") = "utf-8", py::arg("keys") = py::none());
    // pybind11 sets __hash__ to None for a class that defines __eq__ alone, so findings can be
    // compared but not put in a set or used as dict keys.
    py::class_<python_finding>(m, "Finding", "One fault of a PX file: where, how grave, which rule, what.")
        .def_readonly("file", &python_finding::file)
        .def_readonly("line", &python_finding::line)
        .def_readonly("severity", &python_finding::severity)
        .def_readonly("rule", &python_finding::rule)
        .def_readonly("message", &python_finding::message)
        .def("__repr__", [](const python_finding& f) {
            return "Finding(file=" + py::repr(f.file).cast<std::string>() + ", line=" + std::to_string(f.line) +
                   ", severity=" + f.severity + ", rule=" + f.rule +
                   ", message=" + py::repr(py::str(f.message)).cast<std::string>() + ")";
        })
        .def("__eq__", [](const python_finding& a, const py::object& other) -> py::object {
            // NotImplemented lets Python try the other operand and then fall back on identity, so
            // comparing a finding with a str gives False, not an error.
            if (!py::isinstance<python_finding>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // A reference suffices, as `other` keeps the object alive during the call.
            const auto& b = other.cast<const python_finding&>();
            // file is compared by Python's ==, the other fields as C++ values; equal faults found
            // in two different paths are therefore unequal.
            return py::bool_(a.file.equal(b.file) && a.line == b.line && a.severity == b.severity && a.rule == b.rule &&
                             a.message == b.message);
        });

    // The order of the py::arg entries must follow the parameters of check_source, since pybind11
    // matches them by position; the same holds for the bindings below.
    m.def("check", &check_source, check_doc, py::arg("source"), py::kw_only(), py::arg("select") = py::none(),
          py::arg("ignore") = py::none());

    // Repeats the defaults of read() for the options both have, so the same call yields the same
    // kinds of columns from either format.
    m.def("read_jsonstat", &read_jsonstat, read_jsonstat_doc, py::arg("source"), py::kw_only(), py::arg("codes") = false,
          py::arg("labels") = true, py::arg("dates") = false, py::arg("units") = false, py::arg("notes") = false);
    // None for language, encoding, time and threads means that the file's header or the number of
    // cores decides. The defaults are converted to Python objects once, when the module is
    // imported.
    m.def("read", &read_table, read_doc, py::arg("source"), py::kw_only(), py::arg("language") = py::none(),
          py::arg("codes") = false, py::arg("labels") = true, py::arg("encoding") = py::none(),
          py::arg("strict") = true, py::arg("dates") = false, py::arg("units") = false, py::arg("notes") = false,
          py::arg("names") = "name", py::arg("time") = py::none(), py::arg("allow_sparse") = false,
          py::arg("threads") = py::none());
}
