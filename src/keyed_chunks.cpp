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
size_t keyed_chunks::last_row_start(const std::string& block, size_t& floor) const {
    const char* b = block.data();
    size_t tail = line_start_before(b, floor, block.size());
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
std::vector<std::pair<size_t, size_t>> keyed_chunks::split(const std::string& block) const {
    std::vector<std::pair<size_t, size_t>> chunks;
    const char* b = block.data();
    const char* end = b + block.size();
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

// Reads the rows of the block's chunks, a chunk per task.
void keyed_chunks::read_block(const std::string& block, const std::atomic<bool>& stopping) {
    std::vector<std::pair<size_t, size_t>> spans = split(block);
    size_t first = chunks_.size();
    chunks_.resize(first + spans.size());
    run_tasks(spans.size(), threads_, [&](size_t i) {
        if (stopping) throw interrupted();
        chunk_rows& chunk = chunks_[first + i];
        const char* end = block.data() + spans[i].second;
        chunk.end = end;
        keyed_line_reader reader(keys_);
        byte_lines lines(block.data() + spans[i].first, end);
        std::string_view line;
        while (lines.next(line)) {
            reader.read(
                line, chunk.counts,
                [&](uint64_t number) { chunk.rows.push_back({number, 0, chunk.marks.size()}); },
                [] {},
                [&](std::string_view token, unsigned char, const char* text_end) {
                    chunk_rows::local_row& r = chunk.rows.back();
                    if (r.count++ % values_per_mark == 0) chunk.marks.push_back({token.data(), text_end});
                });
        }
    });
}

void keyed_chunks::read(byte_source& source, const std::atomic<bool>& stopping) {
    const size_t block_bytes = chunk_bytes_ > SIZE_MAX / chunks_per_block ? chunk_bytes_ : chunk_bytes_ * chunks_per_block;
    std::string carry;
    size_t floor = 0;
    for (bool ended = false; !ended;) {
        std::string block = std::move(carry);
        size_t at = block.size();
        // At least as much as is carried, so that a row longer than a block costs reads of
        // doubling size.
        block.resize(at + std::max(block_bytes, at));
        while (at < block.size()) {
            size_t got = source.read(&block[at], block.size() - at);
            if (got == 0) {
                ended = true;
                break;
            }
            at += got;
        }
        block.resize(at);
        size_t cut = ended ? block.size() : last_row_start(block, floor);
        if (cut == 0 && !ended) {
            carry = std::move(block);
            continue;
        }
        carry.assign(block, cut, std::string::npos);
        block.resize(cut);
        floor = 0;
        blocks_.push_back(std::move(block));
        read_block(blocks_.back(), stopping);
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
