// The Python module pxtable: PX files read into Arrow record batches, handed to pyarrow,
// pandas, polars or DuckDB through the Arrow PyCapsule interface.

#include "arrow_stream.hpp"
#include "check.hpp"
#include "jsonstat_reader.hpp"
#include "jsonstat_writer.hpp"
#include "output_file.hpp"
#include "px_metadata.hpp"
#include "px_writer.hpp"
#include "py_io.hpp"
#include "thread_pool.hpp"
#include "utils.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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
    int fd() const { return fd_; }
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

// What tells one file from another, or from itself changed, between two passes.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};

    static file_identity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
    bool operator==(const file_identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Where a table's bytes come from: a regular file, opened again for every pass, or bytes
// read once.
struct source_spec {
    std::string path;  // file-system encoding
    file_identity identity;  // of the file whose header was read
    std::shared_ptr<const std::string> data;
};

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
// threads never run handlers, so they return at once, without the lock.
void run_signal_handlers() {
    if (PyThread_get_thread_ident() != main_thread) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() != 0;
    if (raised) Py_XSETREF(signal_exception, PyErr_GetRaisedException());
    PyGILState_Release(gil);
    if (raised) throw interrupted();
}

// run_signal_handlers at most every 20 ms, so that a busy Python thread holding the lock
// slows a read little.
void poll_signals() {
    if (PyThread_get_thread_ident() != main_thread) return;
    static std::chrono::steady_clock::time_point last;  // the main thread's alone
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(20)) return;
    last = now;
    run_signal_handlers();
}

// Opens `path` for reading and fills `st`; throws std::system_error with the errno of the
// failure, EISDIR for a directory, and what run_signal_handlers throws.
int open_file(const std::string& path, struct stat& st) {
    int fd;
    // Opening a FIFO waits for a writer; a signal ends the wait, and its handler may stop it.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) run_signal_handlers();
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error) {
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    return fd;
}


// A pass over the data of the source whose header was read, from `offset` on. Throws
// std::runtime_error("file changed since read()") when the path names another file now, or
// the file changed, and std::system_error when it cannot be opened.
std::unique_ptr<byte_source> open_data(const source_spec& spec, uint64_t offset) {
    if (spec.data) return std::make_unique<memory_source>(spec.data, poll_signals, offset);
    struct stat st;
    auto source = std::make_unique<fd_source>(open_file(spec.path, st), poll_signals);
    if (!(file_identity::of(st) == spec.identity)) throw std::runtime_error("file changed since read()");
    if (::lseek(source->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category());
    return source;
}

// ---- Failures ----

// The failure of a read, kept so that Table's own methods raise it in Python's terms
// whatever the consumer made of the stream's error code.
struct failure_slot {
    std::exception_ptr error;
};

// pxtable.PXError, the ValueError that read() raises for a file's content or options.
PyObject* px_error = nullptr;

// A path as the command line shows it in a message: str, also for a bytes path.
std::string shown_path(const py::object& filename) {
    py::object text = py::module_::import("os").attr("fsdecode")(filename);
    return text.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

// Raises the Python exception for a failure of the core: OSError subclasses with errno and
// filename for file errors, ValueError for bad content or options, MemoryError, the
// exception a signal handler raised, or a Python error as it is. With `read`, the ValueError is a PXError whose message
// begins with the path, as the command line's does, and whose `filename` is the path (None
// for a file object).
[[noreturn]] void raise_failure(std::exception_ptr error, const py::object& filename, bool read = false) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set&) {
        throw;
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
        // A message may quote the file's bytes, such as the language codes it offers.
        std::string message = e.what();
        if (read && !filename.is_none()) message = shown_path(filename) + ": " + message;
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        if (!text) throw py::error_already_set();
        if (!read) {
            PyErr_SetObject(PyExc_ValueError, text.ptr());
            throw py::error_already_set();
        }
        py::object raised = py::reinterpret_borrow<py::object>(px_error)(text);
        raised.attr("filename") = filename;
        PyErr_SetObject(px_error, raised.ptr());
        throw py::error_already_set();
    }
}

// ---- Streams ----

