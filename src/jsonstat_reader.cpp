/*
 * Turns a JSON-stat dataset, already parsed into Python objects, into the text of a PX file. The
 * constructor of px_builder does the reading in a fixed order: dimensions first, since they set
 * the cell count and the names that later steps use, then roles, values, statuses and the PX
 * statements of the extension. The statements gather in st_, where the first one given for a key
 * wins, so the order of the steps decides which source is heard, and in after_, which may repeat a
 * key. Then px_file puts them in order around the dimension lists and writes the cells, last
 * dimension fastest. Input that breaks a rule ends in a Python ValueError through malformed.
 */
#include "jsonstat_reader.hpp"

#include "meaning.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace cubeflat_core {

namespace {

// Being noreturn, it lets a caller such as status_text end on it without a return value.
[[noreturn]] void malformed(const std::string& what) { throw py::value_error("JSON-stat: " + what); }

std::string type_name(const py::handle& h) { return Py_TYPE(h.ptr())->tp_name; }

bool is_text(const py::handle& h) { return py::isinstance<py::str>(h); }
bool is_number(const py::handle& h) {
    // In Python bool is a subclass of int, so without the last test a JSON true would count as the
    // number 1.
    return (py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h)) && !py::isinstance<py::bool_>(h);
}

std::string text_of(const py::handle& h, const std::string& what) {
    if (!is_text(h)) malformed(what + " is not a string but " + type_name(h));
    return h.cast<std::string>();
}

// A member of a JSON object, or nothing.
std::optional<py::object> member(const py::handle& object, const char* key) {
    // Missing, null and "the parent is no object" all come out as nothing, so callers can chain
    // lookups through optional parts without testing each level. A caller that needs the member
    // must reject the empty result itself.
    if (!py::isinstance<py::dict>(object)) return std::nullopt;
    py::dict d = py::reinterpret_borrow<py::dict>(object);
    if (!d.contains(key)) return std::nullopt;
    py::object value = d[key];
    if (value.is_none()) return std::nullopt;
    return value;
}

py::dict object_of(const py::handle& h, const std::string& what) {
    if (!py::isinstance<py::dict>(h)) malformed(what + " is not an object but " + type_name(h));
    return py::reinterpret_borrow<py::dict>(h);
}

py::list list_of(const py::handle& h, const std::string& what) {
    if (!py::isinstance<py::list>(h)) malformed(what + " is not an array but " + type_name(h));
    return py::reinterpret_borrow<py::list>(h);
}


// A text as a PX text can hold it: no double quote (an apostrophe instead) and no line break.
std::string px_text(std::string text) {
    // Each replacement is one character for one, and none yields a character that is replaced
    // again, so applying this twice, as quoted does to names already cleaned, changes nothing
    // more.
    for (char& ch : text) {
        if (ch == '"') ch = '\'';
        else if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return text;
}

std::string quoted(const std::string& text) { return "\"" + px_text(text) + "\""; }

// The items of a JSON-stat note array as one PX text.
std::string joined_note(const py::handle& notes, const std::string& what) {
    std::string joined;
    for (py::handle n : list_of(notes, what)) joined += (joined.empty() ? "" : " ") + px_text(text_of(n, "a note"));
    return joined;
}

// A text as a data mark: what would end the token becomes an underscore.
std::string px_mark(std::string text) {
    // An empty text gets the same mark that px_file writes for a cell without a value. Other texts
    // keep their length: `n a; x` becomes `n_a__x`.
    if (text.empty()) return "\".\"";
    for (char& ch : text)
        if (ch == '"' || ch == ' ' || ch == '\t' || ch == ',' || ch == ';' || ch == '\n' || ch == '\r') ch = '_';
    return "\"" + text + "\"";
}

// A number as PX data writes it: the shortest form that reads back as the same double.
std::string px_number(const py::handle& h) {
    // Python integers have no size limit, so they are written from their own digits. Through a
    // double, 9007199254740993 would lose its last digit.
    if (py::isinstance<py::int_>(h)) return py::str(h).cast<std::string>();
    double v = h.cast<double>();
    // Fixed notation needs room: the largest doubles have 309 digits before the point, and the
    // smallest run to more than 320 places after it.
    char digits[400];
    // The fixed format keeps exponents out of the data: 1e21 is written as 1 followed by 21 zeros,
    // and 0.1 stays 0.1.
    auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed).ptr;
    return std::string(digits, end);
}

