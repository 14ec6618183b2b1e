#pragma once

// The output layer's buffer: every writer (CSV, PX) collects its bytes here and hands the sink
// large chunks.

#include "input.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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
    explicit out_buffer(byte_sink& sink) : sink_(&sink), own_(new char[capacity_]), buf_(own_.get()) {}
    // Collects into `into` instead, from its start, over the bytes it holds and growing it as
    // needed, so that a buffer handed on whole costs no copy; flush() cuts it to what was put.
    explicit out_buffer(std::string& into) : into_(&into), capacity_(into.size()), buf_(into.data()) {}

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
        if (into_) {
            into_->resize(used_);
            capacity_ = used_;
            buf_ = into_->data();
            return;
        }
        if (used_ && !failed_) {
            failed_ = true;
            failed_ = !sink_->write(buf_, used_);
        }
        used_ = 0;
    }

private:
    char* room(size_t n) {
        if (n > capacity_ - used_) make_room(n);
        return buf_ + used_;
    }

    void make_room(size_t n) {
        if (into_) {
            // Growing a string writes zeros up to its new size: a buffer used again, of about
            // the size it had, then grows by little.
            into_->resize(std::max({used_ + n, capacity_ + capacity_ / 8, size_t(1) << 16}));
            capacity_ = into_->size();
            buf_ = into_->data();
            return;
        }
        flush();
        if (n > capacity_) {
            capacity_ = n;
            own_.reset(new char[capacity_]);
            buf_ = own_.get();
        }
    }

    byte_sink* sink_ = nullptr;
    std::string* into_ = nullptr;
    size_t capacity_ = size_t(1) << 18;
    std::unique_ptr<char[]> own_;
    char* buf_;
    size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace cubeflat_core