// Builds batches with the interpreter lock released, so that other threads run meanwhile.
// A failure about the content reaches other consumers with `path: ` before its message, as
// read() raises it.
class python_batches : public batch_producer {
public:
    python_batches(std::unique_ptr<px_batches> inner, std::shared_ptr<failure_slot> failures, std::string path)
        : inner_(std::move(inner)), failures_(std::move(failures)), path_(std::move(path)) {}

    void schema(ArrowSchema* out) override { inner_->schema(out); }

    bool next(ArrowArray* out) override {
        // Consumers call this with the lock held or released, from any thread.
        std::optional<gil_released> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        try {
            return inner_->next(out);
        } catch (...) {
            if (failures_) failures_->error = std::current_exception();
            rethrow_named();
        }
    }

    // The thread pulling meanwhile may need the interpreter lock to check for signals.
    void wait_for(std::unique_lock<std::mutex>& stream_lock) override {
        std::optional<gil_released> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        stream_lock.lock();
    }

private:
    [[noreturn]] void rethrow_named() const {
        try {
            throw;
        } catch (const std::system_error&) {
            throw;
        } catch (const interrupted&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            if (path_.empty()) throw;
            throw std::runtime_error(path_ + ": " + e.what());
        }
    }

    std::unique_ptr<px_batches> inner_;
    std::shared_ptr<failure_slot> failures_;
    std::string path_;
};

const char* const stream_capsule_name = "arrow_array_stream";

// Releases a stream unless a consumer moved it away, then frees it.
struct stream_deleter {
    void operator()(ArrowArrayStream* stream) const {
        if (stream->release) stream->release(stream);
        delete stream;
    }
};
using stream_ptr = std::unique_ptr<ArrowArrayStream, stream_deleter>;

void delete_stream_capsule(PyObject* capsule) {
    stream_deleter()(static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, stream_capsule_name)));
}

py::capsule stream_capsule(stream_ptr stream) {
    PyObject* capsule = PyCapsule_New(stream.get(), stream_capsule_name, delete_stream_capsule);
    if (!capsule) throw py::error_already_set();
    stream.release();
    return py::reinterpret_steal<py::capsule>(capsule);
}

// A stream made for one of Table's own methods, handed to the consumer once.
struct owned_stream {
    stream_ptr stream;

    py::capsule arrow_c_stream(const py::object&) {
        if (!stream) throw py::value_error("the stream was already taken");
        return stream_capsule(std::move(stream));
    }
};

// ---- Metadata ----

// The header's statements in the chosen language as a dict keyed by statement key (see
// statements_in); the first statement of a key wins.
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
            metadata[name] = py::str(st.items.empty() ? std::string() : st.items[0]);
        }
    }
    return metadata;
}

// ---- Table ----

struct dimension_info {
    std::string name;
    std::vector<std::string> codes;
    std::vector<std::string> labels;
    std::optional<std::string> time;  // the frequency letter
    std::optional<std::vector<int32_t>> days;  // of a time dimension: per value, or no_date
    dimension_facts facts;

    static py::object text_or_none(const std::string& text) { return text.empty() ? py::object(py::none()) : py::object(py::str(text)); }
    static py::dict dict_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
        py::dict dict;
        for (const auto& [key, text] : pairs) {
            py::str name(key);
            dict[name] = py::str(dict.contains(name) ? dict[name].cast<std::string>() + "\n" + text : text);
        }
        return dict;
    }
    // True for YES, the label of the total otherwise, None for NO or nothing said.
    py::object elimination() const {
        if (facts.elimination == "YES") return py::bool_(true);
        return facts.elimination == "NO" ? py::none() : text_or_none(facts.elimination);
    }
    py::object contents() const {
        if (!facts.content) return py::none();
        py::list contents;
        for (const auto& keywords : facts.contents) contents.append(dict_of(keywords));
        return contents;
    }

    // The first day of each value's period, None for an unknown one; None for a dimension
    // that is no time.
    py::object dates() const {
        if (!days) return py::none();
        py::object fromordinal = py::module_::import("datetime").attr("date").attr("fromordinal");
        constexpr int32_t ordinal_of_1970_01_01 = 719163;
        py::list dates;
        for (int32_t day : *days) dates.append(day == no_date ? py::none() : fromordinal(day + ordinal_of_1970_01_01));
        return dates;
    }
};