// `updated` as LAST-UPDATED writes it (CCYYMMDD hh:mm), read leniently: one or two digits for
// the month and the day, a time after `T` or a blank, any zone ignored; empty when unreadable.
std::string px_time_stamp(const std::string& iso) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // All three numbers must be read, so a bare year or a year and month gives no stamp, and the
    // caller then writes no LAST-UPDATED from it.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3) return {};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return {};
    size_t time = iso.find_first_of("T ");
    // A time that is missing, incomplete or out of range doesn't spoil the date: both parts go
    // back to 0, also when only the hour was read. `2024-5-1T08:30:00Z` gives `20240501 08:30`,
    // and `2024-05-01` gives `20240501 00:00`.
    if (time == std::string::npos || std::sscanf(iso.c_str() + time + 1, "%2d:%2d", &hour, &minute) != 2 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59)
        hour = minute = 0;
    char out[32];
    std::snprintf(out, sizeof out, "%04d%02d%02d %02d:%02d", year, month, day, hour, minute);
    return out;
}

// Both texts have been through px_text, so they can stand between double quotes as they are. The
// label is the key when the dataset gives no label.
struct category {
    std::string key;
    std::string label;
};

// The id stays as the dataset spells it, because roles are matched against it. The name is the
// cleaned label that the PX statements use. The json object holds a reference, for the units and
// notes looked up later.
struct dimension {
    std::string id;
    std::string name;
    std::vector<category> categories;
    py::object json;
};

// The categories of a dimension in position order.
std::vector<category> categories_of(const std::string& id, const py::handle& dim, size_t size) {
    py::object cat = member(dim, "category").value_or(py::object());
    if (!cat) malformed("dimension \"" + id + "\" has no category");
    object_of(cat, "category of dimension \"" + id + "\"");
    std::vector<std::string> keys;
    if (auto index = member(cat, "index")) {
        if (py::isinstance<py::list>(*index)) {
            for (py::handle key : list_of(*index, "category.index of \"" + id + "\"")) keys.push_back(text_of(key, "a category of \"" + id + "\""));
        } else {
            // Positions may come in any order; each must be given once.
            std::vector<std::optional<std::string>> at(py::len(*index));
            for (auto [key, position] : object_of(*index, "category.index of \"" + id + "\"")) {
                // Anything but an integer, true and false included, becomes -1 and so falls into
                // the same error as a position out of range.
                long long p = is_number(position) && py::isinstance<py::int_>(position) ? position.cast<long long>() : -1;
                if (p < 0 || static_cast<size_t>(p) >= at.size() || at[p])
                    malformed("category.index of \"" + id + "\" gives " + py::repr(position).cast<std::string>() +
                              ", not a position from 0 to " + std::to_string(at.size() - 1) + " of its own");
                at[p] = text_of(key, "a category of \"" + id + "\"");
            }
            // No slot can be empty here: there are as many entries as slots, and each entry took a
            // slot of its own within the range. For {"F": 1, "M": 0} the keys come out as M, F.
            for (auto& key : at) keys.push_back(*key);
        }
    } else if (auto labels = member(cat, "label")) {
        // Without an index the order of the label object is the order of the positions, as a
        // Python dict keeps the order in which its items were added.
        for (auto item : object_of(*labels, "category.label of \"" + id + "\"")) keys.push_back(text_of(item.first, "a category"));
    } else {
        malformed("category of dimension \"" + id + "\" has neither index nor label");
    }
    // Cell positions are worked out from the number of categories, so it has to agree with the
    // size that went into the cell count.
    if (keys.size() != size)
        malformed("dimension \"" + id + "\" has " + std::to_string(keys.size()) + " categories, size says " +
                  std::to_string(size));
    std::optional<py::object> labels = member(cat, "label");
    std::vector<category> out;
    std::unordered_set<std::string> seen;
    for (const std::string& key : keys) {
        std::string label = key;
        // The lookup takes the key as the dataset spells it, before px_text changes it. A category
        // without a label keeps its key as the label.
        if (labels && py::isinstance<py::dict>(*labels) && labels->contains(key))
            label = text_of((*labels)[py::str(key)], "a category label of \"" + id + "\"");
        // Cleaning comes before the test for repeats, because two labels that differ only in the
        // kind of quote become equal by it. With keys 01 and 02 both labelled `Total`, the second
        // becomes `Total (02)`.
        label = px_text(label);
        // PX values name their position: a repeated label says its key too.
        if (!seen.insert(label).second) seen.insert(label += " (" + px_text(key) + ")");
        out.push_back({px_text(key), label});
    }
    return out;
}

