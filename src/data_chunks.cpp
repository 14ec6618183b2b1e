#include "data_chunks.hpp"

#include "thread_pool.hpp"

#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cubeflat_core {

namespace {

constexpr size_t min_read = size_t(1) << 16;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The bits set in a 16-bit mask, without a library call where the processor lacks a popcount.
unsigned ones(unsigned x) {
    x -= (x >> 1) & 0x5555u;
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// The tokens of [p, end), which holds no ";": the runs of bytes that are not blanks, counted
// sixteen bytes at a time where the processor allows, since the first pass reads every byte.
uint64_t count_runs(const char* p, const char* end) {
    uint64_t runs = 0;
    bool in_run = false;  // the byte before p is no blank
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
    unsigned before = 0;  // 1 when the byte before the block is no blank
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Tab, line feed, vertical tab, form feed and carriage return are 0 to 4 after a tab.
        __m128i from_tab = _mm_sub_epi8(bytes, tab);
        __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, space),
                                     _mm_cmpeq_epi8(_mm_min_epu8(from_tab, four), from_tab));
        unsigned in_token = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
        runs += ones(in_token & ~((in_token << 1) | before));
        before = in_token >> 15;
    }
    in_run = before;
#endif
    for (; p < end; ++p) {
        bool in_token = class_of(*p) != byte_class::blank;
        runs += in_token && !in_run;
        in_run = in_token;
    }
    return runs;
}

// What walk_tokens(p, end, in_comment, UINT64_MAX, ...) finds, but for where it stops.
token_walk count_tokens(const char* p, const char* end, bool in_comment) {
    token_walk walk;
    while (p < end) {
        if (in_comment) {
            while (p < end && !is_line_end(*p)) ++p;
            if (p == end) break;
            in_comment = false;
        }
        auto semicolon = static_cast<const char*>(std::memchr(p, ';', end - p));
        walk.tokens += count_runs(p, semicolon ? semicolon : end);
        if (!semicolon) break;
        p = semicolon + 1;
        in_comment = true;
    }
    walk.in_comment = in_comment;
    return walk;
}

// What the first pass finds in a chunk for either state at its start: its tokens, and
// whether it ends after a ";" of a line not yet ended. Past its first line end both states
// read alike.
struct chunk_count {
    uint64_t tokens_from_code = 0;
    uint64_t tokens_from_comment = 0;
    bool has_line_end = false;
    bool ends_in_comment = false;  // from code; from a comment too when it has a line end

    static chunk_count of(const char* begin, const char* end) {
        const char* line_end = begin;
        while (line_end < end && !is_line_end(*line_end)) {
            auto lf = static_cast<const char*>(std::memchr(line_end, '\n', end - line_end));
            auto cr = static_cast<const char*>(std::memchr(line_end, '\r', (lf ? lf : end) - line_end));
            line_end = cr ? cr : lf ? lf : end;
        }
        chunk_count count;
        token_walk first = count_tokens(begin, line_end, false);
        token_walk rest = count_tokens(line_end, end, false);
        count.tokens_from_code = first.tokens + rest.tokens;
        count.tokens_from_comment = rest.tokens;
        count.has_line_end = line_end < end;
        count.ends_in_comment = count.has_line_end ? rest.in_comment : first.in_comment;
        return count;
    }
};

}  // namespace

uint64_t data_chunks::count_at_least(uint64_t tokens) {
    while (tokens_ < tokens && !(ended_ && counted_ == bytes_.size())) {
        if (!ended_) {
            // Enough bytes for the tokens wanted at the bytes per token seen so far, and at
            // least as many as wait uncounted, so that a token longer than a read costs
            // reads of doubling size.
            double per_token = counted_tokens_ ? double(counted_bytes_) / double(counted_tokens_) : 8.0;
            double wanted = double(tokens - tokens_) * per_token * 1.05;
            size_t want = wanted > double(size_t(1) << 30) ? size_t(1) << 30 : static_cast<size_t>(wanted);
            read_more(std::max({want, min_read, bytes_.size() - counted_}));
        }
        count_new_bytes();
    }
    return tokens_;
}

void data_chunks::read_more(size_t want) {
    size_t keep = chunks_.empty() ? counted_ : chunks_.front().begin;
    if (keep > 0) {
        bytes_.erase(0, keep);
        counted_ -= keep;
        for (data_chunk& chunk : chunks_) chunk.begin -= keep, chunk.end -= keep;
    }
    size_t at = bytes_.size();
    bytes_.resize(at + want);
    while (at < bytes_.size()) {
        size_t got = source_.read(&bytes_[at], bytes_.size() - at);
        if (got == 0) {
            ended_ = true;
            break;
        }
        at += got;
    }
    bytes_.resize(at);
}

void data_chunks::count_new_bytes() {
    size_t limit = bytes_.size();
    if (!ended_) {
        // The bytes after the last blank may be the start of a token that the next read ends.
        while (limit > counted_ && class_of(bytes_[limit - 1]) != byte_class::blank) --limit;
    }
    if (limit <= counted_) return;
    const char* data = bytes_.data();
    size_t first = chunks_.size();
    for (size_t begin = counted_; begin < limit;) {
        size_t end = begin + std::min(chunk_bytes_, limit - begin);
        while (end < limit && class_of(data[end]) != byte_class::blank) ++end;
        chunks_.push_back({begin, end, 0, false});
        begin = end;
    }
    std::vector<chunk_count> counts(chunks_.size() - first);
    run_tasks(counts.size(), threads_, [&](size_t i) {
        const data_chunk& chunk = chunks_[first + i];
        counts[i] = chunk_count::of(data + chunk.begin, data + chunk.end);
    });
    bool in_comment = counted_in_comment_;
    for (size_t i = 0; i < counts.size(); ++i) {
        data_chunk& chunk = chunks_[first + i];
        chunk.in_comment = in_comment;
        chunk.tokens = in_comment ? counts[i].tokens_from_comment : counts[i].tokens_from_code;
        in_comment = counts[i].has_line_end ? counts[i].ends_in_comment : in_comment || counts[i].ends_in_comment;
        tokens_ += chunk.tokens;
        counted_tokens_ += chunk.tokens;
    }
    counted_bytes_ += limit - counted_;
    counted_ = limit;
    counted_in_comment_ = in_comment;
}

void data_chunks::drop(size_t chunk, uint64_t tokens, const char* stop) {
    for (size_t i = 0; i < chunk && i < chunks_.size(); ++i) tokens_ -= chunks_[i].tokens;
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(std::min(chunk, chunks_.size())));
    if (tokens == 0 || chunks_.empty()) return;
    // Right after a token: outside a comment.
    data_chunk& first = chunks_.front();
    first.begin = static_cast<size_t>(stop - bytes_.data());
    first.tokens -= tokens;
    first.in_comment = false;
    tokens_ -= tokens;
}

uint64_t data_chunks::count_rest() {
    uint64_t rest = 0;
    for (;;) {
        rest += tokens_;
        drop(chunks_.size(), 0, nullptr);
        if (ended_ && counted_ == bytes_.size()) return rest;
        if (!ended_) read_more(std::max(size_t(1) << 22, bytes_.size() - counted_));
        count_new_bytes();
    }
}

}  // namespace cubeflat_core
