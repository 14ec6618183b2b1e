#include "input.hpp"

#include <cerrno>
#include <istream>
#include <ostream>
#include <stdexcept>

#include <unistd.h>

namespace cubeflat_core {

stream_source::stream_source(std::istream& in) : buf_(in.rdbuf()) {}

size_t stream_source::read(char* buf, size_t n) {
    return buf_ ? static_cast<size_t>(buf_->sgetn(buf, static_cast<std::streamsize>(n))) : 0;
}

bool stream_sink::write(const char* data, size_t n) {
    out_.write(data, static_cast<std::streamsize>(n));
    return !out_.fail();
}

file::~file() {
    if (fd_ >= 0) ::close(fd_);
}

bool file::close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

size_t file_source::read(char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw std::runtime_error("Failed to read input file");
    }
}

bool file_sink::write(const char* data, size_t n) {
    while (n > 0 && !failed_) {
        ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failed_ = true;
        else data += put, n -= static_cast<size_t>(put);
    }
    return !failed_;
}

}  // namespace cubeflat_core