class table {
public:
    // Reads the header from `first`, the lock released.
    table(source_spec spec, std::unique_ptr<byte_source> first, py::object filename, px_batches::options opts)
        : spec_(std::move(spec)), filename_(std::move(filename)), opts_(opts),
          shown_(filename_.is_none() ? std::string() : shown_path(filename_)) {
        try {
            gil_released unlocked;
            header_ = px_batches::read_header(*first, opts_, poll_signals);
        } catch (...) {
            raise_failure(std::current_exception(), filename_, true);
        }
    }

    size_t cells() const { return cube_cells(header_->shape); }
    std::vector<dimension_info> dimensions() const {
        std::vector<dimension_info> dimensions;
        for (size_t i = 0; i < header_->shape.dims.size(); ++i) {
            const cube_dimension& d = header_->shape.dims[i];
            dimension_info info{d.name, {}, {}, std::nullopt, std::nullopt, {}};
            for (size_t p = 0; p < d.positions(); ++p) {
                info.codes.emplace_back(d.code(p));
                info.labels.emplace_back(d.label(p));
            }
            const dimension_time& time = header_->meaning.time[i];
            if (time.frequency) info.time = std::string(1, time.frequency);
            if (time.time) info.days = time.days;
            info.facts = header_->meaning.facts[i];
            dimensions.push_back(std::move(info));
        }
        return dimensions;
    }
    std::vector<std::string> languages() const {
        std::vector<std::string> languages;
        for (const std::string& language : header_->model.language_list())
            languages.push_back(header_->shape.decoder->decode(language));
        return languages;
    }
    // Built at every call, so that callers cannot change the table's own.
    py::dict metadata() const { return metadata_of(header_->model, header_->shape); }
    std::string repr() const {
        const cube& c = header_->shape;
        std::string text = "<pxtable.Table " + py::repr(py::str(header_->meaning.title)).cast<std::string>() + ": " +
                           std::to_string(cells()) + " cells; ";
        for (size_t i = 0; i < c.dims.size(); ++i)
            text += (i ? " x " : "") + c.dims[i].name + " (" + std::to_string(c.dims[i].positions()) + ")";
        std::string languages;
        for (const std::string& language : this->languages()) languages += (languages.empty() ? "" : ", ") + language;
        return text + (languages.empty() ? "" : "; languages: " + languages) + ">";
    }
    py::dict symbols() const {
        py::dict symbols;
        for (const auto& [mark, meaning] : header_->meaning.symbols) symbols[py::str(mark)] = py::str(meaning);
        return symbols;
    }

    py::capsule arrow_c_stream(const py::object&) { return stream_capsule(new_stream(nullptr)); }

    // What write() takes from the table: its statements, the values of its dimensions, and
    // its other languages, all from the header model read at read().
    void write_options(px_write_options& opts) const {
        const px_header& h = *header_;
        opts.metadata = statements_in(h.model, h.shape, false);
        opts.domains = domains_of(h.shape);
        opts.translations = translations_of(h.model, h.shape, opts_.reading, poll_signals);
        if (!opts.translations.empty()) opts.language = h.shape.language;
    }

    // The table as one JSON-stat dataset, from a new pass over the data, the lock released.
    // Throws what a pass throws, std::runtime_error("Failed to write output file") once the
    // sink refuses.
    void write_jsonstat_to(byte_sink& sink) const {
        gil_released unlocked;
        std::unique_ptr<byte_source> data = open_data(spec_, header_->data_offset);
        line_reader lines(*data);
        cell_reader cells(lines, {}, header_->shape);
        out_buffer out(sink);
        write_jsonstat(header_->model, header_->shape, header_->meaning, cells, out);
        if (opts_.strict && !out.failed()) cells.require_full_cube();
        out.flush();
        if (out.failed()) throw std::runtime_error("Failed to write output file");
    }
    const py::object& filename() const { return filename_; }

