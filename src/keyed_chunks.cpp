#include "keyed_chunks.hpp"

#include "thread_pool.hpp"

#include <cstring>

namespace cubeflat_core {

namespace {

// Where the line that holds the byte before `to` starts, `from` at the latest: after the last
// LF or CR of [from, to).
size_t line_start_before(const char* b, size_t from, size_t to) {
    auto lf = static_cast<const char*>(memrchr(b + from, '\n', to - from));
    size_t after_lf = lf ? static_cast<size_t>(lf - b) + 1 : from;
    auto cr = static_cast<const char*>(memrchr(b + after_lf, '\r', to - after_lf));
    return cr ? static_cast<size_t>(cr - b) + 1 : after_lf;
}

constexpr size_t chunks_per_block = 128;

}  // namespace

keyed_chunks::keyed_chunks(const cube& c, size_t chunk_bytes, unsigned threads)
    : keys_(c), chunk_bytes_(std::max<size_t>(chunk_bytes, 1)), threads_(threads) {
    counts_.cells = countable_cells(c);
    counts_.given = counts_.cells;
}

bool keyed_chunks::starts_row(std::string_view line) const {
    std::string_view values;
    uint64_t number;
    return keys_.read_line(line, values, number) != row_keys::line_kind::continues;
}

// The start of the last line of `block` from `floor` on that starts a row, when it is not the
// block's first byte and its line end is in the block; else 0, with `floor` moved to the start
// of the line that the block leaves unended. Lines before `floor` start no row. (Where a CR
// ends the block and a LF begins the next, the LF reads as an empty line, which starts no row.)
size_t keyed_chunks::last_row_start(const data_block& block, size_t& floor) const {
    const char* b = block.bytes.get();
    size_t tail = line_start_before(b, floor, block.size);
    for (size_t start = tail; start > floor;) {
        size_t end = start - 1;  // a line end
        size_t begin = line_start_before(b, floor, end);
        if (begin > 0 && starts_row(std::string_view(b + begin, end - begin))) return begin;
        start = begin;
    }
    floor = tail;
    return 0;
}

// Chunks of about chunk_bytes_ that each start at the block's start or at a line that starts
// a row, as offsets.
std::vector<std::pair<size_t, size_t>> keyed_chunks::split(const data_block& block) const {
    std::vector<std::pair<size_t, size_t>> chunks;
    const char* b = block.bytes.get();
    const char* end = b + block.size;
    for (const char* begin = b; begin < end;) {
        const char* stop = end;
        if (size_t(end - begin) > chunk_bytes_) {
            byte_lines lines(begin + chunk_bytes_, end);
            std::string_view line;
            lines.next(line);  // the rest of the line at the cut
            for (const char* at = lines.position(); lines.next(line); at = lines.position()) {
                if (starts_row(line)) {
                    stop = at;
                    break;
                }
            }
        }
        chunks.emplace_back(begin - b, stop - b);
        begin = stop;
    }
    return chunks;
}

// Reads the rows of [begin, end) into `chunk`.
void keyed_chunks::read_chunk(const char* begin, const char* end, chunk_rows& chunk) const {
    chunk.end = end;
    keyed_line_reader reader(keys_);
    byte_lines lines(begin, end);
    std::string_view line;
    while (lines.next(line)) {
        reader.read(
            line, chunk.counts, [&](uint64_t number) { chunk.rows.push_back({number, 0, chunk.marks.size()}); },
            [] {},
            [&](std::string_view token, unsigned char, const char* text_end) {
                chunk_rows::local_row& r = chunk.rows.back();
                if (r.count++ % values_per_mark == 0) chunk.marks.push_back({token.data(), text_end});
            });
    }
}

// Reads the next block from `source`: the bytes of `carry`, then as many more, at least a
// block's worth, cut before its last line that starts a row, the rest left in `carry`; all of
// them once the data ends, which sets `ended`.
keyed_chunks::data_block keyed_chunks::next_block(byte_source& source, data_block& carry, bool& ended) const {
    const size_t block_bytes = chunk_bytes_ > SIZE_MAX / chunks_per_block ? chunk_bytes_ : chunk_bytes_ * chunks_per_block;
    size_t floor = 0;
    for (;;) {
        // At least as much as is carried, so that a row longer than a block costs reads of
        // doubling size.
        size_t capacity = carry.size + std::max(block_bytes, carry.size);
        data_block block{std::unique_ptr<char[]>(new char[capacity]), carry.size};
        if (carry.size) std::memcpy(block.bytes.get(), carry.bytes.get(), carry.size);
        while (block.size < capacity) {
            size_t got = source.read(block.bytes.get() + block.size, capacity - block.size);
            if (got == 0) {
                ended = true;
                break;
            }
            block.size += got;
        }
        size_t cut = ended ? block.size : last_row_start(block, floor);
        if (cut == 0 && !ended) {
            carry = std::move(block);
            continue;
        }
        carry = {std::unique_ptr<char[]>(new char[block.size - cut]), block.size - cut};
        std::memcpy(carry.bytes.get(), block.bytes.get() + cut, carry.size);
        block.size = cut;
        return block;
    }
}

void keyed_chunks::read(byte_source& source, const std::atomic<bool>& stopping) {
    data_block carry;
    bool ended = false;
    data_block next = next_block(source, carry, ended);
    for (bool last = false; !last;) {
        last = ended;
        blocks_.push_back(std::move(next));
        const char* bytes = blocks_.back().bytes.get();
        std::vector<std::pair<size_t, size_t>> spans = split(blocks_.back());
        size_t first = chunks_.size();
        chunks_.resize(first + spans.size());
        // Task 0 reads the next block while the others read this one's chunks.
        run_tasks(spans.size() + 1, threads_, [&](size_t i) {
            if (i == 0) {
                if (!last) next = next_block(source, carry, ended);
                return;
            }
            if (stopping) throw interrupted();
            read_chunk(bytes + spans[i - 1].first, bytes + spans[i - 1].second, chunks_[first + i - 1]);
        });
    }
    size_t total = 0;
    for (const chunk_rows& chunk : chunks_) total += chunk.rows.size();
    rows_.reserve(total);
    for (chunk_rows& chunk : chunks_) {
        for (const chunk_rows::local_row& r : chunk.rows)
            rows_.push_back({r.number, r.count, chunk.marks.data() + r.first_mark, chunk.end});
        counts_.surplus += chunk.counts.surplus;
        counts_.unmatched_rows += chunk.counts.unmatched_rows;
        std::vector<chunk_rows::local_row>().swap(chunk.rows);
    }
    held_ = keep_first_rows(rows_, keys_.cells_per_row(), counts_, [](const row&) {});
}

}  // namespace cubeflat_core
