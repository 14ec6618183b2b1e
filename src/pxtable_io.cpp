// The pxtable module's sources, signals and failures (see pxtable_io.hpp).

#include "pxtable_io.hpp"

#include <chrono>
#include <new>

#include <fcntl.h>

namespace cubeflat_pxtable {

// Ties the core's blocking reads to the Python interpreter: it opens sources, lets signal handlers
// run while a read is under way, and turns C++ exceptions into Python ones. Sources call
// poll_signals before they read, which now and then reaches run_signal_handlers. When a handler
// raises, its exception is parked in signal_exception and the C++ side unwinds with `interrupted`.
// raise_failure, called with the lock held, later puts the parked exception back.
unsigned long main_thread = 0;

PyObject* signal_exception = nullptr;

void run_signal_handlers() {
    if (PyThread_get_thread_ident() != main_thread) return;
    // Works whether the caller holds the lock or has released it, as reads here usually do.
    PyGILState_STATE gil = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() != 0;
    // Takes the exception out of the thread state, dropping one parked earlier, so that no Python
    // error is pending while C++ unwinds. The throw waits until the lock state is restored.
    if (raised) Py_XSETREF(signal_exception, PyErr_GetRaisedException());
    PyGILState_Release(gil);
    if (raised) throw interrupted();
}

void poll_signals() {
    if (PyThread_get_thread_ident() != main_thread) return;
    static std::chrono::steady_clock::time_point last;  // the main thread's alone
    auto now = std::chrono::steady_clock::now();
    // A call 5 ms after the last run ends here without touching the lock.
    if (now - last < std::chrono::milliseconds(20)) return;
    last = now;
    run_signal_handlers();
}

int open_file(const std::string& path, struct stat& st) {
    int fd;
    // Opening a FIFO waits for a writer; a signal ends the wait, and its handler may stop it.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) run_signal_handlers();
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    // errno is saved before close() can overwrite it. A directory opens read-only without error,
    // so it has to be refused here.
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error) {
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    return fd;
}

std::unique_ptr<byte_source> open_data(const source_spec& spec, uint64_t offset) {
    if (spec.data) return std::make_unique<memory_source>(spec.data, poll_signals, offset);
    struct stat st;
    // The source owns the descriptor from the start, so a failure below closes it. The identity is
    // taken from the open descriptor, hence from the very file that will be read.
    auto source = std::make_unique<fd_source>(open_file(spec.path, st), poll_signals);
    if (!(file_identity::of(st) == spec.identity)) throw std::runtime_error("file changed since read()");
    if (::lseek(source->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category());
    return source;
}

PyObject* px_error = nullptr;

std::string shown_path(const py::object& filename) {
    py::object text = py::module_::import("os").attr("fsdecode")(filename);
    return text.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

// Rethrows to select by type; std::system_error and std::bad_alloc must come before their base
// std::exception, or they would turn into ValueErrors.
[[noreturn]] void raise_failure(std::exception_ptr error, const py::object& filename, bool read) {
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
            // The call above took over the reference, so the pointer is only cleared, not
            // released.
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

}  // namespace cubeflat_pxtable