    // Calls `consume` on a stream object, with `kwargs`, and raises the read's own failure, if any, in place
    // of what the consumer raised.
    py::object consume(const py::object& consume, const py::kwargs& kwargs = {}) {
        auto failures = std::make_shared<failure_slot>();
        py::object holder = py::cast(owned_stream{new_stream(failures)});
        // The consumer or its traceback may keep the holder alive; the pass, and the file it
        // holds open, must not outlive this call.
        auto release_untaken = [&] { holder.cast<owned_stream&>().stream.reset(); };
        Py_CLEAR(signal_exception);
        try {
            py::object result = consume(holder, **kwargs);
            release_untaken();
            return result;
        } catch (py::error_already_set&) {
            release_untaken();
            if (failures->error) raise_failure(failures->error, filename_, true);
            throw;
        }
    }

private:
    // Opens a pass over the data, whose header was read at read(), the lock released.
    std::unique_ptr<px_batches> open_pass() {
        try {
            gil_released unlocked;
            return std::make_unique<px_batches>(open_data(spec_, header_->data_offset), header_, opts_, poll_signals);
        } catch (...) {
            raise_failure(std::current_exception(), filename_, true);
        }
    }

    stream_ptr new_stream(std::shared_ptr<failure_slot> failures) {
        stream_ptr stream(new ArrowArrayStream());
        export_stream(std::make_unique<python_batches>(open_pass(), std::move(failures), shown_), stream.get());
        return stream;
    }

    source_spec spec_;
    py::object filename_;
    px_batches::options opts_;
    std::shared_ptr<const px_header> header_;
    std::string shown_;  // the path for messages; empty for a file object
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

// A path is opened again for every stream; what cannot be read twice (a pipe) is read whole
// now. Returns the source of the header. Opens and reads with the lock released, so that a
// thread of this process may feed a FIFO. `filename` is what os.fspath() gave: str or bytes.
std::pair<source_spec, std::unique_ptr<byte_source>> path_source(const py::object& filename) {
    std::string path = cubeflat_python::file_system_path(filename);
    source_spec spec{path, {}, nullptr};
    try {
        gil_released unlocked;
        struct stat st;
        auto source = std::make_unique<fd_source>(open_file(path, st), poll_signals);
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
    auto source = std::make_unique<memory_source>(spec.data, poll_signals);
    return {std::move(spec), std::move(source)};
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
that are not an int, ValueError for fewer than 1.)";

// The UTF-8 text of a str argument, empty for None; throws TypeError for anything else, and
// the interpreter's UnicodeEncodeError for a str that UTF-8 cannot hold (a lone surrogate).
std::string optional_text(const py::object& value, const char* argument) {
    if (value.is_none()) return {};
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(argument) + " must be str or None, not " + Py_TYPE(value.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) throw py::error_already_set();
    return std::string(text, static_cast<size_t>(size));
}

// The threads a read may use: every core the process may run on for None; throws TypeError
// for anything but an int or None, ValueError for one below 1.
unsigned thread_count(const py::object& threads) {
    if (threads.is_none()) return available_cores();
    if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr()))
        throw py::type_error(std::string("threads must be int or None, not ") + Py_TYPE(threads.ptr())->tp_name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow < 0 || (!overflow && n < 1)) throw py::value_error("threads must be at least 1");
    return overflow || n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

table read_table(const py::object& source, const py::object& language, bool codes, bool labels,
                 const py::object& encoding, bool strict, bool dates, bool units, bool notes, const std::string& names,
                 const py::object& time, bool allow_sparse, const py::object& threads) {
    px_batches::options opts;
    opts.refuse_sparse = !allow_sparse;
    opts.threads = thread_count(threads);
    opts.extra.dates = dates;
    opts.extra.units = units;
    opts.extra.notes = notes;
    if (names != "name" && names != "code") throw py::value_error("names must be \"name\" or \"code\", not " + py::repr(py::str(names)).cast<std::string>());
    opts.extra.code_names = names == "code";
    opts.extra.time = optional_text(time, "time");
    opts.reading.language = optional_text(language, "language");
    opts.reading.encoding = optional_text(encoding, "encoding");
    opts.include_codes = codes;
    opts.include_labels = labels;
    opts.strict = strict;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        py::object filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        auto [spec, first] = path_source(filename);
        return table(std::move(spec), std::move(first), filename, opts);
    }
    if (!py::hasattr(source, "read"))
        throw py::type_error(std::string("source must be a path or a binary file object, not ") +
                             Py_TYPE(source.ptr())->tp_name);  // bytes too: io.BytesIO(data) reads them
    std::shared_ptr<const std::string> data = bytes_of(source.attr("read")());
    return table(source_spec{{}, {}, data}, std::make_unique<memory_source>(data, poll_signals), py::none(), opts);
}

// ---- read_jsonstat() ----

