#pragma once

// A PX source read as a stream of Arrow record batches, exported through the Arrow C stream
// interface.

#include "arrow_c_abi.h"
#include "arrow_writer.hpp"
#include "cells.hpp"
#include "data_chunks.hpp"
#include "header.hpp"
#include "input.hpp"
#include "keyed_chunks.hpp"
#include "px_file.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cubeflat_core {

// What an exported stream pulls its schema and batches from.
struct batch_producer {
    virtual ~batch_producer() = default;
    // Fills `out`; throws on failure.
    virtual void schema(ArrowSchema* out) = 0;
    // Fills `out` with the next batch, or returns false at the end; throws on failure.
    virtual bool next(ArrowArray* out) = 0;
    // Locks `stream_lock`, which another thread pulling from the stream holds; a producer
    // whose pulls let go of a lock of their own meanwhile (Python's) lets it go here too.
    virtual void wait_for(std::unique_lock<std::mutex>& stream_lock) { stream_lock.lock(); }
};

// Moves `producer` into `out`, which then owns it. Threads may call the stream at once: each
// call waits for the one before it to finish. A failure of the producer becomes the
// stream's error code (std::system_error: its errno; std::bad_alloc: ENOMEM; interrupted:
// EINTR; any other std::exception: EINVAL) and its message get_last_error(); the stream then
// returns that error from every later call.
void export_stream(std::unique_ptr<batch_producer> producer, ArrowArrayStream* out);

// One pass over a PX source: the header is read at construction, or given, then batches of up
// to `batch_rows` cells are built on a thread of its own, which starts at the first pull and
// builds the next batch while the consumer handles the one it got (one batch ahead at most).
// `poll` (not null) is called every so many header and dictionary items, and on the pulling
// thread every few milliseconds while it waits for a batch; what it throws stops the build and
// reaches the consumer. Failures of the build reach the consumer at the pull of the batch that
// failed, as if it had been built then.
class px_batches : public batch_producer {
public:
    struct options {
        bool include_codes = false;
        bool include_labels = true;
        // Fail when the data does not fill the cube exactly.
        bool strict = true;
        // Fail for a keyed cube far larger than its data (see cell_reader::refuse_sparse_cube).
        bool refuse_sparse = true;
        // Language and encoding; names, labels, codes and symbols are always UTF-8.
        reading_options reading;
        size_t batch_rows = size_t(1) << 20;
        // Columns added to the plain ones (see arrow_writer).
        annotations extra;
        // Threads that read the data and build a batch at once (see run_tasks), when the data
        // is read from a header given apart; 1 builds it on the stream's own thread alone, and
        // so does keyed data whose keyed dimensions do not come first (row_keys::in_order).
        unsigned threads = 1;
        // Bytes of data each of those threads reads at a time, and cells of keyed data each
        // builds at a time; 0 for the usual sizes. For tests.
        size_t chunk_bytes = 0;
    };

    // Opens `source` (see open_px) in the language and encoding of `opts`, names, labels and
    // codes in UTF-8, with the meaning of its cells, calling `check` (when set) every so many
    // items. Throws the errors of the header reader (no "DATA=" line, a UTF-16 file) and the
    // option_error of resolve_cube and what countable_cells throws; exceptions of the source and
    // the check propagate.
    // Allocates the model and the cube.
    static std::shared_ptr<const px_header> read_header(byte_source& source, const options& opts,
                                                        interrupt_check check);

    // Reads the header, then the data, from `source`. Throws what read_header throws.
    px_batches(std::unique_ptr<byte_source> source, const options& opts, interrupt_check poll);
    // Reads the data of `header`'s source from `data`, which starts at header->data_offset.
    px_batches(std::unique_ptr<byte_source> data, std::shared_ptr<const px_header> header, const options& opts,
               interrupt_check poll);
    // Stops the build and waits for its thread; releases a batch built but not pulled.
    ~px_batches() override;

    const cube& shape() const { return header_->shape; }
    const dimension_model& model() const { return header_->model; }
    void schema(ArrowSchema* out) override;
    // In strict mode, throws the errors of cell_reader::require_full_cube once the data has ended.
    bool next(ArrowArray* out) override;

private:
    // What the builder hands over: a batch, the end, or the failure of the build.
    struct built {
        ArrowArray batch{};
        bool more = false;
        std::exception_ptr error;
    };

    void start(std::string_view first_line);
    bool build(ArrowArray* out);
    bool build_in_parallel(ArrowArray* out);
    // Not inlined into build, whose cell loop it would crowd.
    [[gnu::noinline]] bool build_keyed_in_parallel(ArrowArray* out);
    void build_ahead();
    void stop_building();

    // Set to stop the builder; first, since the source checks it.
    std::atomic<bool> stopping_{false};
    std::unique_ptr<byte_source> source_;
    line_reader lines_;
    std::shared_ptr<const px_header> header_;
    std::unique_ptr<cell_reader> cells_;
    std::unique_ptr<arrow_writer> writer_;
    std::unique_ptr<data_chunks> chunks_;  // for a batch of dense data built on several threads
    std::unique_ptr<keyed_chunks> keyed_;  // for keyed data, read on several threads
    bool keyed_read_ = false;
    options opts_;
    interrupt_check poll_;
    bool ended_ = false;       // the builder's: the cells have ended
    bool taken_last_ = false;  // the consumer's: it was told of the end

    // Shared with the builder thread, under `handover_`.
    std::mutex handover_;
    std::condition_variable changed_;
    bool wanted_ = false;     // the consumer took the last batch: build the next one
    bool has_built_ = false;  // `built_` holds what the builder handed over
    built built_;
    std::thread builder_;
};

}  // namespace cubeflat_core
