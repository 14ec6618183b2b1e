// The Python module pxtable: PX files read into Arrow record batches, handed to pyarrow,
// pandas, polars or DuckDB through the Arrow PyCapsule interface.

#include "arrow_stream.hpp"
#include "check.hpp"
#include "utils.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;
using namespace cubeflat_core;

namespace {

// ---- Sources ----

// Reads a file descriptor it owns; a failed read throws std::system_error with its errno.
// `check` runs before every read.
class fd_source : public byte_source {
public:
    fd_source(int fd, interrupt_check check) : fd_(fd), check_(check) {}
    ~fd_source() override { ::close(fd_); }
    size_t read(char* buf, size_t n) override {
        for (;;) {
            check_();
            ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category());
        }
    }

private:
    int fd_;
    interrupt_check check_;
};

// Where a table's bytes come from: a regular file, opened again for every pass, or bytes
// read once.
struct source_spec {
    std::string path;  // file-system encoding
    std::shared_ptr<const std::string> data;
};

// Opens `path` for reading; throws std::system_error with the errno of the failure, EISDIR
// for a directory. `regular` tells whether it is a regular file.
int open_file(const std::string& path, bool& regular) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    struct stat st;
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error) {
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    regular = S_ISREG(st.st_mode);
    return fd;
}

// ---- The interpreter lock and signals ----

class gil_released {
public:
    gil_released() : state_(PyEval_SaveThread()) {}
    ~gil_released() { PyEval_RestoreThread(state_); }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

private:
    PyThreadState* state_;
};

unsigned long main_thread = 0;

// The exception a signal handler raised during the last interrupted read; only the main
// thread runs signal handlers, so only it touches this, with the lock held.
PyObject* signal_exception = nullptr;

// Runs pending signal handlers when called on the main thread, and throws `interrupted` when
// one raised. Table's own methods raise that exception again once the read has stopped;
// other consumers raise their error for the stream's EINTR instead, since an exception
// raised again after theirs would surface in the midst of their error handling. Other
// threads never run handlers, so they return at once, without the lock. The lock is taken
// at most every 20 ms, so that a busy Python thread holding it slows a read little.
void poll_signals() {
    if (PyThread_get_thread_ident() != main_thread) return;
    static std::chrono::steady_clock::time_point last;  // the main thread's alone
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(20)) return;
    last = now;
    PyGILState_STATE gil = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() != 0;
    if (raised) Py_XSETREF(signal_exception, PyErr_GetRaisedException());
    PyGILState_Release(gil);
    if (raised) throw interrupted();
}

std::unique_ptr<byte_source> open_source(const source_spec& spec) {
    if (spec.data) return std::make_unique<memory_source>(spec.data, poll_signals);
    bool regular;
    return std::make_unique<fd_source>(open_file(spec.path, regular), poll_signals);
}

// ---- Failures ----

// The failure of a read, kept so that Table's own methods raise it in Python's terms
// whatever the consumer made of the stream's error code.
struct failure_slot {
    std::exception_ptr error;
};

// Raises the Python exception for a failure of the core: OSError subclasses with errno and
// filename for file errors, ValueError for bad content or options, MemoryError, or the
// exception a signal handler raised.
[[noreturn]] void raise_failure(std::exception_ptr error, const py::object& filename) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // Python picks the subclass (FileNotFoundError, ...) and the message from errno.
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.is_none() ? nullptr : filename.ptr());
        throw py::error_already_set();
    } catch (const interrupted&) {
        if (signal_exception) {
            PyErr_SetRaisedException(signal_exception);
            signal_exception = nullptr;
            throw py::error_already_set();
        }
        throw py::value_error("interrupted by a signal");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw py::value_error(e.what());
    }
}

// ---- Streams ----

// Builds batches with the interpreter lock released, so that other threads run meanwhile.
class python_batches : public batch_producer {
public:
    python_batches(std::unique_ptr<px_batches> inner, std::shared_ptr<failure_slot> failures)
        : inner_(std::move(inner)), failures_(std::move(failures)) {}

    void schema(ArrowSchema* out) override { inner_->schema(out); }

    bool next(ArrowArray* out) override {
        // Consumers call this with the lock held or released, from any thread.
        std::optional<gil_released> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        try {
            return inner_->next(out);
        } catch (...) {
            if (failures_) failures_->error = std::current_exception();
            throw;
        }
    }

private:
    std::unique_ptr<px_batches> inner_;
    std::shared_ptr<failure_slot> failures_;
};

