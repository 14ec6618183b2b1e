#include "arrow_stream.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

namespace cubeflat_core {

namespace {

struct stream_state {
    std::unique_ptr<batch_producer> producer;
    int error = 0;
    std::string message;
};

stream_state& state_of(ArrowArrayStream* stream) { return *static_cast<stream_state*>(stream->private_data); }

// Runs `step`, turning what it throws into the stream's error code and message.
template <class Step>
int guarded(ArrowArrayStream* stream, Step step) {
    stream_state& state = state_of(stream);
    if (state.error) return state.error;
    try {
        step(*state.producer);
        return 0;
    } catch (const std::system_error& e) {
        state.error = e.code().value() ? e.code().value() : EIO;
        state.message = e.what();
    } catch (const std::bad_alloc&) {
        state.error = ENOMEM;
        state.message = "out of memory";
    } catch (const interrupted& e) {
        state.error = EINTR;
        state.message = e.what();
    } catch (const std::exception& e) {
        state.error = EINVAL;
        state.message = e.what();
    }
    return state.error;
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    return guarded(stream, [&](batch_producer& p) { p.schema(out); });
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    return guarded(stream, [&](batch_producer& p) {
        // The end of the stream is a released array.
        if (!p.next(out)) out->release = nullptr;
    });
}

const char* get_last_error(ArrowArrayStream* stream) {
    stream_state& state = state_of(stream);
    return state.error ? state.message.c_str() : nullptr;
}

void release(ArrowArrayStream* stream) {
    delete static_cast<stream_state*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

void export_stream(std::unique_ptr<batch_producer> producer, ArrowArrayStream* out) {
    auto state = std::make_unique<stream_state>();
    state->producer = std::move(producer);
    out->get_schema = get_schema;
    out->get_next = get_next;
    out->get_last_error = get_last_error;
    out->release = release;
    out->private_data = state.release();
}

namespace {

// Reads the header from `lines` into `header`; returns what follows "DATA=" on its line.
std::string_view read_into(line_reader& lines, px_header& header, const px_batches::options& opts,
                           interrupt_check check) {
    std::string_view first_line = read_header(lines, header.model, check);
    header.data_offset = lines.offset_of(first_line.data());
    reading_options reading = opts.reading;
    reading.utf8 = true;
    header.shape = resolve_cube(header.model, reading, check);
    header.meaning = read_meaning(header.model, header.shape);
    return first_line;
}

}  // namespace

std::shared_ptr<const px_header> px_batches::read_header(byte_source& source, const options& opts,
                                                         interrupt_check check) {
    auto header = std::make_shared<px_header>();
    line_reader lines(source);
    read_into(lines, *header, opts, check);
    return header;
}

px_batches::px_batches(std::unique_ptr<byte_source> source, const options& opts, interrupt_check poll)
    : source_(std::move(source)), lines_(*source_), opts_(opts), poll_(poll) {
    auto header = std::make_shared<px_header>();
    std::string_view first_line = read_into(lines_, *header, opts, poll_);
    header_ = std::move(header);
    start(first_line);
}

px_batches::px_batches(std::unique_ptr<byte_source> data, std::shared_ptr<const px_header> header,
                       const options& opts, interrupt_check poll)
    : source_(std::move(data)), lines_(*source_), header_(std::move(header)), opts_(opts), poll_(poll) {
    start({});
}

void px_batches::start(std::string_view first_line) {
    cells_ = std::make_unique<cell_reader>(lines_, first_line, header_->shape);
    writer_ = std::make_unique<arrow_writer>(header_->shape, opts_.include_codes, opts_.include_labels,
                                             opts_.batch_rows, poll_, &header_->meaning, opts_.extra);
}

px_batches::~px_batches() = default;

void px_batches::schema(ArrowSchema* out) { writer_->schema(out); }

bool px_batches::next(ArrowArray* out) {
    // Small enough that a stop request is seen within a few milliseconds.
    constexpr size_t chunk = size_t(1) << 16;
    while (!ended_ && !writer_->batch_full()) {
        poll_();
        if (writer_->append(*cells_, chunk) < chunk && !writer_->batch_full()) {
            ended_ = true;
            if (opts_.strict) cells_->require_full_cube();
        }
    }
    if (writer_->pending_rows() == 0) return false;
    writer_->finish_batch(out);
    return true;
}

}  // namespace cubeflat_core
