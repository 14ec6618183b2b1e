#include "csv_writer.hpp"

#include "column_names.hpp"
#include "csv_rows.hpp"
#include "data_chunks.hpp"
#include "thread_pool.hpp"
#include "utils.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace cubeflat_core {

namespace {

// UTF-8 output is meant for tools that read it as a table, so its names are made unique
// there; otherwise the header keeps the file's names as they stand.
void write_header_line(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
                       const table_meaning* meaning, annotations extra, out_buffer& out) {
    std::vector<std::string> names = column_names(c, include_codes, include_labels, dated,
                                                  extra.code_names ? &meaning->identifiers : nullptr);
    std::vector<std::string> cell_columns{"value", "symbol"};
    if (extra.units) cell_columns.push_back("unit");
    if (extra.notes) cell_columns.insert(cell_columns.end(), {"flag", "note"});
    if (c.decoder) make_names_unique(names, cell_columns);
    std::string line;
    for (const std::string& name : names) {
        if (!line.empty()) line += ',';
        append_csv_field(line, name);
    }
    for (const std::string& name : cell_columns)
        if (name != "symbol") line += "," + name;
    out.append(line + "\n");
}

// By dimension: whether it gets a date column.
std::vector<bool> dated_dimensions(const cube& c, const table_meaning* meaning, annotations extra) {
    std::vector<bool> dated(c.dims.size(), false);
    if (meaning && extra.dates)
        for (size_t d = 0; d < dated.size(); ++d) dated[d] = meaning->time[d].time;
    return dated;
}

template <bool annotated>
void write_rows(const csv_fields& fields, cell_reader& cells, out_buffer& out, interrupt_check check) {
    csv_rows rows(fields, cells.position());
    interrupt_ticker ticker(check);
    std::string_view value;
    while (!out.failed() && cells.next(value)) {
        try {
            ticker.tick();
        } catch (...) {
            out.discard();  // a stopped conversion hands nothing more to the sink
            throw;
        }
        rows.template write<annotated>(value, cells.special(), cells.high(), cells.position(), cells.changed_from(),
                                       out);
    }
}

// Writes into `into` the rows of the first `take` tokens of [begin, end), a chunk of dense
// data (see walk_tokens), the first of which is the cell numbered `first_cell`. Flattened as
// write_csv is.
template <bool annotated>
[[gnu::flatten]] token_walk write_chunk(const csv_fields& fields, const cube& c, const data_chunk& chunk,
                                        const char* bytes, uint64_t first_cell, uint64_t take, std::string& into) {
    odometer cells(c);
    cells.seek(first_cell);
    csv_rows rows(fields, cells.position());
    out_buffer out(into);
    size_t from = 0;
    token_walk walk = walk_tokens(bytes + chunk.begin, bytes + chunk.end, chunk.in_comment, take,
                                  [&](std::string_view token, unsigned char kinds) {
                                      rows.template write<annotated>(token, kinds & byte_class::special,
                                                                     kinds & byte_class::high, cells.position(), from,
                                                                     out);
                                      from = cells.advance();
                                  });
    out.flush();
    return walk;
}

}  // namespace

// Flattened so that the cell walk and the field writers are inlined into this loop however
// many other callers (the checker, the Arrow writer) they have.
[[gnu::flatten]] void write_csv(const cube& c, cell_reader& cells, bool include_codes, bool include_labels,
                                out_buffer& out, interrupt_check check, const table_meaning* meaning,
                                annotations extra) {
    std::vector<bool> dated = dated_dimensions(c, meaning, extra);
    if (!meaning) extra = {};
    write_header_line(c, include_codes, include_labels, dated, meaning, extra, out);
    csv_fields fields(c, include_codes, include_labels, dated, meaning, extra, check);
    if (extra.units || extra.notes)
        write_rows<true>(fields, cells, out, check);
    else
        write_rows<false>(fields, cells, out, check);
}

}  // namespace cubeflat_core