// The lines of a joined cell note: each is a statement of its own, which the reader joins.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The rest after the last line feed is added below even when empty, so the result has at least
    // one line, and a text that ends in a line feed gives an empty last one.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// The PX statements, each once, in the order they were first given.
class statements {
public:
    bool has(const std::string& key) const { return index_.count(key) != 0; }
    void add(const std::string& key, const std::string& value) {
        // A second add with the same key is dropped without notice. Callers rely on this: they add
        // the preferred source first and the fallbacks later. The key counts with its subkeys, so
        // UNITS and UNITS("Persons") are two statements.
        if (index_.emplace(key, list_.size()).second) list_.emplace_back(key, value);
    }
    const std::vector<std::pair<std::string, std::string>>& list() const { return list_; }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, std::string>> list_;
};

// Cuts the key at a subkey or a language: `NOTE("Region")` and `NOTE[en]` both give NOTE. A key
// with neither is returned whole.
std::string keyword_of(const std::string& key) { return key.substr(0, key.find_first_of("([")); }

// A statement of `extension.px` as written: texts quoted, numbers of counts and flags bare,
// TIMEVAL as it stands.
std::string px_value(const std::string& keyword, const py::handle& value) {
    if (py::isinstance<py::list>(value)) {
        std::string out;
        for (py::handle item : value) out += (out.empty() ? "" : ",") + quoted(text_of(item, "a list item of " + keyword));
        return out.empty() ? "\"\"" : out;
    }
    std::string text = is_number(value) ? px_number(value) : text_of(value, "extension.px " + keyword);
    // Quoting a TIMEVAL would turn its TLIST(...) and list of periods into one plain text, so only
    // line feeds are replaced.
    if (keyword == "TIMEVAL") {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    bool count = keyword == "DECIMALS" || keyword == "SHOWDECIMALS" || keyword == "PRECISION";
    // Digits stay bare only for the three counting keywords: DECIMALS with 2 gives 2, while MATRIX
    // with 12 gives "12". YES and NO are bare under any keyword.
    if ((count && digits) || text == "YES" || text == "NO") return text;
    return quoted(text);
}

// The text of a status: a string, or its one item.
std::string status_text(const py::handle& h) {
    if (is_text(h)) return h.cast<std::string>();
    if (is_number(h)) return py::str(h).cast<std::string>();
    malformed("a status is not a string but " + type_name(h));
}

// Reads a dataset into the parts of its PX file, then writes them out.
class px_builder {
public:
    explicit px_builder(const py::handle& dataset) : d_(object_of(dataset, "the document")) {
        std::optional<py::object> cls = member(d_, "class");
        if (!cls || !is_text(*cls) || cls->cast<std::string>() != "dataset")
            malformed("the document is not a dataset (its class is " +
                      (cls ? py::repr(*cls).cast<std::string>() : std::string("missing")) + ")");
        // The order matters. Values need the cell count, statuses need to know which cells have a
        // value, and the extension must be read while st_ is still empty. The required statements
        // come last, so that they only fill gaps.
        read_dimensions();
        read_roles();
        read_values();
        read_statuses();
        extension_ = member(d_, "extension").value_or(py::dict());
        read_px_extension();
        add_dataset_statements();
        for (const dimension& dim : dimensions_) add_dimension_statements(dim);
        add_cell_notes();
        add_required_statements();
    }

    std::string px_file() const;

private:
    void read_dimensions();
    void read_roles();
    void read_values();
    void read_statuses();
    void read_px_extension();
    void add_dataset_statements();
    void add_dimension_statements(const dimension& dim);
    void add_units(const dimension& dim, const py::handle& category);
    void add_time(const dimension& dim);
    void add_cell_notes();
    void add_required_statements();
    size_t stub_size() const;

    // A cell's index as an object key gives it; ValueError when it is none of the cube's.
    size_t cell_index(const py::handle& key, const char* what) const {
        std::string text = text_of(key, std::string("a key of ") + what);
        size_t k = 0;
        // from_chars takes neither blanks nor a sign here, and the end test rejects anything after
        // the digits, so `+1`, ` 1` and `1.0` are errors, as is a number too large for size_t.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), k);
        if (ec != std::errc() || end != text.data() + text.size() || k >= cells_)
            malformed(std::string(what) + " index \"" + text + "\" is out of range (" + std::to_string(cells_) + " cells)");
        return k;
    }

    // The subkeys of a cell: its position along each dimension, as codes or labels.
    std::string cell_keys(size_t k, bool codes) const {
        std::vector<std::string> at(dimensions_.size());
        // Takes the index apart from the last dimension, which changes fastest. With sizes 2 and
        // 3, cell 4 gives 4 % 3 = 1 for the second dimension, then 4 / 3 = 1 and 1 % 2 = 1 for the
        // first. The dataset must have at least one dimension for the key to be well formed.
        for (size_t i = dimensions_.size(); i-- > 0;) {
            const category& c = dimensions_[i].categories[k % dimensions_[i].categories.size()];
            at[i] = codes ? c.key : c.label;
            k /= dimensions_[i].categories.size();
        }
        std::string key;
        for (const std::string& a : at) key += (key.empty() ? "(\"" : "\",\"") + a;
        return key + "\")";
    }

    // The name and the value go in without quoted, since both were cleaned when the dimensions
    // were read. With a value the key looks like VALUENOTE("Region","North").
    static std::string dim_key(const char* keyword, const dimension& dim, const std::string& value = std::string()) {
        return std::string(keyword) + "(\"" + dim.name + (value.empty() ? "" : "\",\"" + value) + "\")";
    }

    // Looks at st_ alone and ignores subkeys, so one DATANOTECELL for a single cell is enough for
    // a yes.
    bool has_keyword(std::string_view keyword) const {
        for (const auto& [key, text] : st_.list())
            if (keyword_of(key) == keyword) return true;
        return false;
    }

    py::dict d_;
    std::vector<dimension> dimensions_;
    // Starts at 1 as the empty product: a dataset without dimensions has one cell, and a dimension
    // without categories makes it 0.
    uint64_t cells_ = 1;
    std::unordered_map<std::string, std::string> role_of_;  // by dimension id
    // Per cell: its data token, whether it is a number, whether the dataset gives it.
    std::vector<std::string> tokens_;
    // A status that stands in for a missing value sets given_ too, but not numeric_. A zero that a
    // status turns into "-" remains numeric_.
    std::vector<bool> numeric_, given_;
    std::vector<std::pair<size_t, std::string>> flags_;  // statuses beside numbers
    py::object extension_;
    std::optional<py::object> px_;
    bool own_px_ = false;  // extension.px holds this project's statements
    statements st_;        // the table's, and the first statement of each key wins
    // Not freed of repeated keys, because a cell note of several lines needs one statement per
    // line under the same key. A key that st_ also holds is left out by px_file.
    std::vector<std::pair<std::string, std::string>> after_;  // those naming dimensions, values, cells
    // Stays -1 while no unit gives its decimals, and is then taken as 0.
    int table_decimals_ = -1;
};

void px_builder::read_dimensions() {
    py::object ids = member(d_, "id").value_or(py::object());
    py::object sizes = member(d_, "size").value_or(py::object());
    if (!ids || !py::isinstance<py::list>(ids)) malformed("id is missing or not an array");
    if (!sizes || !py::isinstance<py::list>(sizes)) malformed("size is missing or not an array");
    if (py::len(ids) != py::len(sizes))
        malformed("id names " + std::to_string(py::len(ids)) + " dimensions, size gives " + std::to_string(py::len(sizes)));
    py::dict dims = object_of(member(d_, "dimension").value_or(py::none()), "dimension");
    std::unordered_set<std::string> names;
    for (size_t i = 0; i < py::len(ids); ++i) {
        std::string id = text_of(ids[py::int_(i)], "an id");
        py::handle size_item = sizes[py::int_(i)];
        if (!py::isinstance<py::int_>(size_item) || size_item.cast<long long>() < 0)
            malformed("size of \"" + id + "\" is not a count");
        size_t size = size_item.cast<size_t>();
        if (!dims.contains(id)) malformed("dimension \"" + id + "\" is named in id but missing from dimension");
        py::object dim = dims[py::str(id)];
        object_of(dim, "dimension \"" + id + "\"");
        std::string name = px_text(member(dim, "label") ? text_of(*member(dim, "label"), "label of \"" + id + "\"") : id);
        // PX statements refer to a dimension by its name, so a repeated or empty one gets the id
        // added: two dimensions labelled `Sex` with ids s1 and s2 become `Sex` and `Sex (s2)`.
        if (name.empty() || !names.insert(name).second) names.insert(name = name + " (" + px_text(id) + ")");
        dimensions_.push_back({id, name, categories_of(id, dim, size), dim});
        // The overflow test has to come first, since a wrapped product could fall below the limit.
        // Checking after each dimension stops before read_values allocates its per-cell vectors.
        if (__builtin_mul_overflow(cells_, size, &cells_) || cells_ > (uint64_t(1) << 31))
            malformed("the cube holds more than 2^31 cells");
    }
}

void px_builder::read_roles() {
    std::optional<py::object> roles = member(d_, "role");
    if (!roles) return;
    for (auto [role, list] : object_of(*roles, "role")) {
        std::string name = text_of(role, "a role");
        if (name != "time" && name != "geo" && name != "metric") malformed("unknown role \"" + name + "\"");
        for (py::handle id : list_of(list, "role " + name)) {
            std::string dim = text_of(id, "a dimension of role " + name);
            bool known = std::any_of(dimensions_.begin(), dimensions_.end(), [&](const dimension& x) { return x.id == dim; });
            if (!known) malformed("role \"" + name + "\" names \"" + dim + "\", which is not in id");
            // A dimension listed under two roles keeps the one read first, as emplace leaves an
            // existing entry alone.
            role_of_.emplace(dim, name);
        }
    }
}

// The values: a number, a text as the mark, or nothing given.
void px_builder::read_values() {
    tokens_.assign(cells_, std::string());
    numeric_.assign(cells_, false);
    given_.assign(cells_, false);
    auto put = [&](size_t k, const py::handle& v) {
        if (v.is_none()) return;
        if (is_number(v)) {
            // NaN and the infinities count as not given, so the cell can still take its mark from
            // a status.
            if (py::isinstance<py::float_>(v) && !std::isfinite(v.cast<double>())) return;
            tokens_[k] = px_number(v);
            numeric_[k] = given_[k] = true;
        } else if (is_text(v)) {
            tokens_[k] = px_mark(v.cast<std::string>());
            given_[k] = true;
        } else {
            malformed("value " + std::to_string(k) + " is neither a number, a text nor null but " + type_name(v));
        }
    };
    py::object value = member(d_, "value").value_or(py::object());
    if (!value) malformed("value is missing");
    if (py::isinstance<py::list>(value)) {
        if (py::len(value) != cells_)
            malformed("value holds " + std::to_string(py::len(value)) + " values, size says " + std::to_string(cells_) +
                      " cells");
        size_t k = 0;
        for (py::handle v : value) put(k++, v);
    } else if (py::isinstance<py::dict>(value)) {
        for (auto [key, v] : py::reinterpret_borrow<py::dict>(value)) put(cell_index(key, "value"), v);
    } else {
        malformed("value is neither an array nor an object");
    }
}

// A status stands for a value that is not given; beside a number it is a flag of the cell;
// `-` beside a zero is the absolute zero.
void px_builder::read_statuses() {
    // Needs the state read_values left behind. With status `..`, a cell without a value gets ".."
    // as its token, a cell holding 5 keeps 5 and gets a flag, and a cell whose value is already a
    // text ignores the status.
    auto put = [&](size_t k, const std::string& status) {
        if (status.empty()) return;
        if (!given_[k]) tokens_[k] = px_mark(status), given_[k] = true;
        else if (numeric_[k] && status == "-" && std::stod(tokens_[k]) == 0) tokens_[k] = "\"-\"";
        else if (numeric_[k]) flags_.emplace_back(k, px_text(status));
    };
    std::optional<py::object> status = member(d_, "status");
    if (!status) return;
    // A single text, or an array of one item, applies to the whole cube. For a cube of one cell
    // the array goes to the branch below instead, which gives the same result but also accepts a
    // null.
    if (is_text(*status) || (py::isinstance<py::list>(*status) && py::len(*status) == 1 && cells_ != 1)) {
        std::string text = status_text(is_text(*status) ? *status : (*status)[py::int_(0)]);
        for (size_t k = 0; k < cells_; ++k) put(k, text);
    } else if (py::isinstance<py::list>(*status)) {
        if (py::len(*status) != cells_)
            malformed("status holds " + std::to_string(py::len(*status)) + " items, size says " + std::to_string(cells_) +
                      " cells");
        size_t k = 0;
        for (py::handle s : *status) {
            if (!s.is_none()) put(k, status_text(s));
            ++k;
        }
    } else {
        for (auto [key, s] : object_of(*status, "status"))
            if (!s.is_none()) put(cell_index(key, "status"), status_text(s));
    }
}

// extension.px as this project's writer fills it: PX statements by their keys. Members of
// other forms (another producer's `px`) are passed over.
void px_builder::read_px_extension() {
    px_ = member(extension_, "px");
    if (!px_ || !py::isinstance<py::dict>(*px_)) return;
    for (auto [key, v] : py::reinterpret_borrow<py::dict>(*px_)) {
        if (!is_text(key)) continue;
        std::string k = key.cast<std::string>();
        std::string keyword = keyword_of(k);
        // Keys in lower case or with other characters are not PX keywords and are skipped rather
        // than reported, and so are values that are neither text, number nor a list of texts. The
        // structural keywords listed below are left out because px_file writes them from the
        // dimensions and cells.
        bool statement = !keyword.empty() && std::all_of(keyword.begin(), keyword.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
        });
        bool texts = is_text(v) || is_number(v) ||
                     (py::isinstance<py::list>(v) && std::all_of(v.begin(), v.end(), [](py::handle i) { return is_text(i); }));
        for (const char* own : {"STUB", "HEADING", "VALUES", "CODES", "KEYS", "DATA", "CHARSET", "CODEPAGE", "LANGUAGES"})
            if (keyword == own) statement = false;
        // The key's own quotes stay; it came from a PX statement, whose subkeys hold none.
        std::replace(k.begin(), k.end(), '\n', ' ');
        if (statement && texts) st_.add(k, px_value(keyword, v));
    }
    // This works only because nothing else has been added to st_ yet. One accepted statement is
    // enough to turn off the notes and mark meanings that add_dataset_statements would take from
    // elsewhere, and to let stub_size look at STUB and HEADING.
    own_px_ = !st_.list().empty();
}

