/*
 * Turns Python paths into file-system bytes and pushes byte ranges through a Python object's
 * write(). hand_over() loops until its range is used up: bytes_taken() turns each result into a
 * count, and wait_for_room() pauses the loop when a raw stream would block. Failures leave as C++
 * exceptions.
 */
#include "py_io.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <poll.h>

namespace cubeflat_python {

std::string file_system_path(const py::handle& path) {
    py::object encoded = py::reinterpret_borrow<py::object>(path);
    if (PyUnicode_Check(path.ptr())) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!encoded) throw py::error_already_set();
    }
    // A str must be encoded by now: this cast would turn it into UTF-8 and fail on surrogates.
    std::string bytes = encoded.cast<std::string>();
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return bytes;
}

python_writer::python_writer(const py::object& file, cubeflat_core::interrupt_check check)
    : file_(file),
      write_(file.attr("write")),
      raw_(py::isinstance(file, py::module_::import("io").attr("RawIOBase"))),
      check_(check) {}

void python_writer::hand_over(const char* data, size_t size) {
    while (size > 0) {
        PyObject* bytes = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
        if (!bytes) {
            PyErr_Clear();
            throw std::runtime_error("Could not allocate bytes object!");
        }
        PyObject* result = PyObject_CallOneArg(write_.ptr(), bytes);
        Py_DECREF(bytes);
        if (!result) throw py::error_already_set();
        bool would_block = raw_ && result == Py_None;
        size_t taken = 0;
        try {
            if (!would_block) taken = bytes_taken(result, size);
        } catch (...) {
            // bytes_taken() may throw while this function still owns the reference to `result`.
            Py_DECREF(result);
            throw;
        }
        Py_DECREF(result);
        if (would_block) wait_for_room();
        // If write() returns 4 for 10 bytes, the next call gets the 6 from offset 4; after a
        // would-block, `taken` is 0 and the same range is offered again.
        data += taken;
        size -= taken;
    }
}

void python_writer::wait_for_room() {
    if (fd_ < 0) fd_ = file_.attr("fileno")().cast<int>();
    for (;;) {
        // Runs with the interpreter lock held, before each wait of at most 100 ms.
        check_();
        struct pollfd p {fd_, POLLOUT, 0};
        int ready;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(&p, 1, 100);
        }
        // An error or hang-up on the descriptor also counts as ready, so the next write() meets
        // it.
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

// Sinks return all sorts (None, the length, a bool, their own status), so only an int says
// how much was taken; one that cannot be a count of what was offered is the sink's fault.
size_t python_writer::bytes_taken(PyObject* result, size_t offered) {
    // Python's bool is an int subclass, so without the second test True would mean one byte taken.
    if (!PyLong_Check(result) || PyBool_Check(result)) return offered;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(result, &overflow);
    // Zero has to be refused, or hand_over() would offer the same bytes forever.
    if (!overflow && n >= 1 && static_cast<unsigned long long>(n) <= offered) return static_cast<size_t>(n);
    PyErr_Format(PyExc_OSError, "write() returned %R when given %zu bytes: a count of the bytes taken is from 1 to %zu",
                 result, offered, offered);
    throw py::error_already_set();
}

}  // namespace cubeflat_python
