#pragma once

// Input and output of bytes: the sources and sinks the converter reads and writes in large
// chunks, and the line reader that splits the input at any kind of line end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace cubeflat_core {

// Called before every read of the input and every write of the output, EINTR retries
// included, so that a pending signal stops a conversion: it throws to stop it. Null when there
// is nothing to check.
using interrupt_check = void (*)();

// What an interrupt_check throws to stop a read or a write for a signal; an Arrow stream
// reports it as EINTR.
struct interrupted : std::runtime_error {
    interrupted() : std::runtime_error("interrupted by a signal") {}
};

// Calls an interrupt_check once every `every` ticks, so that loops over items or cells that
// read and write nothing for long still stop soon, at the cost of a counter per item.
class interrupt_ticker {
public:
    explicit interrupt_ticker(interrupt_check check, unsigned every = 1u << 14) : check_(check), every_(every) {}
    void tick() {
        if (++count_ >= every_) {
            count_ = 0;
            if (check_) check_();
        }
    }
    // Counts `ticks` at once, for work done in one go, such as a pass over a long text.
    void advance(size_t ticks) {
        if (ticks >= every_ - count_) {
            count_ = 0;
            if (check_) check_();
        } else {
            count_ += static_cast<unsigned>(ticks);
        }
    }

private:
    interrupt_check check_;
    unsigned every_;
    unsigned count_ = 0;
};

// The converter pulls input and pushes output in large chunks through these, so that a
// stream, a file descriptor or a Python object costs one virtual call per chunk, not per byte.
struct byte_source {
    virtual ~byte_source() = default;
    // Fills up to `n` bytes of `buf`; returns 0 only at the end of the input.
    virtual size_t read(char* buf, size_t n) = 0;
};

struct byte_sink {
    virtual ~byte_sink() = default;
    // Returns false once the sink accepts no further output.
    virtual bool write(const char* data, size_t n) = 0;
};

// Splits the input into lines at LF, CR LF and lone CR, so every kind of line end reads
// alike without a normalised copy of the input. Lines are views into one reused buffer,
// which grows only for a line longer than itself.
class line_reader {
public:
    explicit line_reader(byte_source& source) : source_(source) {}

    // Sets `line` to the next line without its line end, valid until the next call.
    // Returns false at the end of the input. Exceptions of the source propagate.
    bool next(std::string_view& line) { return read(line, cut::never); }

    // Like next, but a line that does not fit the buffer comes in parts, each ending after a
    // blank (space, tab, VT or FF), so that no blank-separated token is cut and a line of any
    // length costs no more memory than its longest token.
    bool next_part(std::string_view& part) { return read(part, cut::after_blank); }

    // Like next, but a line longer than the buffer comes in pieces as long as the buffer, cut
    // at any byte (inside a quoted string or a UTF-8 character too), for a reader that joins
    // them again: a line of any length then costs no more buffer than a short one.
    bool next_piece(std::string_view& piece) { return read(piece, cut::anywhere); }

    // Shortens `piece`, the piece or part last returned or a view of its end, to end after
    // its last blank, and makes the rest come again at the next call, so that a reader of
    // parts that takes over from a reader of pieces gets no token cut. Leaves a piece that
    // ended its line alone.
    void keep_whole_tokens(std::string_view& piece) {
        if (line_ended_) return;
        size_t keep = piece.size();
        while (keep > 0 && !is_blank(piece[keep - 1])) --keep;
        begin_ = static_cast<size_t>(piece.data() + keep - buf_.get());
        scanned_ = 0;
        unbroken_ = 0;
        piece = piece.substr(0, keep);
    }

    // Whether the line or part last returned ends its line.
    bool line_ended() const { return line_ended_; }

    // What has been read from `p`, a byte of the line or part last returned, on: for a reader
    // that takes over the input there. Valid until the next call.
    std::string_view read_from(const char* p) const { return std::string_view(p, buf_.get() + end_ - p); }

    // Where `p`, a byte of the line or part last returned, stands in the input.
    uint64_t offset_of(const char* p) const { return dropped_ + static_cast<uint64_t>(p - buf_.get()); }
    // The number of the line that the line or part last returned belongs to, from 1.
    uint64_t line_number() const { return line_number_; }

private:
    static constexpr size_t initial_capacity = size_t(1) << 16;

    enum class cut { never, after_blank, anywhere };