void px_builder::add_dataset_statements() {
    // A TITLE or SOURCE from extension.px is already in st_ at this point and wins over the
    // dataset's own label or source.
    for (auto [field, key] : {std::pair{"label", "TITLE"}, std::pair{"source", "SOURCE"}})
        if (auto text = member(d_, field)) st_.add(key, quoted(text_of(*text, field)));
    if (auto updated = member(d_, "updated"))
        if (std::string stamp = px_time_stamp(text_of(*updated, "updated")); !stamp.empty())
            st_.add("LAST-UPDATED", quoted(stamp));
    if (own_px_) return;
    // What our own extension.px would say otherwise, as another producer's dataset says it.
    if (auto notes = member(d_, "note")) st_.add("NOTE", quoted(joined_note(*notes, "note")));
    if (auto labels = member(member(extension_, "status").value_or(py::dict()), "label")) {
        static const std::map<std::string, std::string> keywords = {
            {".", "DATASYMBOL1"},     {"..", "DATASYMBOL2"},     {"...", "DATASYMBOL3"},       {"....", "DATASYMBOL4"},
            {".....", "DATASYMBOL5"}, {"......", "DATASYMBOL6"}, {".......", "DATASYMBOLSUM"}, {"-", "DATASYMBOLNIL"}};
        for (auto [mark, meaning] : object_of(*labels, "extension.status.label"))
            if (auto k = keywords.find(text_of(mark, "a mark")); k != keywords.end() && is_text(meaning))
                st_.add(k->second, quoted(meaning.cast<std::string>()));
    }
}