namespace cubeflat_core {

namespace {

// The buffers of a group of chunks, handed to the sink in file order by whichever thread
// completes the next one to hand over, so that the threads that format share the kernel's
// write, the longest task, and no thread of its own competes with them for the cores.
class in_order_writes {
public:
    explicit in_order_writes(byte_sink& sink) : sink_(sink) {}

    // A new group of `n` buffers, none done yet.
    void start(size_t n) {
        done_.assign(n, false);
        next_ = 0;
    }

    // Notes buffers[i] done; when no thread is handing over, hands over every done buffer from
    // the next one on, on this thread. After an exception of the sink nothing more is handed over.
    void done(size_t i, const std::vector<std::string>& buffers) {
        std::unique_lock<std::mutex> lock(lock_);
        done_[i] = true;
        if (writing_) return;
        writing_ = true;
        while (!refused_ && next_ < done_.size() && done_[next_]) {
            const std::string& buffer = buffers[next_++];
            lock.unlock();
            bool written = sink_.write(buffer.data(), buffer.size());
            lock.lock();
            if (!written) refused_ = true;
        }
        writing_ = false;
    }

    // Whether the sink has refused a write.
    bool refused() const { return refused_; }

private:
    byte_sink& sink_;
    std::mutex lock_;
    std::vector<bool> done_;
    size_t next_ = 0;
    bool writing_ = false;
    std::atomic<bool> refused_{false};
};

}  // namespace

void write_csv_in_parallel(const cube& c, byte_source& data, bool include_codes, bool include_labels,
                           byte_sink& sink, interrupt_check check, const table_meaning* meaning,
                           annotations extra, unsigned threads, size_t chunk_bytes, bool strict) {
    std::vector<bool> dated = dated_dimensions(c, meaning, extra);
    if (!meaning) extra = {};
    {
        out_buffer header(sink);
        write_header_line(c, include_codes, include_labels, dated, meaning, extra, header);
        header.flush();
        if (header.failed()) return;
    }
    csv_fields fields(c, include_codes, include_labels, dated, meaning, extra, check);
    bool annotated = extra.units || extra.notes;
    if (chunk_bytes == 0) chunk_bytes = size_t(1) << 13;
    data_chunks chunks(data, chunk_bytes, threads);
    // At 5 to 10 bytes a cell, a dozen chunks or more for each of a few threads, so that
    // threads seldom wait for the last chunk of a group. Beyond a few threads the kernel's
    // write takes longest, and larger groups would only hold more memory.
    const uint64_t group_cells = uint64_t(std::min(threads, 4u)) * 4 * chunk_bytes;
    const uint64_t cells = countable_cells(c);
    uint64_t written = 0;
    // Kept from group to group, so that their memory is used again (see out_buffer).
    std::vector<std::string> buffers;
    in_order_writes out(sink);
    for (;;) {
        if (check) check();
        uint64_t want = std::min(cells - written, group_cells);
        uint64_t rows = std::min(want, chunks.count_at_least(want));
        const std::vector<data_chunk>& chunk = chunks.chunks();
        std::vector<uint64_t> first_row;  // of each chunk that holds some of the rows
        for (uint64_t at = 0; at < rows; at += chunk[first_row.size() - 1].tokens) first_row.push_back(at);
        size_t used = first_row.size();
        if (buffers.size() < used) buffers.resize(used);
        out.start(used);
        token_walk last;
        run_tasks(used, threads, [&](size_t i) {
            if (out.refused()) return;
            uint64_t take = std::min(chunk[i].tokens, rows - first_row[i]);
            auto write = annotated ? write_chunk<true> : write_chunk<false>;
            token_walk walk = write(fields, c, chunk[i], chunks.bytes(), written + first_row[i], take, buffers[i]);
            if (i + 1 == used) last = walk;
            out.done(i, buffers);
        });
        if (out.refused()) return;
        if (used > 0) chunks.drop(used - 1, last.tokens, last.stop);
        written += rows;
        if (rows < want || written == cells) break;
    }
    if (!strict) return;
    cell_counts counts;
    counts.cells = cells;
    counts.given = written;
    if (written == cells) counts.surplus = chunks.count_rest();
    require_full_counts(counts);
}

}  // namespace cubeflat_core