const char* const stream_capsule_name = "arrow_array_stream";

void delete_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, stream_capsule_name));
    if (stream->release) stream->release(stream);
    delete stream;
}

py::capsule stream_capsule(std::unique_ptr<ArrowArrayStream> stream) {
    PyObject* capsule = PyCapsule_New(stream.get(), stream_capsule_name, delete_stream_capsule);
    if (!capsule) throw py::error_already_set();
    stream.release();
    return py::reinterpret_steal<py::capsule>(capsule);
}

// A stream made for one of Table's own methods, handed to the consumer once.
struct owned_stream {
    std::unique_ptr<ArrowArrayStream> stream;

    py::capsule arrow_c_stream(const py::object&) {
        if (!stream) throw py::value_error("the stream was already taken");
        return stream_capsule(std::move(stream));
    }
};

// ---- Metadata ----

// Keywords whose value is a list even when it holds one item.
bool list_keyword(std::string_view keyword) {
    for (std::string_view k : {"STUB", "HEADING", "VALUES", "CODES", "LANGUAGES"})
        if (keyword == k) return true;
    return false;
}

// A statement's value as text: a list of its items when it is a list, else one string whose
// quoted pieces are joined.
py::object metadata_value(const header_statement& st, const text_decoder& decoder) {
    std::vector<std::string_view> items = split_quoted_list_sv(st.value);
    if (items.size() >= 2 || list_keyword(st.keyword)) {
        py::list list;
        for (std::string_view item : items) list.append(py::str(decoder.decode(item)));
        return list;
    }
    return py::str(decoder.decode(unquote_text(st.value)));
}

// The header's statements in the chosen language as a dict: KEYWORD -> value, and for
// statements with subkeys KEYWORD("subkey",...) -> value, the subkeys decoded. A keyword that
// the language lacks comes from the default language; the first statement wins.
py::dict metadata_of(const dimension_model& model, const cube& c) {
    const text_decoder& decoder = *c.decoder;
    bool other = c.language != model.default_language();
    std::unordered_map<std::string_view, bool> in_language;
    if (other)
        for (const header_statement& st : model.statements)
            if (st.language == c.language) in_language[st.keyword] = true;
    py::dict metadata;
    for (const header_statement& st : model.statements) {
        bool wanted = other && in_language.count(st.keyword) ? st.language == c.language
                                                             : st.language.empty() || st.language == c.language;
        if (!wanted) continue;
        std::string key = st.keyword;
        if (!st.subkeys.empty()) {
            for (size_t i = 0; i < st.subkeys.size(); ++i) {
                key += i ? "\",\"" : "(\"";
                decoder.append(st.subkeys[i], key);
            }
            key += "\")";
        }
        py::str name(key);
        if (!metadata.contains(name)) metadata[name] = metadata_value(st, decoder);
    }
    return metadata;
}

// ---- Table ----

struct dimension_info {
    std::string name;
    std::vector<std::string> codes;
    std::vector<std::string> labels;
};

class table {
public:
    table(source_spec spec, py::object filename, px_batches::options opts)
        : spec_(std::move(spec)), filename_(std::move(filename)), opts_(opts) {
        std::unique_ptr<px_batches> first = open_pass();
        const cube& c = first->shape();
        cells_ = cube_cells(c);
        metadata_ = metadata_of(first->model(), c);
        languages_ = first->model().language_list();
        for (const cube_dimension& d : c.dims) {
            dimension_info info{d.name, {}, {}};
            for (size_t p = 0; p < d.positions(); ++p) {
                info.codes.emplace_back(d.code(p));
                info.labels.emplace_back(d.label(p));
            }
            dimensions_.push_back(std::move(info));
        }
    }

    size_t cells() const { return cells_; }
    const std::vector<dimension_info>& dimensions() const { return dimensions_; }
    const std::vector<std::string>& languages() const { return languages_; }
    // A copy, so that callers cannot change the table's own.
    py::dict metadata() const { return py::module_::import("copy").attr("deepcopy")(metadata_); }

    py::capsule arrow_c_stream(const py::object&) { return stream_capsule(new_stream(nullptr)); }

