// Internal to the pxtable module: where a read's bytes come from, the interpreter lock and
// signals around it, and how a failure of the core is raised in Python.
#pragma once

#include "input.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace cubeflat_pxtable {

using namespace cubeflat_core;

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

// The ident of the interpreter's main thread, set when the module is imported.
extern unsigned long main_thread;

// The exception a signal handler raised during the last interrupted read; only the main
// thread runs signal handlers, so only it touches this, with the lock held.
extern PyObject* signal_exception;

// Runs pending signal handlers when called on the main thread, and throws `interrupted` when
// one raised. Table's own methods raise that exception again once the read has stopped;
// other consumers raise their error for the stream's EINTR instead, since an exception
// raised again after theirs would surface in the midst of their error handling. Other
// threads never run handlers, so they return at once, without the lock.
void run_signal_handlers();

// run_signal_handlers at most every 20 ms, so that a busy Python thread holding the lock
// slows a read little.
void poll_signals();

// Opens `path` for reading and fills `st`; throws std::system_error with the errno of the
// failure, EISDIR for a directory, and what run_signal_handlers throws.
int open_file(const std::string& path, struct stat& st);

// A pass over the data of the source whose header was read, from `offset` on. Throws
// std::runtime_error("file changed since read()") when the path names another file now, or
// the file changed, and std::system_error when it cannot be opened.
std::unique_ptr<byte_source> open_data(const source_spec& spec, uint64_t offset);

// ---- Failures ----

// The failure of a read, kept so that Table's own methods raise it in Python's terms
// whatever the consumer made of the stream's error code.
struct failure_slot {
    std::exception_ptr error;
};

// pxtable.PXError, the ValueError that read() raises for a file's content or options.
extern PyObject* px_error;

// A path as the command line shows it in a message: str, also for a bytes path.
std::string shown_path(const py::object& filename);

// Raises the Python exception for a failure of the core: OSError subclasses with errno and
// filename for file errors, ValueError for bad content or options, MemoryError, the
// exception a signal handler raised, or a Python error as it is. With `read`, the ValueError is a PXError whose message
// begins with the path, as the command line's does, and whose `filename` is the path (None
// for a file object).
[[noreturn]] void raise_failure(std::exception_ptr error, const py::object& filename, bool read = false);

}  // namespace cubeflat_pxtable
