// The pxtable module's write() and Table.to_jsonstat() (see pxtable_write.hpp).

#include "pxtable_write.hpp"

#include "output_file.hpp"
#include "py_io.hpp"

#include <unordered_map>
#include <unordered_set>

namespace cubeflat_pxtable {

namespace {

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

// ---- Table.to_jsonstat() ----

// Collects the output in memory, for a str result.
struct string_sink : byte_sink {
    std::string text;
    bool write(const char* data, size_t n) override {
        text.append(data, n);
        return true;
    }
};

}  // namespace

// ---- write() ----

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

}  // namespace cubeflat_pxtable
