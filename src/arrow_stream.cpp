#include "arrow_stream.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <system_error>

namespace cubeflat_core {

namespace {

struct stream_state {
    std::unique_ptr<batch_producer> producer;
    std::mutex pulling;
    // Set once, after the message, so get_last_error reads both without the lock.
    std::atomic<int> error{0};
    std::string message;
};

stream_state& state_of(ArrowArrayStream* stream) { return *static_cast<stream_state*>(stream->private_data); }

// Runs `step`, turning what it throws into the stream's error code and message.
template <class Step>
int guarded(ArrowArrayStream* stream, Step step) {
    stream_state& state = state_of(stream);
    std::unique_lock<std::mutex> lock(state.pulling, std::try_to_lock);
    // Another call is running: the producer decides how to wait, since it may have to let go of a
    // lock which that call needs to finish.
    if (!lock.owns_lock()) state.producer->wait_for(lock);
    // Looked at once the lock is held, since the call waited for may have failed; the producer is
    // not called again after an error.
    if (state.error) return state.error;
    std::string message;
    int error;
    try {
        step(*state.producer);
        return 0;
    } catch (const std::system_error& e) {
        // A code of 0 would read as success to the caller, so it becomes EIO.
        error = e.code().value() ? e.code().value() : EIO;
        message = e.what();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        message = "out of memory";
    } catch (const interrupted& e) {
        error = EINTR;
        message = e.what();
    } catch (const std::exception& e) {
        error = EINVAL;
        message = e.what();
    }
    state.message = std::move(message);
    state.error = error;
    return error;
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

// Nothing after the allocation can throw, so `out` is either filled whole or left untouched, and
// its release callback then owns the state.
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

// Reads through `inner` until a stop is asked for, then throws `interrupted`, so that the
// builder stops within one read where it reads much before a cell (a keyed data section is
// read whole at its first cell).
class stoppable_source : public byte_source {
public:
    stoppable_source(std::unique_ptr<byte_source> inner, const std::atomic<bool>& stopping)
        : inner_(std::move(inner)), stopping_(stopping) {}
    size_t read(char* buf, size_t n) override {
        if (stopping_) throw interrupted();
        return inner_->read(buf, n);
    }

private:
    std::unique_ptr<byte_source> inner_;
    const std::atomic<bool>& stopping_;
};

// Reads the header from `lines` into `header`; returns what follows "DATA=" on its line.
std::string_view read_into(line_reader& lines, px_header& header, const px_batches::options& opts,
                           interrupt_check check) {
    open_options options{opts.reading, true, opts.extra};
    options.reading.utf8 = true;
    std::string_view first_line = open_px(lines, header, options, check);
    countable_cells(header.shape);
    return first_line;
}

}  // namespace

std::shared_ptr<const px_header> px_batches::read_header(byte_source& source, const options& opts,
                                                         interrupt_check check) {
    auto header = std::make_shared<px_header>();
    line_reader lines(source);
    try {
        read_into(lines, *header, opts, check);
    } catch (const missing_data_error& e) {
        if (e.why() == missing_data_error::cause::no_data_line) throw;
        throw std::runtime_error(e.explained());
    }
    return header;
}

px_batches::px_batches(std::unique_ptr<byte_source> source, const options& opts, interrupt_check poll)
    : source_(std::make_unique<stoppable_source>(std::move(source), stopping_)),
      lines_(*source_),
      opts_(opts),
      poll_(poll) {
    auto header = std::make_shared<px_header>();
    std::string_view first_line = read_into(lines_, *header, opts, poll_);
    header_ = std::move(header);
    start(first_line);
}

px_batches::px_batches(std::unique_ptr<byte_source> data, std::shared_ptr<const px_header> header,
                       const options& opts, interrupt_check poll)
    : source_(std::make_unique<stoppable_source>(std::move(data), stopping_)),
      lines_(*source_),
      header_(std::move(header)),
      opts_(opts),
      poll_(poll) {
    size_t chunk_bytes = opts_.chunk_bytes ? opts_.chunk_bytes : size_t(1) << 17;
    const cube& c = header_->shape;
    if (opts_.threads > 1 && c.keys.empty())
        chunks_ = std::make_unique<data_chunks>(*source_, chunk_bytes, opts_.threads);
    else if (opts_.threads > 1 && row_keys::keys_first(c))
        keyed_ = std::make_unique<keyed_chunks>(c, chunk_bytes, opts_.threads);
    start({});
}

void px_batches::start(std::string_view first_line) {
    if (!keyed_) cells_ = std::make_unique<cell_reader>(lines_, first_line, header_->shape);
    writer_ = std::make_unique<arrow_writer>(header_->shape, opts_.include_codes, opts_.include_labels,
                                             opts_.batch_rows, poll_, &header_->meaning, opts_.extra);
}

px_batches::~px_batches() {
    stop_building();
    // The builder is joined by now, so no lock is needed. `has_built_` must be tested first:
    // moving `built_` out only copies the C struct, so a batch already taken leaves its release
    // pointer behind.
    if (has_built_ && built_.batch.release) built_.batch.release(&built_.batch);
}

void px_batches::schema(ArrowSchema* out) { writer_->schema(out); }

bool px_batches::next(ArrowArray* out) {
    if (taken_last_) return false;
    std::unique_lock<std::mutex> lock(handover_);
    if (!builder_.joinable()) {
        // Set before the thread starts, so the first batch is built without a further signal.
        wanted_ = true;
        builder_ = std::thread(&px_batches::build_ahead, this);
    }
    while (!has_built_) {
        // Often enough that a stop request is seen within a few milliseconds.
        if (changed_.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::no_timeout) continue;
        // The lock is let go so that the builder can hand over during the poll, and because
        // `stop_building` takes it. A signal missed meanwhile does no harm, as the loop tests
        // `has_built_` again.
        lock.unlock();
        try {
            if (poll_) poll_();
        } catch (...) {
            stop_building();
            throw;
        }
        lock.lock();
    }
    built taken = std::move(built_);
    has_built_ = false;
    if (taken.error) std::rethrow_exception(taken.error);
    // Records the end and returns false in one go; the builder has left its loop, so later pulls
    // must not wait for it.
    if (!taken.more) return !(taken_last_ = true);
    wanted_ = true;
    changed_.notify_all();
    *out = taken.batch;
    return true;
}

// The builder thread: one batch each time the consumer has taken the one before, until the
// end, a failure or a stop.
void px_batches::build_ahead() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(handover_);
            changed_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) return;
            wanted_ = false;
        }
        built result;
        try {
            // If this throws, `more` stays false, so a failure ends the thread just as the end of
            // the data does.
            result.more = build(&result.batch);
        } catch (...) {
            result.error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(handover_);
        built_ = std::move(result);
        has_built_ = true;
        changed_.notify_all();
        if (!built_.more) return;
    }
}