const char* const read_jsonstat_doc = R"(Read a JSON-stat 2.0 dataset as a table, as read() reads a PX file.

source: the JSON as str (its first character that is no blank is "{") or bytes, a str or
    os.PathLike path of a file holding it, or a binary file object, whose read() is called once.
codes, labels, dates, units, notes: as for read().

The dataset is held as the PX file that says the same (Table.metadata shows its statements):
category keys are the codes, their labels the values; a null value is the mark of its status,
else "."; a text in place of a number is a mark. Raises ValueError naming what is wrong with
the JSON or the dataset, OSError for the path.)";

table read_jsonstat(const py::object& source, bool codes, bool labels, bool dates, bool units, bool notes) {
    py::object text = source;
    bool json_text = py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source);
    if (py::isinstance<py::str>(source)) {
        std::string s = source.cast<std::string>();
        size_t first = s.find_first_not_of(" \t\r\n");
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
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error("JSON-stat: malformed JSON: " + py::str(e.value()).cast<std::string>());
    }
    auto data = std::make_shared<const std::string>(px_from_jsonstat(dataset));
    px_batches::options opts;
    opts.include_codes = codes;
    opts.include_labels = labels;
    opts.extra.dates = dates;
    opts.extra.units = units;
    opts.extra.notes = notes;
    // A dimension of no categories is a PX dimension of one empty value, and no data.
    py::object sizes = dataset.attr("get")("size");
    for (py::handle size : sizes)
        if (size.cast<long long>() == 0) opts.strict = false;
    return table(source_spec{{}, {}, data}, std::make_unique<memory_source>(data, poll_signals), py::none(), opts);
}

// ---- write() ----

// Hands the output to a binary file object's write() by python_writer's rule, with the
// interpreter lock taken for it; keeps what failed.
class python_sink : public byte_sink {
public:
    explicit python_sink(const py::object& file) : writer_(file, run_signal_handlers) {}

    bool write(const char* data, size_t n) override {
        py::gil_scoped_acquire gil;
        try {
            writer_.hand_over(data, n);
            return true;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    std::exception_ptr error;

private:
    cubeflat_python::python_writer writer_;
};

std::vector<std::string> text_items(const py::handle& value, const std::string& key) {
    std::vector<std::string> items;
    for (py::handle item : value) {
        if (!py::isinstance<py::str>(item))
            throw py::type_error("metadata " + key + ": list items must be str, not " + Py_TYPE(item.ptr())->tp_name);
        items.push_back(item.cast<std::string>());
    }
    return items;
}

// The statements of `metadata` in its order: str values as texts, lists of str as lists,
// int values as their digits.
std::vector<px_statement> statements_of(const py::dict& metadata) {
    std::vector<px_statement> out;
    for (auto [k, v] : metadata) {
        if (!py::isinstance<py::str>(k)) throw py::type_error("metadata keys must be str");
        px_statement st{k.cast<std::string>(), {}, false};
        if (py::isinstance<py::str>(v)) st.items.push_back(v.cast<std::string>());
        else if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) st.items.push_back(py::str(v).cast<std::string>());
        else if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) st.items = text_items(v, st.key), st.list = true;
        else throw py::type_error("metadata " + st.key + ": a value is str or a list of str, not " + Py_TYPE(v.ptr())->tp_name);
        out.push_back(std::move(st));
    }
    return out;
}

// Puts each of `given` in place of the statements of its key, where the first of them stood,
// or at the end.
void merge_statements(std::vector<px_statement>& statements, std::vector<px_statement> given) {
    std::unordered_map<std::string, size_t> first;
    for (size_t i = statements.size(); i-- > 0;) first[statements[i].key] = i;
    std::unordered_set<std::string> replaced;
    for (px_statement& st : given) {
        auto found = first.find(st.key);
        if (found == first.end()) {
            first.emplace(st.key, statements.size());
            statements.push_back(std::move(st));
            continue;
        }
        replaced.insert(st.key);
        statements[found->second] = std::move(st);
    }
    if (replaced.empty()) return;
    std::vector<px_statement> kept;
    for (size_t i = 0; i < statements.size(); ++i)
        if (!replaced.count(statements[i].key) || first[statements[i].key] == i) kept.push_back(std::move(statements[i]));
    statements = std::move(kept);
}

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

using names = std::optional<std::vector<std::string>>;