    // Calls `consume` on a stream object and raises the read's own failure, if any, in place
    // of what the consumer raised.
    py::object consume(const py::object& consume) {
        auto failures = std::make_shared<failure_slot>();
        owned_stream holder{new_stream(failures)};
        Py_CLEAR(signal_exception);
        try {
            return consume(py::cast(std::move(holder)));
        } catch (py::error_already_set&) {
            if (failures->error) raise_failure(failures->error, filename_);
            throw;
        }
    }

private:
    // Opens the source and reads its header, the lock released.
    std::unique_ptr<px_batches> open_pass() {
        try {
            gil_released unlocked;
            return std::make_unique<px_batches>(open_source(spec_), opts_, poll_signals);
        } catch (...) {
            raise_failure(std::current_exception(), filename_);
        }
    }

    std::unique_ptr<ArrowArrayStream> new_stream(std::shared_ptr<failure_slot> failures) {
        auto stream = std::make_unique<ArrowArrayStream>();
        export_stream(std::make_unique<python_batches>(open_pass(), std::move(failures)), stream.get());
        return stream;
    }

    source_spec spec_;
    py::object filename_;
    px_batches::options opts_;
    size_t cells_ = 0;
    std::vector<dimension_info> dimensions_;
    std::vector<std::string> languages_;
    py::dict metadata_;
};

// ---- read() ----

