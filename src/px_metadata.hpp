#pragma once

// A header model's statements as one language sees them, in UTF-8: what Table.metadata shows
// and what pxtable.write writes back, so that both come from one model.

#include "header.hpp"
#include "px_writer.hpp"

#include <functional>
#include <vector>

namespace cubeflat_core {

// The statements that a reader of `c.language` takes, in file order: that language's own,
// then, for what it lacks, the default language's with their subkeys (dimension names, value
// texts, codes) and the names and values CONTVARIABLE and ELIMINATION give translated by
// position. What it lacks is decided as the reader decides it: by key, but for the notes of a
// dimension (NOTE, VALUENOTE, ...) by keyword and dimension, and for cell notes by keyword.
// Keys are KEYWORD or KEYWORD("subkey",...). `c` is the cube of `model` in UTF-8 (it has a
// decoder). VALUES and CODES are left out when `with_lists` is false. Allocates the texts
// it returns; throws what decoding throws (std::bad_alloc).
std::vector<px_statement> statements_in(const dimension_model& model, const cube& c, bool with_lists = true);

// statements_in one statement at a time: calls `take` with each statement as the file has it
// and as the language sees it, which `take` may move from.
void for_each_statement_in(const dimension_model& model, const cube& c, bool with_lists,
                           const std::function<void(const header_statement&, px_statement&)>& take);

// Each dimension of `c` (in UTF-8) by name, with its labels, and its codes when it has any.
std::vector<px_domain> domains_of(const cube& c);

// The table's other languages for the writer: each of `model`'s languages but `c.language`,
// with its dimensions named in `c`'s order and its statements (statements_in, without VALUES
// and CODES). `reading` gives the encoding; its language is ignored.
std::vector<px_translation> translations_of(const dimension_model& model, const cube& c, reading_options reading,
                                            interrupt_check check = nullptr);

}  // namespace cubeflat_core
