/*
 * Moves bytes between callers and streams, memory or file descriptors, running the optional check
 * before each transfer so that an exception from it leaves before those bytes move.
 */
#include "input.hpp"

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>
#include <stdexcept>

#include <unistd.h>

namespace cubeflat_core {

stream_source::stream_source(std::istream& in, interrupt_check check) : buf_(in.rdbuf()), check_(check) {}

size_t stream_source::read(char* buf, size_t n) {
    if (check_) check_();
    // Reading through the buffer leaves the stream's state flags untouched; a stream without a
    // buffer reads as ended.
    return buf_ ? static_cast<size_t>(buf_->sgetn(buf, static_cast<std::streamsize>(n))) : 0;
}

size_t memory_source::read(char* buf, size_t n) {
    if (check_) check_();
    n = std::min(n, data_->size() - at_);
    std::memcpy(buf, data_->data() + at_, n);
    at_ += n;
    return n;
}

bool stream_sink::write(const char* data, size_t n) {
    if (check_) check_();
    out_.write(data, static_cast<std::streamsize>(n));
    return !out_.fail();
}

file::~file() {
    if (fd_ >= 0) ::close(fd_);
}

bool file::close() {
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again even if this
    // close fails.
    fd_ = -1;
    return ::close(fd) == 0;
}

size_t file_source::read(char* buf, size_t n) {
    for (;;) {
        if (check_) check_();
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw std::runtime_error("Failed to read input file");
    }
}

bool file_sink::write(const char* data, size_t n) {
    // A short write advances and loops: 4 of 10 bytes written leaves 6. An error is kept, so later
    // calls write nothing.
    while (n > 0 && !error_) {
        if (check_) check_();
        ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) error_ = put < 0 ? errno : EIO;
        else data += put, n -= static_cast<size_t>(put);
    }
    return !error_;
}

}  // namespace cubeflat_core
