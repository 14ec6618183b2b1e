// libFuzzer target: the PX writer fed Arrow streams built from arbitrary bytes. The bytes
// choose the columns and their formats, and then every length, offset, null count, buffer
// count, offset, view and dictionary index, each buffer allocated just as large as its
// array's length and offset require, so that any read beyond what the producer handed over
// traps under AddressSanitizer. The writer must refuse such a stream or write it; a second
// pass may differ from the first.

#include "px_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cubeflat_core;

// Hands out the fuzz bytes, zeros once they run out.
class bytes {
public:
    bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    // The same byte read as signed, so 0xff gives -1 and the lengths and offsets drawn from it can
    // be negative.
    int8_t small() { return static_cast<int8_t>(next()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const char* const names[] = {"a", "b", "value", "symbol", "a_code", "a_label", "unit", "a_date", "value", "b"};
// The position decides the role: of the 17 entries, 13 to 16 (c, s, i, L) become dictionary
// indices, so i and L stand here twice, once as plain integers. A new plain format must go before
// c.
const char* const formats[] = {"u", "U", "vu", "g", "f", "l", "L", "i", "n", "tdD", "d:10,2", "d:38,0", "d:9,1,32", "c", "s", "i", "L"};
constexpr int dictionary_formats = 4;  // the last ones: index types of a dictionary
// The constructor picks from these with a literal 4, which has to follow any change in their
// number.
const char* const entry_formats[] = {"u", "U", "vu", "n"};

// Owns every schema, array and buffer of the stream it builds.
class hostile_stream {
public:
    explicit hostile_stream(bytes& in) {
        int columns = 1 + in.next() % 4;
        schema_ = {"+s", "", nullptr, 0, columns, nullptr, nullptr, nullptr, nullptr};
        for (int c = 0; c < columns; ++c) {
            int f = in.next() % (sizeof formats / sizeof *formats);
            bool dictionary = f >= static_cast<int>(sizeof formats / sizeof *formats) - dictionary_formats;
            ArrowSchema* s = schema(formats[f], names[in.next() % (sizeof names / sizeof *names)]);
            if (dictionary) s->dictionary = schema(entry_formats[in.next() % 4], nullptr);
            fields_.push_back(s);
        }
        // Set only after the loop, since push_back may move the vector's storage and leave an
        // earlier pointer dangling.
        schema_.children = fields_.data();
        int batches = in.next() % 3;
        for (int b = 0; b < batches; ++b) batches_.push_back(batch(in));
    }

    const ArrowSchema& schema() const { return schema_; }
    const std::vector<ArrowArray*>& batches() const { return batches_; }

private:
    // Each schema has its own allocation, so the pointers in fields_ and in dictionary stay valid
    // while schemas_ grows.
    ArrowSchema* schema(const char* format, const char* name) {
        schemas_.push_back(std::make_unique<ArrowSchema>(ArrowSchema{format, name, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr}));
        return schemas_.back().get();
    }

    // The allocation has no slack. Size 0 still gives a non-null pointer, but one from which not
    // even a single byte may be read.
    void* buffer(bytes& in, size_t size) {
        buffers_.push_back(std::make_unique<uint8_t[]>(size));
        for (size_t i = 0; i < size; ++i) buffers_.back()[i] = in.next();
        return buffers_.back().get();
    }

    // The pointer list starts out all null and has one slot more than n_buffers, so it exists even
    // for an array of no buffers. Slots that column() does not fill stay null.
    ArrowArray* array(int64_t length, int64_t offset, int64_t n_buffers) {
        arrays_.push_back(std::make_unique<ArrowArray>());
        ArrowArray* a = arrays_.back().get();
        *a = ArrowArray{length, 0, offset, n_buffers, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
        pointers_.push_back(std::make_unique<const void*[]>(static_cast<size_t>(n_buffers) + 1));
        a->buffers = pointers_.back().get();
        return a;
    }

    // An array of `format`: mostly of the shape the format requires, sometimes not.
    ArrowArray* column(bytes& in, const ArrowSchema& s, int64_t least_length) {
        std::string f = s.format;
        int64_t offset = in.next() % 3;
        uint8_t shape = in.next();
        // From one row too few to three too many: with least_length 4, a shape of 4 gives 3 and a
        // shape of 3 gives 7.
        int64_t length = least_length + (shape & 3) - (shape & 4 ? 1 : 0);
        if (length < 0) length = 0;
        // Buffers are sized by this sum, because an array's offset skips rows at the front of its
        // own buffers.
        int64_t rows = offset + length;
        bool view = f == "vu";
        int variadic = view ? in.next() % 3 : 0;
        int64_t n_buffers = f == "n" ? 0 : f == "u" || f == "U" ? 3 : view ? 3 + variadic : 2;
        if (shape & 8) n_buffers = in.next() % 5;  // a lie
        if (view) variadic = n_buffers > 3 ? static_cast<int>(n_buffers - 3) : 0;  // as the buffers say: sizes has as many
        ArrowArray* a = array(length, offset, n_buffers);
        uint8_t nulls = in.next();
        // The count is drawn apart from the bitmap below, so they can disagree: nulls of 0x50
        // claims 5 nulls, perhaps more than there are rows, and leaves the bitmap out.
        a->null_count = nulls & 1 ? 0 : nulls & 2 ? -1 : nulls & 4 ? length : nulls >> 4;
        if (n_buffers > 0 && (nulls & 8)) a->buffers[0] = buffer(in, static_cast<size_t>((rows + 7) / 8));
        if (s.dictionary) {
            if (n_buffers > 1) a->buffers[1] = buffer(in, static_cast<size_t>(rows) * index_width(f));
            // Without this the schema promises a dictionary that the array lacks. The recursion
            // ends after one level, as entry schemas have no dictionary of their own.
            if (!(shape & 16)) a->dictionary = column(in, *s.dictionary, in.next() % 5);
        } else if (f == "u" || f == "U") {
            size_t width = f == "u" ? 4 : 8;
            auto* offsets = static_cast<uint8_t*>(buffer(in, static_cast<size_t>(rows + 1) * width));
            int64_t data = in.next() % 32;
            for (int64_t i = 0; i <= rows; ++i) {
                // Only the last offset is tied to the data's size. Those before it range from -128
                // to 127, so they may be negative, fall, or point past the data.
                int64_t v = i == rows ? data : in.small();
                std::memcpy(offsets + i * width, &v, width);  // little-endian: the low bytes
            }
            if (n_buffers > 1) a->buffers[1] = offsets;
            if (n_buffers > 2) a->buffers[2] = buffer(in, static_cast<size_t>(data));
        } else if (view) {
            auto* views = static_cast<uint8_t*>(buffer(in, static_cast<size_t>(rows) * 16));
            for (int64_t i = 0; i < rows; ++i) {
                // The remainder keeps its sign, so which runs from -3 to 3 and can name a buffer
                // before the first or after the last.
                int32_t length_of = in.small(), at = in.small(), which = in.small() % 4;
                std::memcpy(views + 16 * i, &length_of, 4);
                std::memcpy(views + 16 * i + 8, &which, 4);
                std::memcpy(views + 16 * i + 12, &at, 4);
            }
            if (n_buffers > 1) a->buffers[1] = views;
            auto* sizes = static_cast<int64_t*>(buffer(in, static_cast<size_t>(variadic) * 8));
            for (int b = 0; b < variadic; ++b) {
                sizes[b] = in.next() % 48;
                a->buffers[2 + b] = buffer(in, static_cast<size_t>(sizes[b]));
            }
            // In the Arrow layout the sizes come last, after the data buffers: with n_buffers 5
            // the data sits in slots 2 and 3 and the sizes in slot 4.
            if (n_buffers >= 3) a->buffers[n_buffers - 1] = sizes;
        } else if (f != "n" && n_buffers > 1) {
            a->buffers[1] = buffer(in, static_cast<size_t>(rows) * value_width(f));
        }
        if (shape & 32) a->n_children = 1;  // a lie: children it does not have
        if (shape & 64 && n_buffers > 1) a->buffers[1] = nullptr;
        return a;
    }

    static size_t index_width(const std::string& f) { return f == "c" ? 1 : f == "s" ? 2 : f == "i" ? 4 : 8; }

    static size_t value_width(const std::string& f) {
        // The 32-bit decimal must be caught here, before the test for a leading d gives it 16
        // bytes.
        if (f == "f" || f == "i" || f == "tdD" || f == "d:9,1,32") return 4;
        if (f[0] == 'd' && f != "tdD") return 16;
        return 8;
    }

    // One byte sets everything, with overlapping bits: a shape of 72 gives length 2, offset 1 and
    // a null first child, and the other children aim at 3 rows to cover both.
    ArrowArray* batch(bytes& in) {
        uint8_t shape = in.next();
        int64_t length = shape % 5;
        ArrowArray* b = array(length, (shape >> 3) % 2, 1);
        b->n_children = schema_.n_children - (shape & 128 ? 1 : 0);
        children_.push_back(std::make_unique<ArrowArray*[]>(static_cast<size_t>(schema_.n_children)));
        b->children = children_.back().get();
        // Runs over the schema's count, not the batch's, so when n_children is one short the last
        // child is built but not announced.
        for (int64_t c = 0; c < schema_.n_children; ++c)
            b->children[c] = shape & 64 && c == 0 ? nullptr : column(in, *fields_[c], b->offset + length);
        return b;
    }

    ArrowSchema schema_{};
    // Points into schemas_, as batches_ does into arrays_; neither owns anything.
    std::vector<ArrowSchema*> fields_;
    std::vector<std::unique_ptr<ArrowSchema>> schemas_;
    std::vector<std::unique_ptr<ArrowArray>> arrays_;
    std::vector<std::unique_ptr<const void*[]>> pointers_;
    std::vector<std::unique_ptr<ArrowArray*[]>> children_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<ArrowArray*> batches_;
};

// One per opening of the stream, so every pass starts again at batch 0 while the arrays themselves
// are shared.
struct pass_state {
    const hostile_stream* stream;
    size_t next = 0;
};

// Nothing is freed here or in release_array: the hostile_stream keeps the memory, which a later
// pass may hand out again.
void release_schema(ArrowSchema* s) { s->release = nullptr; }
void release_array(ArrowArray* a) { a->release = nullptr; }

int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    *out = static_cast<pass_state*>(s->private_data)->stream->schema();
    // The stored schema has a null release, which in the Arrow interface means already released,
    // so the copy needs a callback.
    out->release = release_schema;
    return 0;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<pass_state*>(s->private_data);
    if (st->next == st->stream->batches().size()) {
        // Success with a null release is how an Arrow stream signals its end.
        out->release = nullptr;
        return 0;
    }
    *out = *st->stream->batches()[st->next++];
    out->release = release_array;
    return 0;
}

// Neither callback above ever returns an error, so there is no message to give.
const char* get_last_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* s) {
    delete static_cast<pass_state*>(s->private_data);
    s->release = nullptr;
}

struct discard_sink : byte_sink {
    bool write(const char*, size_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bytes in(data, size);
    bool changes = in.next() & 1;
    hostile_stream first(in);
    // Built even when unused, from the bytes that first left over. Once those run out it is a
    // single u column named a, with no batches.
    hostile_stream second(in);  // the second pass, when it changes
    int opened = 0;
    stream_opener open = [&](ArrowArrayStream* out) {
        out->get_schema = get_schema;
        out->get_next = get_next;
        out->get_last_error = get_last_error;
        out->release = release_stream;
        // The counter moves only when changes is set: the first opening then gets first and each
        // later one second. release_stream deletes this state.
        out->private_data = new pass_state{changes && opened++ > 0 ? &second : &first};
    };
    discard_sink sink;
    try {
        // Both exception types below count as a refusal; any other, such as std::bad_alloc,
        // escapes and libFuzzer reports it as a crash.
        write_px(open, {}, sink);
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