void px_builder::add_dimension_statements(const dimension& dim) {
    if (dim.id != dim.name) after_.emplace_back(dim_key("VARIABLECODE", dim), quoted(dim.id));
    auto role = role_of_.find(dim.id);
    // The optional can be dereferenced without a test, since categories_of has already rejected a
    // dimension without a category.
    py::object cat = *member(dim.json, "category");
    if (role != role_of_.end() && role->second == "metric") add_units(dim, cat);
    if (role != role_of_.end() && role->second == "time") add_time(dim);
    if (role != role_of_.end() && role->second == "geo") after_.emplace_back(dim_key("VARIABLE-TYPE", dim), "\"G\"");
    if (auto notes = member(dim.json, "note"))
        after_.emplace_back(dim_key("NOTE", dim), quoted(joined_note(*notes, "note of \"" + dim.id + "\"")));
    if (auto notes = member(cat, "note"))
        for (const category& c : dim.categories)
            if (auto list = member(*notes, c.key.c_str()))
                after_.emplace_back(dim_key("VALUENOTE", dim, c.label), quoted(joined_note(*list, "a category note")));
}

void px_builder::add_units(const dimension& dim, const py::handle& category_object) {
    st_.add("CONTVARIABLE", quoted(dim.name));
    std::optional<py::object> units = member(category_object, "unit");
    for (const category& c : dim.categories) {
        std::optional<py::object> unit =
            units && py::isinstance<py::dict>(*units) ? member(*units, c.key.c_str()) : std::nullopt;
        // PxWeb API 2 gives the unit's text as `base`.
        std::optional<py::object> text = unit ? member(*unit, "label") : std::nullopt;
        // An empty label counts like a missing one. When `base` is missing too, the unit is
        // written as "number".
        if (unit && (!text || (is_text(*text) && text->cast<std::string>().empty()))) text = member(*unit, "base");
        std::string label = text ? text_of(*text, "a unit label") : "";
        st_.add("UNITS(\"" + c.label + "\")", quoted(label.empty() ? "number" : label));
        std::optional<py::object> decimals = unit ? member(*unit, "decimals") : std::nullopt;
        if (decimals && py::isinstance<py::int_>(*decimals)) {
            int n = std::clamp(decimals->cast<int>(), 0, 15);
            // The table's DECIMALS becomes the largest count among the units, while each content
            // gets its own PRECISION: units with 1 and 3 decimals give DECIMALS=3 and PRECISION 1
            // and 3. Counts outside 0 to 15 are moved to the nearer end.
            table_decimals_ = std::max(table_decimals_, n);
            st_.add("PRECISION(\"" + dim.name + "\",\"" + c.label + "\")", std::to_string(n));
        }
    }
}

