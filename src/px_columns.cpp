/*
 * Turns the schema of a long-form Arrow table into dimension, value and symbol columns, then
 * checks each batch's shape and learns the dimension values its rows hold. The shared state is one
 * table_columns: columns_of fills it, set_domains may fix some dimensions, and bind_batch points
 * it at the current batch. Domains have to be set before learn_values, which skips fixed
 * dimensions and learns the others. After that a new value is refused, and check_same_columns
 * compares a later stream's schema with the stored signature. What breaks these rules ends in
 * refuse().
 */
#include "px_columns.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <new>

namespace cubeflat_core::px_write {

namespace {

std::string arrow_format(const ArrowSchema* s) {
    return s->dictionary ? "dictionary of " + std::string(s->dictionary->format) : std::string(s->format);
}

// "d:precision,scale" or "d:precision,scale,bits"; false for any other format.
bool decimal_format(std::string_view f, value_type& type) {
    // compare clips to the text's length, so a format shorter than two characters just fails here,
    // and the pointer two characters on stays inside the text.
    if (f.compare(0, 2, "d:") != 0) return false;
    int precision = 0;
    const char* p = f.data() + 2;
    const char* end = f.data() + f.size();
    auto [after_precision, e1] = std::from_chars(p, end, precision);
    // Reaching the end is tested before the comma is read. The precision is parsed only to get
    // past it, since the value needs no more than scale and bits.
    if (e1 != std::errc() || after_precision == end || *after_precision != ',') return false;
    auto [after_scale, e2] = std::from_chars(after_precision + 1, end, type.scale);
    if (e2 != std::errc()) return false;
    // "d:10,2" gives scale 2 and 128 bits, while "d:10,2,64" gives scale 2 and 64 bits.
    type.bits = 128;
    if (after_scale != end) {
        if (*after_scale != ',') return false;
        auto [after_bits, e3] = std::from_chars(after_scale + 1, end, type.bits);
        if (e3 != std::errc() || after_bits != end) return false;
    }
    // Set last, so type.format stays 0 for a text that parses only in part.
    type.format = 'd';
    return true;
}

// Picks how value_at will read the cells. Dictionary-encoded numbers are refused, because their
// buffer holds indices and not values.
value_type value_type_of(const ArrowSchema* s) {
    std::string_view f = s->format;
    value_type type;
    if (!s->dictionary && (integer_format(f) || f == "g" || f == "f")) type.format = f[0];
    else if (!s->dictionary && decimal_format(f, type)) {
        // decimal_at reads 4, 8 or 16 bytes a row, and its last branch takes any other width as
        // 16, so other widths must be stopped here.
        if (type.bits != 32 && type.bits != 64 && type.bits != 128)
            refuse("column \"value\" is a decimal of " + std::to_string(type.bits) + " bits, which PX writing does not take: cast it to DOUBLE");
        if (type.scale < -400 || type.scale > 400)
            refuse("column \"value\" is a decimal of scale " + std::to_string(type.scale) + ": cast it to DOUBLE");
    } else {
        refuse("column \"value\" is not numeric (Arrow format \"" + arrow_format(s) + "\")");
    }
    return type;
}

// Dates as read gives them, or as timestamps, which pandas' datetime64 dates become.
bool date_format(std::string_view f) { return f == "tdD" || f == "tdm" || f.substr(0, 2) == "ts"; }

}  // namespace

// Goes over the children twice: first to index the names and build the signature, then to give
// each column its role. A column can thus find its partner, such as region_label for region_code,
// whichever comes first. The schema's own format must not be null, which stream_pass::schema()
// checks.
table_columns columns_of(const ArrowSchema& schema) {
    if (std::string_view(schema.format) != "+s") refuse("the data is not a table of columns");
    if (schema.n_children < 0 || (schema.n_children > 0 && !schema.children)) refuse("the data stream gave a schema without its columns");
    table_columns t;
    std::unordered_map<std::string, int> index;
    std::vector<std::string> names;
    for (int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* s = schema.children[i];
        if (!s || !s->format || (s->dictionary && !s->dictionary->format)) refuse("the data stream gave a schema whose column has no format");
        names.emplace_back(s->name ? s->name : "");
        // emplace keeps the first position of a repeated name. Only value and symbol are refused
        // here; two dimension columns of one name are caught when the second is compared with
        // t.dims.
        if (!index.emplace(names.back(), static_cast<int>(i)).second && (names.back() == "value" || names.back() == "symbol"))
            refuse("the data has two " + quoted(names.back()) + " columns");
        // Names and formats are C strings and hold no NUL, so the NUL marks where a name ends.
        // check_same_columns must build its text the same way.
        t.signature += names.back() + '\0' + arrow_format(s) + '\n';
    }
    t.columns = schema.n_children;
    int value = index.count("value") ? index["value"] : -1;
    std::vector<bool> taken(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const ArrowSchema* s = schema.children[i];
        const std::string& name = names[i];
        // Already used as the other half of a code and label pair.
        if (taken[i]) continue;
        if (name == "value") {
            t.value = static_cast<int>(i);
            t.value_kind = value_type_of(s);
            continue;
        }
        // What pxtable.read adds for what the cells mean, which the metadata says again.
        std::string dated = ends_with(name, "_date") ? name.substr(0, name.size() - 5) : std::string();
        // With columns time and time_date, the second is left out if it holds dates. Without time
        // or time_label, or with a text format, it goes on and is treated as a dimension.
        if (!dated.empty() && date_format(s->format) && (index.count(dated) || index.count(dated + "_label"))) continue;
        // Position decides: in region, value, unit the last is left out, but in unit, region,
        // value it is a dimension.
        if (value >= 0 && static_cast<int>(i) > value && (name == "unit" || name == "flag" || name == "note")) continue;
        // t.symbol stays -1, so bind_batch binds no symbol column. Without this, text_type would
        // refuse the null format.
        if (name == "symbol" && (std::string_view(s->format) == "n" || (s->dictionary && std::string_view(s->dictionary->format) == "n")))
            continue;  // no marks at all
        column_type type;
        if (!text_type(s, type))
            refuse("column " + quoted(name) + " is neither text nor categorical (Arrow format \"" + arrow_format(s) + "\")");
        if (name == "symbol") {
            t.symbol = static_cast<int>(i);
            t.symbol_type = type;
            continue;
        }
        dimension d;
        d.column = static_cast<int>(i);
        d.type = type;
        d.name = name;
        // For a name under five characters the count wraps round and substr clips it to the whole
        // name. That does no harm, as base is used only once a suffix has matched.
        std::string base = name.substr(0, name.size() - 5);
        // region_code and region_label become one dimension, region, placed where the first of the
        // two stands. Its column is always the label and its code_column the code.
        if (ends_with(name, "_code") && index.count(base + "_label")) {
            d.code_column = d.column;
            d.code_type = type;
            d.column = index[base + "_label"];
            // The partner's type is checked now, because the loop will skip that column once it is
            // taken.
            if (!text_type(schema.children[d.column], d.type))
                refuse("column " + quoted(base + "_label") + " is neither text nor categorical");
            d.name = base;
            taken[d.column] = true;
        } else if (ends_with(name, "_label") && index.count(name.substr(0, name.size() - 6) + "_code")) {
            base = name.substr(0, name.size() - 6);
            d.name = base;
            d.code_column = index[base + "_code"];
            if (!text_type(schema.children[d.code_column], d.code_type))
                refuse("column " + quoted(base + "_code") + " is neither text nor categorical");
            taken[d.code_column] = true;
        }
        check_text("dimension name", d.name);
        if (d.name.empty()) refuse("a dimension column has no name");
        // Compared after pairing, so a plain region beside region_code and region_label is refused
        // too.
        for (const dimension& other : t.dims)
            if (other.name == d.name) refuse("dimension " + quoted(d.name) + " is given by two columns");
        t.dims.push_back(std::move(d));
    }
    if (t.value < 0) refuse("the data has no \"value\" column");
    if (t.dims.empty()) refuse("the data has no dimension column: a PX file has at least one dimension");
    // One zeroed slot for each schema column. bind_batch hands out pointers to these slots, so the
    // vector must not be resized while they are in use.
    t.batch.assign(names.size(), ArrowArray{});
    return t;
}

void set_domains(table_columns& t, const std::vector<px_domain>& domains) {
    for (size_t i = 0; i < t.dims.size(); ++i) {
        dimension& d = t.dims[i];
        const px_domain* domain = nullptr;
        for (const px_domain& named : domains)
            if (named.name == d.name) domain = &named;
        // With no domain of its name, a dimension may take the one at its position. For columns
        // Region, Value_2 and domains Region, Value, the second becomes Value. For columns A, B
        // and domains B, C, A gets none, since B is another column's name.
        if (!domain && domains.size() == t.dims.size()) {
            domain = &domains[i];
            for (const dimension& other : t.dims)
                if (other.name == domain->name) domain = nullptr;  // that one is named: no renaming
        }
        // Left without a domain, the dimension keeps its name and learns its values from the rows.
        if (!domain) continue;
        d.name = domain->name;
        d.set_domain(*domain);
    }
}

void check_same_columns(const table_columns& t, const ArrowSchema& schema) {
    std::string signature;
    // A schema without children leaves the signature empty, which cannot match: columns_of accepts
    // only tables with a value and a dimension column.
    for (int64_t i = 0; schema.children && i < schema.n_children; ++i) {
        const ArrowSchema* s = schema.children[i];
        if (!s || !s->format || (s->dictionary && !s->dictionary->format)) refuse("the data stream gave a schema whose column has no format");
        signature += std::string(s->name ? s->name : "") + '\0' + arrow_format(s) + '\n';
    }
    if (std::string_view(schema.format) != "+s" || signature != t.signature)
        refuse("the data changed between passes: its columns (names, order or types) differ the second time; "
               "it must give the same table each time it is asked for a stream");
}

namespace {

[[noreturn]] void bad_column(const std::string& column, const std::string& what) {
    refuse("the data stream gave a batch whose column " + quoted(column) + " " + what);
}

constexpr int64_t most_rows = int64_t(1) << 60;  // keeps offset + length and their products in range

// Length, offset, buffers and children of an array of `buffers` buffers (at least that many
// when `more` is set), none null that the rows need.
void check_shape(const ArrowArray& a, int64_t buffers, bool more, const std::string& name) {
    if (a.length < 0 || a.offset < 0 || a.length > most_rows || a.offset > most_rows) bad_column(name, "has a negative or impossible length or offset");
    // `more` is for the view layout, whose number of data buffers varies from batch to batch.
    if (more ? a.n_buffers < buffers : a.n_buffers != buffers)
        bad_column(name, "has " + std::to_string(a.n_buffers) + " buffers where its format has " + std::to_string(buffers));
    if (a.n_buffers > 0 && !a.buffers) bad_column(name, "has no buffers");
    if (a.n_children != 0) bad_column(name, "has child arrays where its format has none");
    // In Arrow, -1 means the nulls were not counted.
    if (a.null_count < -1 || a.null_count > a.length) bad_column(name, "has an impossible null count");
    if (a.null_count > 0 && !a.buffers[0]) bad_column(name, "has nulls but no validity buffer");
    // The loop reaches buffer 1 alone: offsets, views, indices or values. Whether a text needs its
    // data buffer depends on lengths, so check_offsets and check_views decide that.
    for (int64_t b = 1; a.length > 0 && b < std::min<int64_t>(buffers, 2); ++b)  // the data buffers may be null when empty
        if (!a.buffers[b]) bad_column(name, "lacks a buffer that its rows need");
}

template <class Offset>
void check_offsets(const ArrowArray& a, const std::string& name) {
    // An empty array may have a null offsets buffer, so leave before reading it.
    if (a.length == 0) return;
    auto offsets = static_cast<const Offset*>(a.buffers[1]) + a.offset;
    bool rising = offsets[0] >= 0;
    // n rows have n + 1 offsets. Starting at 0 or more and never falling, they put every text
    // between the first and the last: 0, 3, 3, 7 passes, with an empty second text, while 0, 5, 2
    // fails.
    for (int64_t i = 0; i < a.length; ++i) rising &= offsets[i + 1] >= offsets[i];
    if (!rising) bad_column(name, "has offsets that are negative or go back");
    if (offsets[a.length] > offsets[0] && !a.buffers[2]) bad_column(name, "has texts but no data buffer");
}

// Every view lies inside the data buffer it names, those of null rows too: a dictionary's
// null entries are read as texts.
void check_views(const ArrowArray& a, const std::string& name) {
    // The buffers are validity, views, the data buffers, then their sizes. With 5 buffers, the
    // data buffers are 2 and 3 and the sizes are in 4.
    int64_t variadic = a.n_buffers - 3;
    auto sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
    if (variadic > 0 && !sizes) bad_column(name, "has no sizes of its data buffers");
    for (int64_t b = 0; b < variadic; ++b)
        if (sizes[b] < 0 || (sizes[b] > 0 && !a.buffers[2 + b])) bad_column(name, "has a data buffer that is missing or of negative size");
    auto views = static_cast<const char*>(a.buffers[1]);
    for (int64_t i = 0; i < a.length; ++i) {
        const char* view = views + 16 * (a.offset + i);
        int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        // A text of up to 12 bytes lies in the view itself and names no data buffer, which is also
        // how text_at reads it. A negative length lands in this branch too.
        if (length <= 12) {
            if (length < 0) bad_column(name, "has a text of negative length");
            continue;
        }
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        // The buffer number is checked before it indexes sizes. The sum is made in 64 bits, as an
        // offset of 2,000,000,000 plus a length of 500,000,000 would overflow 32.
        if (buffer < 0 || buffer >= variadic || offset < 0 || int64_t(offset) + length > sizes[buffer])
            bad_column(name, "has a text outside its data buffers");
    }
}

void check_texts(const ArrowArray& a, text_layout layout, const std::string& name) {
    switch (layout) {
    case text_layout::utf8: check_shape(a, 3, false, name), check_offsets<int32_t>(a, name); break;
    case text_layout::large_utf8: check_shape(a, 3, false, name), check_offsets<int64_t>(a, name); break;
    case text_layout::view: check_shape(a, 3, true, name), check_views(a, name); break;
    }
}

void check_text_column(const ArrowArray& a, const column_type& type, const std::string& name) {
    if (!type.dictionary) return check_texts(a, type.layout, name);
    // Checks the array of indices, but not the indices themselves: text_ids refuses one out of
    // range when a row uses it.
    check_shape(a, 2, false, name);
    if (!a.dictionary) bad_column(name, "has no dictionary");
    if (a.dictionary->dictionary) bad_column(name, "has a dictionary of a dictionary");
    check_texts(*a.dictionary, type.layout, name + " (its dictionary)");
}

// The rows of the batch in column `c`: a view of it that begins at the batch's offset.
ArrowArray column_view(const ArrowArray& batch, int c, const std::string& name) {
    const ArrowArray* child = batch.children[c];
    if (!child) bad_column(name, "is missing");
    // A batch of offset 2 and length 5 needs a child of at least 7 rows.
    if (child->length < batch.offset + batch.length) bad_column(name, "is shorter than the batch");
    if (child->null_count < -1 || child->null_count > child->length) bad_column(name, "has an impossible null count");
    ArrowArray view = *child;
    // The two offsets add up: a child at offset 3 in a batch at offset 2 is read from 5, so row 0
    // is the batch's first row.
    view.offset = child->offset + batch.offset;
    view.length = batch.length;
    // Four nulls in the whole child say nothing about the part in view, and -1 makes valid_at look
    // at the bitmap. A count of 0 holds for any part and is kept.
    if (view.length != child->length && child->null_count != 0) view.null_count = -1;  // of these rows: unknown
    view.release = nullptr;  // the batch owns it
    return view;
}

}  // namespace

void bind_batch(table_columns& t, const ArrowArray& batch) {
    if (batch.length < 0 || batch.offset < 0 || batch.length > most_rows || batch.offset > most_rows)
        refuse("the data stream gave a batch of negative or impossible length or offset");
    // Column numbers found in the schema index batch.children directly, so the counts must agree
    // first.
    if (batch.n_children != t.columns || (t.columns > 0 && !batch.children))
        refuse("the data stream gave a batch of " + std::to_string(batch.n_children) + " columns where its schema has " +
               std::to_string(t.columns));
    // Each column is checked whole: the last of its offsets bounds its data buffer.
    auto texts = [&](int c, const column_type& type, const std::string& name) -> const ArrowArray* {
        // Must come before the check below, which dereferences the child that column_view has
        // found not to be null.
        t.batch[c] = column_view(batch, c, name);
        check_text_column(*batch.children[c], type, name);
        return &t.batch[c];
    };
    for (dimension& d : t.dims) {
        // Only for messages: the dimension's own name has lost its suffix.
        const std::string name = d.code_column >= 0 ? d.name + "_label" : d.name;
        d.ids.bind(texts(d.column, d.type, name), d.type);
        if (d.code_column >= 0) d.code_ids.bind(texts(d.code_column, d.code_type, d.name + "_code"), d.code_type);
    }
    t.batch[t.value] = column_view(batch, t.value, "value");
    check_shape(t.batch[t.value], 2, false, "value");
    if (t.symbol >= 0) texts(t.symbol, t.symbol_type, "symbol");
}

int64_t learn_values(stream_pass& pass, table_columns& t, interrupt_check check) {
    // One slot for each dimension, written by its task alone, so the tasks need no lock.
    std::vector<std::exception_ptr> failure(t.dims.size());
    int64_t rows = 0;
    while (const ArrowArray* batch = pass.next()) {
        if (check) check();
        bind_batch(t, *batch);
        rows += batch->length;
        // Each dimension learns from columns of its own, so they learn at once; what is told
        // is the failure of the first in column order, as when they learn one after the other.
        run_tasks(t.dims.size(), available_cores(), [&](size_t d) {
            failure[d] = nullptr;
            try {
                // Stride 0 with a null target learns the values without adding up positions.
                if (!t.dims[d].fixed) t.dims[d].add_positions(0, batch->length, 0, nullptr);
            } catch (...) {
                failure[d] = std::current_exception();
            }
        });
        for (const std::exception_ptr& f : failure)
            if (f) std::rethrow_exception(f);
    }
    for (dimension& d : t.dims) {
        // From here on resolve() refuses a value it does not know.
        d.learnt = !d.fixed;
        // Forgetting makes the next pass resolve every dictionary entry again. Ids kept for a
        // dictionary of the same bytes would skip resolve() and its comparison of codes.
        d.ids.forget();
        d.code_ids.forget();
    }
    return rows;
}

double decimal_at(const ArrowArray* a, const value_type& type, int64_t i) {
    __extension__ typedef __int128 int128;
    __extension__ typedef unsigned __int128 uint128;
    // For 64 bits, offset 3 and row 2, the value starts at byte 40.
    const char* p = static_cast<const char*>(a->buffers[1]) + (a->offset + i) * (type.bits / 8);
    int128 v;
    if (type.bits == 32) {
        int32_t x;
        std::memcpy(&x, p, 4);
        v = x;
    } else if (type.bits == 64) {
        int64_t x;
        std::memcpy(&x, p, 8);
        v = x;
    } else {
        uint64_t low;
        int64_t high;
        std::memcpy(&low, p, 8);  // little-endian, as Arrow's decimals are here
        std::memcpy(&high, p + 8, 8);
        // The halves are joined as unsigned and only then read as signed, so the top bit of high
        // gives the sign.
        v = static_cast<int128>(static_cast<uint128>(high) << 64 | low);
    }
    // The decimal's text, read as a double: the nearest one, as a cast to DOUBLE gives.
    char text[64];
    // Digits are written backwards from here. The largest magnitude, 2^127, has 39 digits, which
    // with a sign fit in the 48 characters before, and the exponent goes in the 16 after.
    char* end = text + 48;
    char* start = end;
    // Negated as unsigned, because the lowest 128-bit value has no positive counterpart.
    uint128 u = v < 0 ? -static_cast<uint128>(v) : static_cast<uint128>(v);
    // Runs at least once, so zero gives "0".
    do {
        *--start = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u);
    if (v < 0) *--start = '-';
    *end++ = 'e';
    // An integer of -12345 with scale 2 becomes "-12345e-2", which is read as -123.45.
    end = std::to_chars(end, text + sizeof text, -type.scale).ptr;
    double d = 0;
    // On this error from_chars leaves d alone, so the scale tells which way it went. A negative
    // scale can only be too large: 1 at scale -400 is infinity. Otherwise it is too small: 1 at
    // scale 400 is 0.
    if (std::from_chars(start, end, d).ec == std::errc::result_out_of_range)
        d = type.scale < 0 ? (v < 0 ? -1 : 1) * std::numeric_limits<double>::infinity() : 0.0;
    return d;
}

// Looks for the text among the labels, then among a fixed domain's codes, and adds it only during
// the first pass. text_ids calls this once for a dictionary entry or a run of equal texts, so the
// code is compared then and not for each row.
uint32_t dimension::resolve(std::string_view text, int64_t row) {
    uint32_t found = by_label.find(labels, text);
    if (found != text_index::none) {
        if (learnt && code_column >= 0 && code_in(row) != codes[found])
            refuse("the data changed between passes: value " + quoted(text) + " of dimension " + quoted(name) +
                   " has another code the second time; it must give the same table each time it is asked for a stream");
        return found;
    }
    if (fixed) {
        // A table read with codes only names its values by code.
        uint32_t code = by_code.find(codes, text);
        // Labels and codes are parallel lists, so a position among the codes serves as the value's
        // position.
        if (code != text_index::none) return code;
        refuse(quoted(text) + " is not a value of dimension " + quoted(name));
    }
    if (learnt)
        refuse("the data changed between passes: dimension " + quoted(name) + " has the value " + quoted(text) +
               ", which the first pass did not give; it must give the same table each time it is asked for a stream");
    // Positions follow the order of first appearance: the first text gets 0, the next new one 1.
    add(text, code_column >= 0 ? code_in(row) : std::string());
    return static_cast<uint32_t>(labels.size() - 1);
}

std::string dimension::code_in(int64_t row) {
    // Reached only when resolve() needs the code, so a null beside a value already resolved is not
    // looked at.
    if (code_ids.null(row)) refuse("dimension " + quoted(name) + " has a null code in a row");
    // Copied, because the text lies in buffers that are released with the batch.
    return std::string(code_ids.text(row));
}

}  // namespace cubeflat_core::px_write
