#pragma once

// Dense data read in parallel: the bytes of the data section split into chunks at blanks,
// each chunk's tokens counted in a first pass, so that every chunk knows the cell of its
// first token and threads can read the chunks at once, each into its own rows.

#include "cells.hpp"
#include "input.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_core {

// Where a walk over data bytes stopped: the tokens it took, the byte after the last of them
// (or the end it reached), and whether it stopped after a ";" of a line not yet ended.
struct token_walk {
    uint64_t tokens = 0;
    const char* stop = nullptr;
    bool in_comment = false;
};

// Calls on_token(token, kinds) for the tokens of [p, end), at most `max` of them, as
// cell_reader reads them: take_token's tokens, each line cut at its first ";". The bytes
// must start and end at a blank, a line end or the data's ends, so that no token is cut.
// `in_comment`: the bytes start after a ";" of their line.
template <class OnToken>
token_walk walk_tokens(const char* p, const char* end, bool in_comment, uint64_t max, OnToken on_token) {
    token_walk walk{0, p, in_comment};
    if (max == 0) return walk;
    while (p < end) {
        if (in_comment) {
            while (p < end && *p != '\n' && *p != '\r') ++p;
            if (p == end) break;
            in_comment = false;
        }
        auto semicolon = static_cast<const char*>(std::memchr(p, ';', end - p));
        std::string_view text(p, (semicolon ? semicolon : end) - p), token;
        unsigned char kinds;
        while (take_token(text, token, kinds)) {
            on_token(token, kinds);
            if (++walk.tokens == max) {
                walk.stop = token.data() + token.size();
                walk.in_comment = false;
                return walk;
            }
        }
        if (!semicolon) {
            p = end;
            break;
        }
        p = semicolon + 1;
        in_comment = true;
    }
    walk.stop = p;
    walk.in_comment = in_comment;
    return walk;
}

// A chunk of the data, as offsets into data_chunks::bytes(), with what the first pass found:
// how many tokens it holds and whether it starts after a ";" of its line.
struct data_chunk {
    size_t begin;
    size_t end;
    uint64_t tokens;
    bool in_comment;
};

// The data section read block by block from a source positioned where it starts (after
// "DATA="), split into chunks of about `chunk_bytes` (at least 1) that start and end at
// blanks, and counted on up to `threads` threads. Holds the bytes of the chunks it holds,
// and what is read beyond them. Exceptions of the source propagate.
class data_chunks {
public:
    data_chunks(byte_source& source, size_t chunk_bytes, unsigned threads)
        : source_(source), chunk_bytes_(std::max<size_t>(chunk_bytes, 1)), threads_(threads) {}

    // Reads and counts on until the chunks hold at least `tokens` tokens or the data has
    // ended; returns the tokens they hold.
    uint64_t count_at_least(uint64_t tokens);
    const std::vector<data_chunk>& chunks() const { return chunks_; }
    const char* bytes() const { return bytes_.data(); }
    // Drops the chunks before `chunk` and the first `tokens` tokens of `chunk`, the last of
    // which ends before `stop`.
    void drop(size_t chunk, uint64_t tokens, const char* stop);
    // Counts the tokens left to the end of the data, dropping them.
    uint64_t count_rest();

private:
    // Reads `want` more bytes, or to the end of the data.
    void read_more(size_t want);
    // Splits the bytes from counted_ on that no later byte can change into chunks, and
    // counts their tokens.
    void count_new_bytes();

    byte_source& source_;
    size_t chunk_bytes_;
    unsigned threads_;
    std::string bytes_;                // from the first byte not dropped
    size_t counted_ = 0;               // bytes_ up to here are split into chunks_
    bool counted_in_comment_ = false;  // at counted_
    bool ended_ = false;               // the source has given its last byte
    uint64_t tokens_ = 0;              // tokens of chunks_
    uint64_t counted_bytes_ = 0;       // over the whole data, for the size of the next read
    uint64_t counted_tokens_ = 0;
    std::vector<data_chunk> chunks_;
};

}  // namespace cubeflat_core