// TIMEVAL when every key reads as a period of one frequency, else the time type.
void px_builder::add_time(const dimension& dim) {
    char shared = 0;
    bool one = true;
    for (const category& c : dim.categories) {
        char read_as = 0;
        if (period_start(c.key, 0, read_as) == no_date || (shared && read_as != shared)) one = false;
        // Comparing each key with the one before is enough: `one` never turns true again, so a
        // single change of frequency is remembered. A dimension without categories leaves `shared`
        // at 0 and gets the time type.
        shared = read_as;
    }
    if (!one || !shared) {
        after_.emplace_back(dim_key("VARIABLE-TYPE", dim), "\"Time\"");
        return;
    }
    // For a shared letter A and the keys 2020 and 2021 this gives TLIST(A1),"2020","2021".
    std::string list = std::string("TLIST(") + shared + "1)";
    for (const category& c : dim.categories) list += "," + quoted(c.key);
    after_.emplace_back(dim_key("TIMEVAL", dim), list);
}

// Cell notes by index, unless extension.px holds the statements they came from; then the
// statuses beside numbers.
void px_builder::add_cell_notes() {
    for (auto [name, keyword, codes] : {std::tuple{"flag", "DATANOTECELL", true}, std::tuple{"cellnote", "CELLNOTE", false}}) {
        std::optional<py::object> entries = member(extension_, name);
        // Statements of the same keyword in st_ came from extension.px and say the same thing, so
        // the indexed entries would repeat them. CELLNOTEX stops only the `cellnote` entries.
        if (!entries || has_keyword(keyword) || (!codes && has_keyword("CELLNOTEX"))) continue;
        // Flags name their cell by codes and cell notes by labels, as the last item of each tuple
        // above says.
        for (auto [key, text] : object_of(*entries, std::string("extension.") + name))
            for (const std::string& line : lines_of(text_of(text, name)))
                after_.emplace_back(keyword + cell_keys(cell_index(key, name), codes), quoted(line));
    }
    // Without dimensions there are no subkeys to name the cell by, so the flag of a single-cell
    // table is not written.
    if (!dimensions_.empty())
        for (const auto& [k, text] : flags_) after_.emplace_back("DATANOTECELL" + cell_keys(k, true), quoted(text));
}