// The bytes of what read() returned, copied so that no Python object is touched later.
std::shared_ptr<const std::string> bytes_of(const py::object& result) {
    if (PyUnicode_Check(result.ptr()))
        throw py::type_error("read() returned str, not bytes: open the file in binary mode");
    Py_buffer view;
    if (PyObject_GetBuffer(result.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::shared_ptr<const std::string> data;
    try {
        data = std::make_shared<const std::string>(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return data;
}

// A path is re-read for every stream; what cannot be read twice (a pipe) is read whole now.
// `filename` is what os.fspath() gave: str or bytes.
source_spec path_source(const py::object& filename) {
    py::object encoded = filename;
    if (PyUnicode_Check(filename.ptr())) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(filename.ptr()));
        if (!encoded) throw py::error_already_set();
    }
    std::string path = encoded.cast<std::string>();
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    source_spec spec{path, nullptr};
    bool regular;
    int fd;
    try {
        fd = open_file(path, regular);
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    if (regular) {
        ::close(fd);
        return spec;
    }
    std::string data;
    try {
        gil_released unlocked;
        fd_source source(fd, poll_signals);
        char buf[1 << 16];
        while (size_t n = source.read(buf, sizeof buf)) data.append(buf, n);
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    spec.data = std::make_shared<const std::string>(std::move(data));
    return spec;
}

const char* const read_doc = R"(Read a PX (PC-Axis) file as a table.

source: a str or os.PathLike path, read again by every consumer of the table, or a binary
    file object, whose read() is called once, now.
language: one of the file's languages (default: its default language).
codes, labels: which columns each dimension gets (codes=True: both, `<name>_code` and
    `<name>_label`; codes=True, labels=False: the codes only).
encoding: the file's encoding, instead of what its header suggests. Text is always UTF-8.
strict: refuse data that does not fill the cube exactly (the error comes when the table is
    consumed); strict=False takes what the data holds.

Reads the header now: raises OSError (FileNotFoundError, ...) for the path, ValueError for a
file without DATA=, an unknown language or encoding.)";

table read_table(const py::object& source, const py::object& language, bool codes, bool labels,
                 const py::object& encoding, bool strict) {
    px_batches::options opts;
    if (!language.is_none()) opts.reading.language = language.cast<std::string>();
    if (!encoding.is_none()) opts.reading.encoding = encoding.cast<std::string>();
    opts.include_codes = codes;
    opts.include_labels = labels;
    opts.strict = strict;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        py::object filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        return table(path_source(filename), filename, opts);
    }
    if (!py::hasattr(source, "read"))
        throw py::type_error(std::string("source must be a path or a binary file object, not ") +
                             Py_TYPE(source.ptr())->tp_name);  // bytes too: io.BytesIO(data) reads them
    return table(source_spec{{}, bytes_of(source.attr("read")())}, py::none(), opts);
}

// ---- check() ----

struct python_finding {
    py::object file;
    uint64_t line;
    std::string severity;
    std::string rule;
    std::string message;
};

const char* const check_doc = R"(Check a PX file against the format's rules.

source: a str or os.PathLike path, or a binary file object whose read() is called once.

Returns every finding, in line order, as Finding objects (file, line, severity "error" or
"warning", rule, message), the same that `cubeflat --check` prints; file is the path, None for
a file object. Raises OSError (FileNotFoundError, ...) for the path.)";

std::vector<python_finding> check_source(const py::object& source) {
    py::object filename = py::none();
    source_spec spec;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        spec = path_source(filename);
    } else if (py::hasattr(source, "read")) {
        spec = source_spec{{}, bytes_of(source.attr("read")())};
    } else {
        throw py::type_error(std::string("source must be a path or a binary file object, not ") +
                             Py_TYPE(source.ptr())->tp_name);
    }
    std::vector<finding> found;
    try {
        gil_released unlocked;
        std::unique_ptr<byte_source> input = open_source(spec);
        check_px(*input, [&](const finding& f) { found.push_back(f); });
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    std::vector<python_finding> out;
    for (finding& f : found)
        out.push_back({filename, f.line, severity_name(f.level), std::move(f.rule), std::move(f.message)});
    return out;
}

py::object import_for(const char* module, const char* method) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string message = std::string("Table.") + method + "() needs " + module + ": pip install " + module;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, py::arg("name") = module);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(pxtable, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "PX (PC-Axis) files read as Arrow tables for pyarrow, pandas, polars and DuckDB.";
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<owned_stream>(m, "_Stream").def("__arrow_c_stream__", &owned_stream::arrow_c_stream,
                                                py::arg("requested_schema") = py::none());

    py::class_<dimension_info>(m, "Dimension", "One dimension of the cube: its name and, by position, its codes and labels.")
        .def_readonly("name", &dimension_info::name)
        .def_readonly("codes", &dimension_info::codes)
        .def_readonly("labels", &dimension_info::labels)
        .def("__repr__", [](const dimension_info& d) {
            return "Dimension(name=" + py::repr(py::str(d.name)).cast<std::string>() + ", " +
                   std::to_string(d.labels.size()) + " values)";
        });

    py::class_<table>(m, "Table", "A PX cube as an Arrow table, read when a consumer pulls its batches.")
        .def("__len__", &table::cells, "The number of cells of the cube.")
        .def_property_readonly("dimensions", &table::dimensions, "Each dimension's name, codes and labels.")
        .def_property_readonly("languages", &table::languages, "The languages of the file.")
        .def_property_readonly("metadata", &table::metadata,
                               "The header's statements in the chosen language: str or list[str] values.")
        .def("__arrow_c_stream__", &table::arrow_c_stream, py::arg("requested_schema") = py::none(),
             "A new pass over the file as an Arrow C stream (PyCapsule); requested_schema is ignored.")
        .def(
            "to_arrow",
            [](table& t) {
                py::object pa = import_for("pyarrow", "to_arrow");
                return t.consume(pa.attr("table"));
            },
            "The table as a pyarrow.Table.")
        .def(
            "to_pandas",
            [](table& t) {
                import_for("pandas", "to_pandas");
                py::object pa = import_for("pyarrow", "to_pandas");
                return t.consume(pa.attr("table")).attr("to_pandas")();
            },
            "The table as a pandas.DataFrame (through pyarrow); dimensions and symbol are categoricals.")
        .def(
            "to_polars",
            [](table& t) {
                py::object pl = import_for("polars", "to_polars");
                return t.consume(pl.attr("DataFrame"));
            },
            "The table as a polars.DataFrame; dimensions and symbol are categoricals.");

    py::class_<python_finding>(m, "Finding", "One fault of a PX file: where, how grave, which rule, what.")
        .def_readonly("file", &python_finding::file)
        .def_readonly("line", &python_finding::line)
        .def_readonly("severity", &python_finding::severity)
        .def_readonly("rule", &python_finding::rule)
        .def_readonly("message", &python_finding::message)
        .def("__repr__", [](const python_finding& f) {
            return "Finding(line=" + std::to_string(f.line) + ", severity=" + f.severity + ", rule=" + f.rule +
                   ", message=" + py::repr(py::str(f.message)).cast<std::string>() + ")";
        });

    m.def("check", &check_source, check_doc, py::arg("source"));

    m.def("read", &read_table, read_doc, py::arg("source"), py::kw_only(), py::arg("language") = py::none(),
          py::arg("codes") = false, py::arg("labels") = true, py::arg("encoding") = py::none(),
          py::arg("strict") = true);
}
