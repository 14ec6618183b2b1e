#pragma once

// The output layer's buffer: every writer (CSV, PX) collects its bytes here and hands the sink
// large chunks.

#include "input.hpp"

#include <cstring>
#include <memory>
#include <string_view>

namespace cubeflat_core {

// Copies the bytes of a field without a library call: fixed-size copies that overlap
// inside [s, s + size) compile to plain moves, and longer fields go 16 bytes at a time.
inline char* copy_short(char* out, std::string_view s) {
    const char* in = s.data();
    size_t n = s.size();
    if (n > 32) {
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, in + i, 16);
        std::memcpy(out + n - 16, in + n - 16, 16);
    } else if (n >= 16) {
        std::memcpy(out, in, 16);
        std::memcpy(out + n - 16, in + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(out, in, 2);
        std::memcpy(out + n - 2, in + n - 2, 2);
    } else if (n == 1) {
        *out = *in;
    }
    return out + n;
}

// Collects output into one reused buffer and hands it to the sink in large chunks.
class out_buffer {
public:
    explicit out_buffer(byte_sink& sink) : sink_(sink), buf_(new char[capacity_]) {}

    bool failed() const { return failed_; }

    void append(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        used_ += s.size();
    }

    // One data row: `lead` and `last` (the dimension fields, each with its comma), then the
    // value field, quoted when `quote` is set, then `tail` (the fields after the value, each
    // with its leading comma), then a line feed.
    void put_row(std::string_view lead, std::string_view last, std::string_view value, bool quote,
                 std::string_view tail = {}) {
        char* const start = room(lead.size() + last.size() + 2 * value.size() + tail.size() + 3);
        char* p = copy_short(start, lead);
        p = copy_short(p, last);
        if (quote) {
            *p++ = '"';
            for (char c : value) {
                if (c == '"') *p++ = '"';
                *p++ = c;
            }
            *p++ = '"';
        } else {
            p = copy_short(p, value);
        }
        if (!tail.empty()) p = copy_short(p, tail);
        *p++ = '\n';
        used_ += p - start;
    }

    // Drops what is buffered; nothing more is handed over.
    void discard() {
        used_ = 0;
        failed_ = true;
    }

    // Hands everything buffered to the sink; once it refuses or throws, nothing more is
    // handed over.
    void flush() {
        if (used_ && !failed_) {
            failed_ = true;
            failed_ = !sink_.write(buf_.get(), used_);
        }
        used_ = 0;
    }

private:
    char* room(size_t n) {
        if (n > capacity_ - used_) {
            flush();
            if (n > capacity_) {
                capacity_ = n;
                buf_.reset(new char[capacity_]);
            }
        }
        return buf_.get() + used_;
    }

    byte_sink& sink_;
    size_t capacity_ = size_t(1) << 18;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace cubeflat_core