// What the format requires and the dataset may not say.
void px_builder::add_required_statements() {
    // Everything here goes through st_.add, so a fallback is used only for a key that neither the
    // extension nor the dataset has filled. The label serves both CONTENTS and TITLE.
    std::string label = member(d_, "label") ? text_of(*member(d_, "label"), "label") : std::string("table");
    std::string table = "\"table\"";
    for (auto [key, fallback] : {std::pair{"MATRIX", table}, std::pair{"SUBJECT-CODE", table},
                                 std::pair{"SUBJECT-AREA", table}, std::pair{"CONTENTS", quoted(label)},
                                 std::pair{"UNITS", std::string("\"number\"")},
                                 std::pair{"DECIMALS", std::to_string(std::max(table_decimals_, 0))},
                                 std::pair{"TITLE", quoted(label)}})
        st_.add(key, fallback);
}

// The STUB's share of the dimensions: that of extension.px when its STUB and HEADING name
// the dimensions in their order, else all but the last.
size_t px_builder::stub_size() const {
    std::vector<std::string> order;
    for (const dimension& dim : dimensions_) order.push_back(dim.name);
    if (own_px_) {
        std::vector<std::string> stub, heading;
        for (auto [part, list] : {std::pair{"STUB", &stub}, std::pair{"HEADING", &heading}})
            if (auto names = member(*px_, part); names && py::isinstance<py::list>(*names))
                for (py::handle n : *names) list->push_back(px_text(text_of(n, part)));
        std::vector<std::string> both = stub;
        both.insert(both.end(), heading.begin(), heading.end());
        // The data is written in the order of `id` and never rearranged, so a STUB and HEADING in
        // another order would put values under the wrong headings. Names are compared after
        // px_text, the form in which dimensions_ holds them.
        if (both == order) return stub.size();
    }
    // Three dimensions give two in the stub and one in the heading. A single dimension goes to the
    // heading, and the stub stays empty.
    return order.empty() ? 0 : order.size() - 1;
}