void px_batches::stop_building() {
    {
        std::lock_guard<std::mutex> lock(handover_);
        // Set under the lock, so that a builder between testing its condition and going to sleep
        // cannot miss the signal. The join comes after the lock is dropped, as the builder needs
        // it to hand over its last result.
        stopping_ = true;
        changed_.notify_all();
    }
    if (builder_.joinable()) builder_.join();
}

bool px_batches::build(ArrowArray* out) {
    if (chunks_) return build_in_parallel(out);
    if (keyed_) return build_keyed_in_parallel(out);
    // Small enough that a stop request is seen within a few milliseconds.
    constexpr size_t chunk = size_t(1) << 16;
    if (opts_.refuse_sparse) cells_->refuse_sparse_cube();
    while (!ended_ && !writer_->batch_full()) {
        if (stopping_) throw interrupted();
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

namespace cubeflat_core {

// Counts the tokens the batch needs, then reads the chunks that hold them at once, each into
// its own rows; ends as build does, with the same batches and the same failures.
bool px_batches::build_in_parallel(ArrowArray* out) {
    if (ended_) return false;
    size_t capacity = writer_->begin_fill();
    uint64_t cells = cube_cells(header_->shape);
    bool cube_ended = writer_->rows() >= cells;
    size_t want = cube_ended ? 0 : capacity;
    size_t rows = static_cast<size_t>(std::min<uint64_t>(want, chunks_->count_at_least(want)));
    if (stopping_) throw interrupted();
    const std::vector<data_chunk>& chunks = chunks_->chunks();
    std::vector<size_t> first_row;
    for (size_t at = 0; at < rows; at += chunks[first_row.size() - 1].tokens) first_row.push_back(at);
    size_t used = first_row.size();
    std::vector<arrow_writer::chunk_texts> texts(used);
    token_walk last;
    const char* bytes = chunks_->bytes();
    run_tasks(used, opts_.threads, [&](size_t i) {
        if (stopping_) throw interrupted();
        const data_chunk& chunk = chunks[i];
        size_t take = std::min<uint64_t>(chunk.tokens, rows - first_row[i]);
        token_walk walk = writer_->fill_chunk(bytes + chunk.begin, bytes + chunk.end, chunk.in_comment, first_row[i],
                                              take, texts[i]);
        if (i + 1 == used) last = walk;
    });
    writer_->end_fill(rows, texts, opts_.threads);
    if (used > 0) chunks_->drop(used - 1, last.tokens, last.stop);
    if (cube_ended || rows < want) {
        ended_ = true;
        if (opts_.strict) {
            cell_counts counts;
            counts.cells = cells;
            counts.given = writer_->rows();
            if (cube_ended) counts.surplus = chunks_->count_rest();
            require_full_counts(counts);
        }
    }
    if (writer_->pending_rows() == 0) return false;
    writer_->finish_batch(out);
    return true;
}

// Reads the whole data at the first batch, as cell_reader does; then builds each batch from
// ranges of its cells at once, each into its own rows; ends as build does, with the same
// batches and the same failures.
bool px_batches::build_keyed_in_parallel(ArrowArray* out) {
    if (ended_) return false;
    if (!keyed_read_) {
        keyed_read_ = true;
        keyed_->read(*source_, stopping_);
        if (opts_.refuse_sparse) refuse_sparse(keyed_->counts().cells, keyed_->values_held());
    }
    size_t capacity = writer_->begin_fill();
    uint64_t cells = keyed_->counts().cells, done = writer_->rows();
    size_t rows = done >= cells ? 0 : static_cast<size_t>(std::min<uint64_t>(capacity, cells - done));
    // Enough ranges to share out among the threads; small enough for a stop to be seen soon.
    size_t per_task = opts_.chunk_bytes ? opts_.chunk_bytes
                                        : std::clamp<size_t>(rows / (size_t(opts_.threads) * 4), 1024, size_t(1) << 16);
    size_t tasks = (rows + per_task - 1) / per_task;
    std::vector<arrow_writer::chunk_texts> texts(tasks);
    run_tasks(tasks, opts_.threads, [&](size_t i) {
        if (stopping_) throw interrupted();
        size_t first = i * per_task;
        writer_->fill_keyed(*keyed_, first, std::min(per_task, rows - first), texts[i]);
    });
    writer_->end_fill(rows, texts, opts_.threads);
    if (done >= cells) {
        ended_ = true;
        if (opts_.strict) require_full_counts(keyed_->counts());
    }
    if (writer_->pending_rows() == 0) return false;
    writer_->finish_batch(out);
    return true;
}

}  // namespace cubeflat_core