// Where write() and to_jsonstat() put their bytes: a path, as a new file that replaces the
// old one only once complete, or a binary file object's write(). Throws TypeError for any
// other target, ValueError for a NUL byte in the path, OSError when the file cannot be made.
struct target_sink {
    py::object filename = py::none();
    std::unique_ptr<output_file> file;
    std::unique_ptr<byte_sink> sink;

    explicit target_sink(const py::object& target) {
        if (py::isinstance<py::str>(target) || py::hasattr(target, "__fspath__")) {
            filename = py::reinterpret_steal<py::object>(PyOS_FSPath(target.ptr()));
            if (!filename) throw py::error_already_set();
            std::string encoded = cubeflat_python::file_system_path(filename);
            try {
                file = std::make_unique<output_file>(encoded);
            } catch (const output_open_error& e) {
                raise_failure(std::make_exception_ptr(std::system_error(e.error(), std::generic_category())), filename);
            }
            sink = std::make_unique<file_sink>(file->fd(), poll_signals);
            return;
        }
        if (!py::hasattr(target, "write"))
            throw py::type_error(std::string("target must be a path or a binary file object, not ") + Py_TYPE(target.ptr())->tp_name);
        sink = std::make_unique<python_sink>(target);
    }

    // Replaces the old file with the new one; throws std::system_error when that fails.
    void commit() {
        if (file && !file->commit()) throw std::system_error(errno ? errno : EIO, std::generic_category());
    }

    // Raises, as Python sees it, what the sink met, else the failure being handled; `name`
    // is the file that a failure of the data names.
    [[noreturn]] void raise_current(const py::object& name) {
        if (auto* s = dynamic_cast<python_sink*>(sink.get()); s && s->error) raise_failure(s->error, filename);
        if (auto* s = dynamic_cast<file_sink*>(sink.get()); s && s->failed())
            raise_failure(std::make_exception_ptr(std::system_error(s->error(), std::generic_category())), filename);
        raise_failure(std::current_exception(), name);
    }
};

void write_table(const py::object& data, const py::object& target, const names& stub, const names& heading,
                 const std::optional<py::dict>& metadata, const std::string& encoding, const names& keys) {
    px_write_options opts;
    opts.encoding = encoding;
    opts.stub = stub.value_or(std::vector<std::string>());
    opts.heading = heading.value_or(std::vector<std::string>());
    opts.stub_given = stub.has_value();
    opts.heading_given = heading.has_value();
    opts.keys = keys.value_or(std::vector<std::string>());
    if (py::isinstance<table>(data)) data.cast<const table&>().write_options(opts);
    if (metadata) merge_statements(opts.metadata, statements_of(*metadata));
    if (!py::hasattr(data, "__arrow_c_stream__"))
        throw py::type_error(std::string("data needs __arrow_c_stream__ (a pandas DataFrame: pyarrow.table(df)), not ") +
                             Py_TYPE(data.ptr())->tp_name);
    stream_opener open = [&data](ArrowArrayStream* out) {
        py::gil_scoped_acquire gil;
        py::object capsule = data.attr("__arrow_c_stream__")();
        auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), stream_capsule_name));
        if (!stream) throw py::error_already_set();
        *out = *stream;
        stream->release = nullptr;  // moved out: the capsule no longer owns it
    };

    target_sink out(target);
    Py_CLEAR(signal_exception);
    try {
        gil_released unlocked;
        write_px(open, opts, *out.sink, poll_signals);
        out.commit();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        out.raise_current(out.filename);
    }
}

// ---- Table.to_jsonstat() ----

// Collects the output in memory, for a str result.
struct string_sink : byte_sink {
    std::string text;
    bool write(const char* data, size_t n) override {
        text.append(data, n);
        return true;
    }
};

const char* const to_jsonstat_doc = R"(The table as one JSON-stat 2.0 dataset, in the language it was read in.

target: None to return the JSON as a str; a str or os.PathLike path, replaced only once the
    dataset is written; or a binary file object, whose write() takes UTF-8 in large chunks.

Raises what reading the table raises (ValueError for data that does not fill the cube with
strict=True), OSError for the path.)";

