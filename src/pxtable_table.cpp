// The pxtable module's Table streams and metadata, read() and read_jsonstat() (see
// pxtable_table.hpp).

#include "pxtable_table.hpp"

#include "jsonstat_reader.hpp"
#include "py_io.hpp"
#include "thread_pool.hpp"

#include <climits>

namespace cubeflat_pxtable {

// ---- Streams ----

namespace {

// Turns Python arguments into a table and hands out streams as Arrow capsules. read_table checks
// its options before it touches the source, then gets a source_spec for later passes and a first
// source for the header, from path_source for a path or bytes_of for a file object. read_jsonstat
// converts its dataset to PX text and goes on from memory in the same way. stream_capsule moves a
// stream into a capsule, whose destructor here releases it if no consumer took it.
void delete_stream_capsule(PyObject* capsule) {
    stream_deleter()(static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, stream_capsule_name)));
}

}  // namespace

py::capsule stream_capsule(stream_ptr stream) {
    PyObject* capsule = PyCapsule_New(stream.get(), stream_capsule_name, delete_stream_capsule);
    if (!capsule) throw py::error_already_set();
    // Given up only once the capsule exists: before that, a failure leaves the stream to
    // stream_ptr, and after it two owners would free it.
    stream.release();
    return py::reinterpret_steal<py::capsule>(capsule);
}

// ---- Metadata ----

py::dict metadata_of(const dimension_model& model, const cube& c) {
    py::dict metadata;
    for (const px_statement& st : statements_in(model, c)) {
        py::str name(st.key);
        if (metadata.contains(name)) continue;
        if (st.list) {
            py::list items;
            for (const std::string& item : st.items) items.append(py::str(item));
            metadata[name] = items;
        } else {
            // A statement without items gives an empty str, as items[0] would not exist.
            metadata[name] = py::str(st.items.empty() ? std::string() : st.items[0]);
        }
    }
    return metadata;
}

// ---- read() ----

