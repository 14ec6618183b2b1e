#pragma once

// What both Python modules, cubeflat and pxtable, share to reach files: paths as the file
// system takes them, and the one rule for what a file object's write() returns.

#include "input.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace cubeflat_python {

namespace py = pybind11;

// A str or bytes path (what os.fspath() gives) as the file system takes it: a str is encoded
// as Python encodes file names, so that one holding undecodable bytes (surrogateescape) names
// its file. Throws ValueError("embedded null byte") as open() does, since the path cut at the
// NUL would name another file, and UnicodeEncodeError for a str that cannot be encoded.
std::string file_system_path(const py::handle& path);

// Hands bytes to a binary file object's write(), one call per hand_over() and more for the
// rest of a short write, by one rule:
// - an int from 1 to below the length given: that many were taken; write() is called again
//   with the rest;
// - None from a raw stream (an io.RawIOBase, such as an unbuffered file on a non-blocking
//   pipe): it would have blocked and took nothing; its fileno() is waited for, then write()
//   is called again;
// - 0, a negative int or one above the length: OSError, since no byte can be known taken;
// - anything else (the length, None from any other object, a bool, an object of its own):
//   all was taken.
// Call with the interpreter lock held. Throws py::error_already_set for what write() raised
// and for the OSError above, and what `check` (run while waiting, never null) throws.
class python_writer {
public:
    python_writer(const py::object& file, cubeflat_core::interrupt_check check);
    void hand_over(const char* data, size_t size);

private:
    // Waits until the raw stream takes output, running `check_` every so often.
    void wait_for_room();
    // The count that `result` says was taken of `offered` bytes; throws the OSError above.
    static size_t bytes_taken(PyObject* result, size_t offered);

    py::object file_;
    py::object write_;
    bool raw_;
    int fd_ = -1;  // the raw stream's, once it would have blocked
    cubeflat_core::interrupt_check check_;
};

}  // namespace cubeflat_python
