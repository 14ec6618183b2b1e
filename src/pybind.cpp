#include "convert.hpp"
#include "py_io.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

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

void convert(py::object input, py::object output, bool include_codes, bool include_labels) {
    cubeflat_core::convert_options options;
    options.include_codes = include_codes;
    options.include_labels = include_labels;
    options.check_interrupt = check_signals;
    if (is_path(input) && is_path(output)) {
        std::string in_path = cubeflat_python::file_system_path(input);
        cubeflat_core::convert_paths(in_path, cubeflat_python::file_system_path(output), options);
        return;
    }
    refuse_input_as_output(input, output);

    // Hands each completed CSV line to the output's write() as one bytes object. The first
    // failure is kept and re-raised once the conversion returns; no call follows it.
    class pyostreambuf : public std::streambuf {
    public:
        explicit pyostreambuf(const py::object& output) : writer(output, check_signals) {}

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

        // Writes `buffer` followed by `size` bytes at `data`.
        bool hand_over(const char* data, size_t size) {
            if (!buffer.empty()) {
                buffer.append(data, size);
                data = buffer.data();
                size = buffer.size();
            }
            try {
                writer.hand_over(data, size);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            buffer.clear();
            return true;
        }

        cubeflat_python::python_writer writer;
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
