#include "convert.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/stat.h>

namespace py = pybind11;

namespace {

const char* const convert_doc = R"(
        Convert a PX (PC-Axis) file to CSV.
        Args:
            input: Input file path (str) or file-like object (must have read()).
            output: Output file path (str) or file-like object (must have write()).
            include_codes: Include code columns (default: False)
            include_labels: Include label columns (default: True)
            # Input must be UTF-8. Only UTF-8 is supported.
        )";

// Read-only view of bytes owned by the caller, so the input is converted without a copy.
class view_buf : public std::streambuf {
public:
    view_buf(char* data, size_t size) { setg(data, data, data + size); }
};

// Runs the Python signal handlers of pending signals; the exception one raises (such as
// KeyboardInterrupt) stops the conversion.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool is_path(const py::object& obj) { return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()); }

// A str or bytes path as the file system takes it: a str is encoded as Python encodes file
// names, so that one holding undecodable bytes (surrogateescape) names its file. Throws
// UnicodeEncodeError for a str that cannot be encoded.
std::string file_system_path(const py::object& path) {
    if (PyBytes_Check(path.ptr())) return path.cast<std::string>();
    auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    return encoded.cast<std::string>();
}

// The file behind a file object's fileno(), or false when it has none.
bool stat_of(const py::object& stream, struct stat& st) {
    if (!py::hasattr(stream, "fileno")) return false;
    try {
        py::object fd = stream.attr("fileno")();
        return py::isinstance<py::int_>(fd) && ::fstat(fd.cast<int>(), &st) == 0;
    } catch (py::error_already_set& e) {
        // Such as io.UnsupportedOperation from an in-memory stream.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (const py::cast_error&) {
        return false;
    }
}

// Refuses one object, or two objects on one regular file, as input and output: the CSV would
// be appended to the PX it comes from.
void refuse_input_as_output(const py::object& input, const py::object& output) {
    struct stat in, out;
    if (input.is(output) || (stat_of(input, in) && stat_of(output, out) && S_ISREG(in.st_mode) &&
                             in.st_dev == out.st_dev && in.st_ino == out.st_ino))
        throw std::runtime_error("Input and output paths refer to the same file");
}

// Waits until descriptor `fd` takes output, running the signal handlers every so often.
void wait_writable(int fd) {
    for (;;) {
        check_signals();
        struct pollfd p {fd, POLLOUT, 0};
        int ready;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(&p, 1, 100);
        }
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

void convert(py::object input, py::object output, bool include_codes, bool include_labels) {
    cubeflat_core::convert_options options;
    options.include_codes = include_codes;
    options.include_labels = include_labels;
    options.check_interrupt = check_signals;
    if (is_path(input) && is_path(output)) {
        cubeflat_core::convert_paths(file_system_path(input), file_system_path(output), options);
        return;
    }
    refuse_input_as_output(input, output);

    // Hands each completed CSV line to the output's write() as one bytes object. The first
    // failure is kept and re-raised once the conversion returns; no call follows it.
    class pyostreambuf : public std::streambuf {
    public:
        explicit pyostreambuf(py::object output)
            : raw(py::isinstance(output, py::module_::import("io").attr("RawIOBase"))),
              stream(output),
              pywrite(output.attr("write")) {}

        // Bytes after the last line feed are handed over when no failure came before.
        ~pyostreambuf() override {
            try {
                hand_over_pending();
            } catch (...) {
            }
        }

        // Hands over what is pending and raises the first failure, if any.
        void finish() {
            hand_over_pending();
            if (failure) std::rethrow_exception(failure);
        }

    protected:
        int overflow(int c) override {
            if (c == traits_type::eof()) return c;
            char byte = traits_type::to_char_type(c);
            return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
        }

        std::streamsize xsputn(const char* s, std::streamsize n) override {
            if (failure) return 0;
            const char* end = s + n;
            for (const char* p = s; p < end;) {
                auto lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
                if (!lf) {
                    buffer.append(p, end - p);
                    break;
                }
                if (!hand_over(p, lf + 1 - p)) return p - s;
                p = lf + 1;
            }
            return n;
        }

        int sync() override {
            hand_over_pending();
            return 0;
        }

    private:
        void hand_over_pending() {
            if (!failure && !buffer.empty()) hand_over(nullptr, 0);
        }

        // Writes `buffer` followed by `size` bytes at `data`, calling write() again with the
        // rest for as long as it reports taking fewer bytes than it was given.
        bool hand_over(const char* data, size_t size) {
            if (!buffer.empty()) {
                buffer.append(data, size);
                data = buffer.data();
                size = buffer.size();
            }
            while (size > 0) {
                PyObject* bytes = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
                if (!bytes) {
                    PyErr_Clear();
                    failure = std::make_exception_ptr(std::runtime_error("Could not allocate bytes object!"));
                    return false;
                }
                PyObject* result = PyObject_CallOneArg(pywrite.ptr(), bytes);
                Py_DECREF(bytes);
                if (!result) {
                    failure = std::make_exception_ptr(py::error_already_set());
                    return false;
                }
                bool would_block = raw && result == Py_None;
                size_t taken = would_block ? 0 : bytes_taken(result, size);
                Py_DECREF(result);
                if (would_block && !wait_for_room()) return false;
                data += taken;
                size -= taken;
            }
            buffer.clear();
            return true;
        }

        // A raw stream whose write() returned None took nothing, as it would have blocked.
        bool wait_for_room() {
            try {
                if (fd < 0) fd = stream.attr("fileno")().cast<int>();
                wait_writable(fd);
                return true;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        }

        // A raw file or a non-blocking pipe may take part of what it is given and return the
        // count. Sinks return all sorts (None, the length, a bool, their own status), so only
        // an int from 1 to below `offered` counts as a short write.
        static size_t bytes_taken(PyObject* result, size_t offered) {
            if (!PyLong_Check(result) || PyBool_Check(result)) return offered;
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(result, &overflow);
            if (overflow || n <= 0 || static_cast<unsigned long long>(n) >= offered) return offered;
            return static_cast<size_t>(n);
        }

        bool raw;
        int fd = -1;  // the raw stream's, once it would have blocked
        py::object stream;
        py::object pywrite;
        std::string buffer;
        std::exception_ptr failure;
    };

    py::object read_method = input.attr("read");
    py::bytes pydata = read_method();
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(pydata.ptr(), &data, &size) != 0) throw py::error_already_set();
    view_buf in_buf(data, static_cast<size_t>(size));
    std::istream in_stream(&in_buf);
    pyostreambuf obuf(output);
    std::ostream out_stream(&obuf);
    cubeflat_core::convert_streams(in_stream, out_stream, options);
    obuf.finish();
}

}  // namespace

PYBIND11_MODULE(cubeflat, m, py::multiple_interpreters::not_supported()) {
    m.attr("__version__") = CUBEFLAT_VERSION;
    m.def("convert", &convert, convert_doc, py::arg("input"), py::arg("output"),
          py::arg_v("include_codes", false), py::arg_v("include_labels", true));
}