std::shared_ptr<const std::string> bytes_of(const py::object& result) {
    if (PyUnicode_Check(result.ptr()))
        throw py::type_error("read() returned str, not bytes: open the file in binary mode");
    Py_buffer view;
    // Accepts whatever exposes one contiguous buffer, such as bytes or bytearray. The view has to
    // be released on both ways out, since the copy may throw bad_alloc.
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

std::pair<source_spec, std::unique_ptr<byte_source>> path_source(const py::object& filename) {
    std::string path = cubeflat_python::file_system_path(filename);
    source_spec spec{path, {}, nullptr};
    try {
        // Declared inside the try block so that its destructor takes the lock back before the
        // handler calls raise_failure, which uses the Python API, and before either return.
        gil_released unlocked;
        struct stat st;
        auto source = std::make_unique<fd_source>(open_file(path, st), poll_signals);
        // A regular file keeps its identity and no data, which tells open_data to open it again
        // and compare. Anything else is drained to its end here, because a second open would not
        // give the same bytes.
        if (S_ISREG(st.st_mode)) {
            spec.identity = file_identity::of(st);
            return {std::move(spec), std::move(source)};
        }
        std::string data;
        char buf[1 << 16];
        while (size_t n = source->read(buf, sizeof buf)) data.append(buf, n);
        spec.data = std::make_shared<const std::string>(std::move(data));
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    // Shares the bytes held by the spec, so later passes start again from the same string without
    // another copy.
    auto source = std::make_unique<memory_source>(spec.data, poll_signals);
    return {std::move(spec), std::move(source)};
}

namespace {

// The UTF-8 text of a str argument, empty for None; throws TypeError for anything else, and
// the interpreter's UnicodeEncodeError for a str that UTF-8 cannot hold (a lone surrogate).
std::string optional_text(const py::object& value, const char* argument) {
    if (value.is_none()) return {};
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(argument) + " must be str or None, not " + Py_TYPE(value.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) throw py::error_already_set();
    // Built with the size, so that a NUL inside the text does not cut it short; the buffer itself
    // belongs to the str object.
    return std::string(text, static_cast<size_t>(size));
}

// A flag argument: True or False, or numpy's bool, as pybind11 takes them without
// converting; throws TypeError for anything else, which would otherwise pass as its truth
// (None as False).
bool flag(const py::object& value, const char* argument) {
    py::detail::make_caster<bool> caster;
    if (!caster.load(value, false))
        throw py::type_error(std::string(argument) + " must be bool, not " + Py_TYPE(value.ptr())->tp_name);
    return static_cast<bool>(caster);
}

// The threads a read may use: every core the process may run on for None; throws TypeError
// for anything but an int or None, ValueError for one below 1.
unsigned thread_count(const py::object& threads) {
    if (threads.is_none()) return available_cores();
    // Python's bool is a subclass of int, so without the second test True would pass as 1 thread.
    if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr()))
        throw py::type_error(std::string("threads must be int or None, not ") + Py_TYPE(threads.ptr())->tp_name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    // On overflow n is -1 whatever the sign, so the overflow flag has to decide: -2**80 is refused
    // here, while 2**80 goes on to the clamp.
    if (overflow < 0 || (!overflow && n < 1)) throw py::value_error("threads must be at least 1");
    // Values too large for unsigned are clamped rather than wrapped: with a 32-bit unsigned, 2**32
    // + 1 gives UINT_MAX, not 1.
    return overflow || n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

}  // namespace

[[noreturn]] void refuse_source(const py::object& source) {
    std::string message = std::string("source must be a path or a binary file object, not ") + Py_TYPE(source.ptr())->tp_name;
    // Bytes-like objects have no read(), so they end up here and get the hint about io.BytesIO.
    if (PyObject_CheckBuffer(source.ptr())) message += ": read bytes in memory through io.BytesIO(data)";
    throw py::type_error(message);
}

table read_table(const py::object& source, const py::object& language, const py::object& codes,
                 const py::object& labels, const py::object& encoding, const py::object& strict,
                 const py::object& dates, const py::object& units, const py::object& notes, const std::string& names,
                 const py::object& time, const py::object& allow_sparse, const py::object& threads) {
    px_batches::options opts;
    // The option is the inverse of the argument: allow_sparse=True means nothing is refused for
    // being sparse.
    opts.refuse_sparse = !flag(allow_sparse, "allow_sparse");
    opts.threads = thread_count(threads);
    opts.extra.dates = flag(dates, "dates");
    opts.extra.units = flag(units, "units");
    opts.extra.notes = flag(notes, "notes");
    if (names != "name" && names != "code") throw py::value_error("names must be \"name\" or \"code\", not " + py::repr(py::str(names)).cast<std::string>());
    opts.extra.code_names = names == "code";
    opts.extra.time = optional_text(time, "time");
    opts.reading.language = optional_text(language, "language");
    opts.reading.encoding = optional_text(encoding, "encoding");
    opts.include_codes = flag(codes, "codes");
    opts.include_labels = flag(labels, "labels");
    opts.strict = flag(strict, "strict");
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        // Gives str or bytes, also for an object with __fspath__, as a new reference, hence the
        // steal.
        py::object filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        auto [spec, first] = path_source(filename);
        return table(std::move(spec), std::move(first), filename, opts);
    }
    if (!py::hasattr(source, "read")) refuse_source(source);
    // A file object is read once, to its end, and never touched again. The spec then carries only
    // data, and the None filename keeps a path out of messages.
    std::shared_ptr<const std::string> data = bytes_of(source.attr("read")());
    return table(source_spec{{}, {}, data}, std::make_unique<memory_source>(data, poll_signals), py::none(), opts);
}

// ---- read_jsonstat() ----

table read_jsonstat(const py::object& source, const py::object& codes, const py::object& labels,
                    const py::object& dates, const py::object& units, const py::object& notes) {
    px_batches::options opts;
    opts.include_codes = flag(codes, "codes");
    opts.include_labels = flag(labels, "labels");
    opts.extra.dates = flag(dates, "dates");
    opts.extra.units = flag(units, "units");
    opts.extra.notes = flag(notes, "notes");
    py::object text = source;
    // bytes and bytearray count as JSON content here, never as a path; only a str needs the look
    // at its first character below.
    bool json_text = py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source);
    if (py::isinstance<py::str>(source)) {
        std::string s = source.cast<std::string>();
        size_t first = s.find_first_not_of(" \t\r\n");
        // A str is JSON text when its first character after blanks is a brace: ' {"size": [2]}' is
        // parsed, while 'data.json' is opened. An empty or blank str counts as a path.
        json_text = first != std::string::npos && s[first] == '{';
    }
    if (!json_text && (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__"))) {
        py::object filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        text = py::module_::import("io").attr("open")(filename, "rb").attr("__enter__")();
        py::object data = text.attr("read")();
        text.attr("close")();
        text = data;
    } else if (!json_text) {
        if (!py::hasattr(source, "read"))
            throw py::type_error(std::string("source must be JSON text, bytes, a path or a binary file object, not ") +
                                 Py_TYPE(source.ptr())->tp_name);
        text = source.attr("read")();
    }
    py::object dataset;
    try {
        dataset = py::module_::import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Malformed JSON and undecodable bytes both raise subclasses of ValueError and are
        // reworded below; other errors, such as a RecursionError, pass unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error("JSON-stat: malformed JSON: " + py::str(e.value()).cast<std::string>());
    }
    // From here on the dataset is PX text in memory, so the header and every later pass go through
    // the same reader as a PX file.
    auto data = std::make_shared<const std::string>(px_from_jsonstat(dataset));
    // A dimension of no categories is a PX dimension of one empty value, and no data.
    py::object sizes = dataset.attr("get")("size");
    // With sizes [2, 0, 3] the PX cube has 2 x 1 x 3 = 6 cells but no data for them, so the strict
    // demand for a full cube would reject a valid empty dataset.
    for (py::handle size : sizes)
        if (size.cast<long long>() == 0) opts.strict = false;
    return table(source_spec{{}, {}, data}, std::make_unique<memory_source>(data, poll_signals), py::none(), opts);
}

}  // namespace cubeflat_pxtable