    bool read(std::string_view& line, cut how) {
        for (;;) {
            const char* begin = buf_.get() + begin_;
            const char* end = buf_.get() + end_;
            const char* from = begin + scanned_;
            // Lines ending in a lone CR would otherwise search the rest of the buffer for a
            // LF once per line.
            if (!lf_known_ || buf_.get() + lf_ < from) {
                auto found = static_cast<const char*>(std::memchr(from, '\n', end - from));
                lf_ = (found ? found : end) - buf_.get();
                lf_known_ = true;
            }
            const char* lf = lf_ < end_ ? buf_.get() + lf_ : nullptr;
            const char* stop = lf ? lf : end;
            auto cr = static_cast<const char*>(std::memchr(from, '\r', stop - from));
            if (cr && (cr + 1 < end || at_end_)) {
                bool crlf = cr + 1 < end && cr[1] == '\n';
                return take(line, cr - begin, (cr - begin) + (crlf ? 2 : 1), true);
            }
            if (!cr && lf) return take(line, lf - begin, (lf - begin) + 1, true);
            if (!cr && at_end_) return end_ > begin_ && take(line, end_ - begin_, end_ - begin_, true);
            // A CR as the last byte read may still be followed by its LF.
            scanned_ = (cr ? cr : end) - begin;
            if (how == cut::after_blank) {
                const char* at = begin + scanned_;
                while (at > begin + unbroken_ && !is_blank(at[-1])) --at;
                if (at > begin + unbroken_) return take(line, at - begin, at - begin, false);
                unbroken_ = scanned_;
            }
            // Only a line that fills the whole buffer is cut, so that a piece that does not end
            // its line holds the whole buffer, but for a last CR that may begin a CR LF.
            if (how == cut::anywhere && begin_ == 0 && end_ == capacity_ && scanned_ > 0)
                return take(line, scanned_, scanned_, false);
            fill();
        }
    }

    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

    bool take(std::string_view& line, size_t length, size_t consumed, bool ends_line) {
        line = std::string_view(buf_.get() + begin_, length);
        line_number_ += line_ended_;
        begin_ += consumed;
        scanned_ = 0;
        unbroken_ = 0;
        line_ended_ = ends_line;
        return true;
    }

    void fill() {
        lf_known_ = false;
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            dropped_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity_) grow();
        size_t n = source_.read(buf_.get() + end_, capacity_ - end_);
        if (n == 0) at_end_ = true;
        end_ += n;
    }

    void grow() {
        size_t capacity = capacity_ ? capacity_ * 2 : initial_capacity;
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        capacity_ = capacity;
    }

    byte_source& source_;
    std::unique_ptr<char[]> buf_{new char[1]};
    size_t capacity_ = 0;
    uint64_t dropped_ = 0;  // input bytes moved out of the buffer
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t scanned_ = 0;  // bytes after begin_ known to hold no line end
    size_t unbroken_ = 0; // bytes after begin_ known to hold no blank to cut a part after
    size_t lf_ = 0;       // offset of the first LF at or after the scan, or end_ for none
    bool lf_known_ = false;
    bool at_end_ = false;
    bool line_ended_ = true;
    uint64_t line_number_ = 0;
};

// Reads through the buffer of a std::istream.
class stream_source : public byte_source {
public:
    explicit stream_source(std::istream& in, interrupt_check check = nullptr);
    size_t read(char* buf, size_t n) override;

private:
    std::streambuf* buf_;
    interrupt_check check_;
};

// Reads bytes it shares with its owners, such as a table that opens a pass over them more
// than once, from `start` on.
class memory_source : public byte_source {
public:
    explicit memory_source(std::shared_ptr<const std::string> data, interrupt_check check = nullptr,
                           size_t start = 0)
        : data_(std::move(data)), check_(check), at_(std::min(start, data_->size())) {}
    size_t read(char* buf, size_t n) override;

private:
    std::shared_ptr<const std::string> data_;
    interrupt_check check_;
    size_t at_ = 0;
};

// Reads `first`, then what `rest` holds: for a reader that takes over from a line_reader
// (see line_reader::read_from). `first` must outlive it.
class joined_source : public byte_source {
public:
    joined_source(std::string_view first, byte_source& rest) : first_(first), rest_(rest) {}
    size_t read(char* buf, size_t n) override {
        if (first_.empty()) return rest_.read(buf, n);
        n = std::min(n, first_.size());
        std::memcpy(buf, first_.data(), n);
        first_.remove_prefix(n);
        return n;
    }

private:
    std::string_view first_;
    byte_source& rest_;
};

// Writes to a std::ostream; false once the stream has failed.
class stream_sink : public byte_sink {
public:
    explicit stream_sink(std::ostream& out, interrupt_check check = nullptr) : out_(out), check_(check) {}
    bool write(const char* data, size_t n) override;

private:
    std::ostream& out_;
    interrupt_check check_;
};

// Owns a file descriptor; closing reports whether everything written reached the file.
class file {
public:
    explicit file(int fd) : fd_(fd) {}
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();
    int fd() const { return fd_; }
    bool close();

private:
    int fd_;
};

// Reads a file descriptor. Throws std::runtime_error("Failed to read input file") on a
// read error; retries on EINTR.
class file_source : public byte_source {
public:
    explicit file_source(int fd, interrupt_check check = nullptr) : fd_(fd), check_(check) {}
    size_t read(char* buf, size_t n) override;

private:
    int fd_;
    interrupt_check check_;
};

// Writes a file descriptor to the last byte; false, for good, after the first failure, whose
// errno error() then holds (EIO for a write that took nothing).
class file_sink : public byte_sink {
public:
    explicit file_sink(int fd, interrupt_check check = nullptr) : fd_(fd), check_(check) {}
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    bool write(const char* data, size_t n) override;

private:
    int fd_;
    interrupt_check check_;
    int error_ = 0;
};

}  // namespace cubeflat_core