py::object table_to_jsonstat(const table& t, const py::object& target) {
    if (target.is_none()) {
        string_sink text;
        Py_CLEAR(signal_exception);
        try {
            t.write_jsonstat_to(text);
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            raise_failure(std::current_exception(), t.filename());
        }
        PyObject* json = PyUnicode_DecodeUTF8(text.text.data(), static_cast<Py_ssize_t>(text.text.size()), "strict");
        if (!json) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(json);
    }
    target_sink out(target);
    Py_CLEAR(signal_exception);
    try {
        t.write_jsonstat_to(*out.sink);
        out.commit();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        out.raise_current(out.file ? out.filename : t.filename());
    }
    return py::none();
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
    std::unique_ptr<byte_source> input;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        input = path_source(filename).second;
    } else if (py::hasattr(source, "read")) {
        input = std::make_unique<memory_source>(bytes_of(source.attr("read")()), poll_signals);
    } else {
        throw py::type_error(std::string("source must be a path or a binary file object, not ") +
                             Py_TYPE(source.ptr())->tp_name);
    }
    std::vector<finding> found;
    try {
        gil_released unlocked;
        check_px(*input, [&](const finding& f) { found.push_back(f); }, poll_signals);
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
    m.attr("__version__") = CUBEFLAT_VERSION;
    px_error = PyErr_NewExceptionWithDoc(
        "pxtable.PXError",
        "What read() raises for a file it cannot take as asked: its content or an option (a language "
        "or encoding) it cannot satisfy. The message begins with the path; `filename` is the path, "
        "None for a file object.",
        PyExc_ValueError, nullptr);
    if (!px_error) throw py::error_already_set();
    m.attr("PXError") = py::reinterpret_borrow<py::object>(px_error);

    py::class_<owned_stream>(m, "_Stream").def("__arrow_c_stream__", &owned_stream::arrow_c_stream,
                                                py::arg("requested_schema") = py::none());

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
            return "Dimension(name=" + py::repr(py::str(d.name)).cast<std::string>() + ", " +
                   std::to_string(d.labels.size()) + " values" + (d.time ? ", time=" + *d.time : "") +
                   (d.facts.content ? ", content" : "") + ")";
        });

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
                py::object pa = import_for("pyarrow", "to_arrow");
                return t.consume(pa.attr("table"));
            },
            "The table as a pyarrow.Table.")
        .def(
            "to_pandas",
            [](table& t, py::kwargs kwargs) {
                import_for("pandas", "to_pandas");
                py::object pa = import_for("pyarrow", "to_pandas");
                // Dates as datetime64, which resample and the .dt accessor need.
                if (!kwargs.contains("date_as_object")) kwargs["date_as_object"] = false;
                return t.consume(pa.attr("table")).attr("to_pandas")(**kwargs);
            },
            "The table as a pandas.DataFrame (through pyarrow); dimensions and symbol are categoricals,\n"
            "dates datetime64. Keyword arguments go to pyarrow.Table.to_pandas().")
        .def(
            "to_polars",
            [](table& t, py::kwargs kwargs) {
                py::object pl = import_for("polars", "to_polars");
                return t.consume(pl.attr("DataFrame"), kwargs);
            },
            "The table as a polars.DataFrame; dimensions and symbol are categoricals. Keyword\n"
            "arguments go to polars.DataFrame().")
        .def("to_jsonstat", &table_to_jsonstat, to_jsonstat_doc, py::arg("target") = py::none());

    m.def("write", &write_table, write_doc, py::arg("data"), py::arg("target"), py::kw_only(),
          py::arg("stub") = py::none(), py::arg("heading") = py::none(), py::arg("metadata") = py::none(),
          py::arg("encoding") = "utf-8", py::arg("keys") = py::none());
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

    m.def("read_jsonstat", &read_jsonstat, read_jsonstat_doc, py::arg("source"), py::kw_only(), py::arg("codes") = false,
          py::arg("labels") = true, py::arg("dates") = false, py::arg("units") = false, py::arg("notes") = false);
    m.def("read", &read_table, read_doc, py::arg("source"), py::kw_only(), py::arg("language") = py::none(),
          py::arg("codes") = false, py::arg("labels") = true, py::arg("encoding") = py::none(),
          py::arg("strict") = true, py::arg("dates") = false, py::arg("units") = false, py::arg("notes") = false,
          py::arg("names") = "name", py::arg("time") = py::none(), py::arg("allow_sparse") = false,
          py::arg("threads") = py::none());
}
