#pragma once

// A table in long form, read as an Arrow C stream, written as a PX file: every cell is placed
// in one dense array of doubles, then the header and the data lines go to a byte_sink.

#include "arrow_c_abi.h"
#include "header.hpp"
#include "input.hpp"

#include <functional>
#include <string>
#include <vector>

namespace cubeflat_core {

// A header statement given by the caller: `key` is KEYWORD, KEYWORD("subkey",...) or
// KEYWORD[lang](...) in UTF-8; `items` its text, or its list when `list` is set.
struct px_statement {
    std::string key;
    std::vector<std::string> items;
    bool list = false;
};

// A dimension whose values, and their order, are known before the rows are read (a table that
// came from a PX file), shared with that table. `codes` is null when the dimension has none.
struct px_domain {
    std::string name;
    shared_list labels;
    shared_list codes;
};

// Another language of a table: its dimensions in the order of px_write_options::domains, and
// its statements, keyed as `metadata` is but in this language's names, without [language].
struct px_translation {
    std::string language;
    std::vector<px_domain> domains;
    std::vector<px_statement> metadata;
};

struct px_write_options {
    // Dimension names; when neither is given, the STUB and HEADING of `metadata` when they
    // name every dimension, else all dimensions but the last in STUB.
    std::vector<std::string> stub, heading;
    bool stub_given = false, heading_given = false;
    std::vector<px_statement> metadata;
    std::string encoding = "utf-8";  // a PX code-page name or an iconv name
    // The STUB dimensions written as keys, rows of zeros left out. Empty: the KEYS
    // statements of `metadata` when they name the STUB, else dense data.
    std::vector<std::string> keys;
    std::vector<px_domain> domains;
    // With translations: the language of the table, written as LANGUAGE, the translations'
    // languages after it in LANGUAGES, and each translation's names, values, codes and
    // statements with [language]. The metadata's LANGUAGE and LANGUAGES are then left out.
    std::string language;
    std::vector<px_translation> translations;
};

// Opens a new pass over the table: fills `out`, which the caller then owns and releases.
using stream_opener = std::function<void(ArrowArrayStream* out)>;

// Writes the table that `open` streams to `sink`. The table has one column per dimension
// (text or dictionary of text; `<name>_code` beside `<name>_label` give a dimension its
// codes), a numeric `value` column and optionally a `symbol` column of data marks. Opens a
// second pass only when some dimension has no domain, to learn its values in first-seen order.
// Holds 8 bytes per cell of the cube, the values' texts (a domain's are shared, not copied)
// with an index of 8 to 16 bytes per value, the header up to 16 MB (a longer one is built
// twice: checked, then written in parts), one batch at a time with 16 bytes for each of up to
// 256K of its rows, and up to 64 pieces of data lines of about 32K cells each. Works on the
// process's pool (run_tasks): the dimensions of a batch learn their values, batches of
// dictionary columns place their rows, and the data lines are formatted, on every core the
// process may use. Nothing reaches the sink
// before every cell is placed and every text encoded, so bad input writes nothing. Throws std::invalid_argument for what cannot be written (the message says
// what and where), option_error for an unknown encoding, std::runtime_error with the stream's
// message when the stream fails (`interrupted` when it was stopped by a signal), and
// std::runtime_error("Failed to write output file") once the sink refuses. `check` runs
// between batches and may throw to stop.
void write_px(const stream_opener& open, const px_write_options& opts, byte_sink& sink,
              interrupt_check check = nullptr);

}  // namespace cubeflat_core