std::string px_builder::px_file() const {
    std::string out = "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\n";
    // A TIMEVAL from extension.px is held back here and written further down, after the VALUES and
    // CODES of the dimensions.
    for (const auto& [key, text] : st_.list())
        if (keyword_of(key) != "TIMEVAL") out += key + "=" + text + ";\n";
    const size_t stub = stub_size();
    auto name_list = [&](size_t from, size_t to) {
        std::string list;
        for (size_t i = from; i < to; ++i) list += (i > from ? "," : "") + quoted(dimensions_[i].name);
        return list;
    };
    if (stub) out += "STUB=" + name_list(0, stub) + ";\n";
    if (stub < dimensions_.size()) out += "HEADING=" + name_list(stub, dimensions_.size()) + ";\n";
    for (const dimension& dim : dimensions_) {
        std::string values, codes;
        for (const category& c : dim.categories) {
            values += (values.empty() ? "" : ",") + quoted(c.label);
            codes += (codes.empty() ? "" : ",") + quoted(c.key);
        }
        // A dimension without categories still gets one empty text, so that neither statement is
        // left without a value.
        if (values.empty()) values = codes = "\"\"";
        out += dim_key("VALUES", dim) + "=" + values + ";\n" + dim_key("CODES", dim) + "=" + codes + ";\n";
    }
    for (const auto& [key, text] : st_.list())
        if (keyword_of(key) == "TIMEVAL") out += key + "=" + text + ";\n";
    // A statement for exactly this key in extension.px takes precedence over the one worked out
    // from the dataset.
    for (const auto& [key, text] : after_)
        if (!st_.has(key)) out += key + "=" + text + ";\n";
    out += "DATA=\n";
    size_t row = 1;
    // One line of data holds a value for each combination of the heading's categories. With sizes
    // 2 and 3 and a stub of one, a line has 3 values and ends after cells 2 and 5. When the stub
    // takes all the dimensions, each line has one value.
    for (size_t i = stub; i < dimensions_.size(); ++i) row *= dimensions_[i].categories.size();
    for (size_t k = 0; k < cells_; ++k) {
        out += given_[k] ? tokens_[k] : "\".\"";
        out += (k + 1) % std::max<size_t>(row, 1) == 0 ? '\n' : ' ';
    }
    return out + ";\n";
}

}  // namespace

// The builder serves for one dataset and is dropped afterwards. Both halves touch Python objects,
// px_file too when it looks up STUB and HEADING, so the GIL must be held until this returns.
std::string px_from_jsonstat(const py::handle& dataset) { return px_builder(dataset).px_file(); }

}  // namespace cubeflat_core
