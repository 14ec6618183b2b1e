#include "data_chunks.hpp"

#include "thread_pool.hpp"

#include <limits>

namespace cubeflat_core {

namespace {

constexpr size_t min_read = size_t(1) << 16;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// What the first pass finds in a chunk for either state at its start: its tokens, and
// whether it ends after a ";" of a line not yet ended. Past its first line end both states
// read alike.
struct chunk_count {
    uint64_t tokens_from_code = 0;
    uint64_t tokens_from_comment = 0;
    bool has_line_end = false;
    bool ends_in_comment = false;  // from code; from a comment too when it has a line end

    static chunk_count of(const char* begin, const char* end) {
        auto none = [](std::string_view, unsigned char) {};
        const char* line_end = begin;
        while (line_end < end && !is_line_end(*line_end)) {
            auto lf = static_cast<const char*>(std::memchr(line_end, '\n', end - line_end));
            auto cr = static_cast<const char*>(std::memchr(line_end, '\r', (lf ? lf : end) - line_end));
            line_end = cr ? cr : lf ? lf : end;
        }
        chunk_count count;
        token_walk first = walk_tokens(begin, line_end, false, UINT64_MAX, none);
        token_walk rest = walk_tokens(line_end, end, false, UINT64_MAX, none);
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
