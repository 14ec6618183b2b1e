/*
 * Checks that texts, list items and data marks can be written as PX, screens output encodings, and
 * indexes lists of texts by hash. Each check returns silently or throws through refuse(). The
 * index stores positions rather than texts, so its methods read the items back from the list they
 * are given: it must be the list that was indexed, with those items still in place.
 */
#include "px_encode.hpp"

#include <iconv.h>

#include <algorithm>
#include <functional>

namespace cubeflat_core::px_write {

void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool ends_with(std::string_view s, std::string_view tail) {
    // The size test comes first, since the subtraction would wrap around for a tail longer than s.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void check_text(std::string_view what, std::string_view text) {
    for (char c : text) {
        if (c == '"') refuse(std::string(what) + " holds a double quote, which PX cannot write (it has no escape): " + std::string(text));
        if (c == '\n' || c == '\r') refuse(std::string(what) + " holds a line break, which PX cannot write inside quotes: " + std::string(text));
    }
}

void check_item(std::string_view what, std::string_view text) {
    check_text(what, text);
    // Must precede the test of the ends: front() and back() are undefined on an empty view.
    if (text.empty()) refuse(std::string(what) + " is empty, which PX cannot write: readers drop empty items");
    auto trimmed = [](char c) { return c == ' ' || c == ';'; };
    if (trimmed(text.front()) || trimmed(text.back()))
        refuse(std::string(what) + " " + quoted(text) + " begins or ends with a blank or ';', which readers drop");
}

void check_symbol(std::string_view symbol) {
    // The empty test is needed because find_first_not_of gives npos for an empty text too.
    bool dots = !symbol.empty() && symbol.size() <= 7 && symbol.find_first_not_of('.') == std::string_view::npos;
    if (!dots && symbol != "-")
        refuse("symbol " + quoted(symbol) + " cannot be written: a data mark is one to seven dots or \"-\"");
}

namespace {

// Whether the encoding keeps a state between characters: converting a character then
// leaves bytes that only the end of the text writes (an escape back to ASCII).
bool stateful(const std::string& name) {
    iconv_t cd = ::iconv_open(iconv_name(name).c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    bool found = false;
    for (std::string_view sample : {"\xC3\xA4", "\xE6\x97\xA5", "\xE2\x82\xAC", "\xD1\x8F", "\xCE\xA9"}) {
        char out[64];
        char* in = const_cast<char*>(sample.data());
        size_t in_left = sample.size(), out_left = sizeof out;
        char* at = out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (::iconv(cd, &in, &in_left, &at, &out_left) == static_cast<size_t>(-1)) continue;
        // For example, ISO-2022-JP turns the second sample into 5 bytes, and the flush then adds 3
        // more to return to ASCII, so `at` moves past `before`.
        char* before = at;
        ::iconv(cd, nullptr, nullptr, &at, &out_left);
        found = found || at != before;
    }
    ::iconv_close(cd);
    return found;
}

}  // namespace

encoder::encoder(const std::string& name) : name_(name), enc_(name) {
    if (stateful(name))
        throw option_error("encoding \"" + name + "\" keeps a state between characters (as ISO-2022 and HZ do), which PX cannot hold");
}

bool encoder::same_syntax(std::string_view utf8, std::string_view encoded) {
    if (utf8 == encoded) return true;
    // Compares counts, not places: U+013B in UTF-16 has a byte 0x3B, giving one ';' against none
    // in the UTF-8.
    for (char c : {'"', ';', '\n', '\r'})
        if (std::count(utf8.begin(), utf8.end(), c) != std::count(encoded.begin(), encoded.end(), c)) return false;
    return true;
}

// Gives the slot holding an equal text, or the empty one where it would go. The mask needs a power
// of two of slots, and the probe ends only because some slot is empty.
size_t text_index::slot_of(const text_list& list, std::string_view text) const {
    size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string_view>()(text) & mask;
    while (slots_[at] && list[slots_[at] - 1] != text) at = (at + 1) & mask;
    return at;
}

void text_index::resize(const text_list& list, size_t slots) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(slots, 0);
    // Slots depend on the mask, so entries are probed afresh; used_ stays the same.
    for (uint32_t entry : old)
        if (entry) slots_[slot_of(list, list[entry - 1])] = entry;
}

void text_index::build(const text_list& list) {
    size_t slots = 16;
    while (slots < 2 * list.size()) slots *= 2;
    slots_.assign(slots, 0);
    used_ = 0;
    for (size_t p = 0; p < list.size(); ++p) add(list, static_cast<uint32_t>(p));
}

void text_index::add(const text_list& list, uint32_t position) {
    // Growing first also covers an index without slots; with 16, the ninth distinct item makes 18
    // > 16 and doubles them.
    if (2 * (used_ + 1) > slots_.size()) resize(list, std::max<size_t>(16, 2 * slots_.size()));
    size_t at = slot_of(list, list[position]);
    if (slots_[at]) return;
    slots_[at] = position + 1;
    ++used_;
}

uint32_t text_index::find(const text_list& list, std::string_view text) const {
    if (slots_.empty()) return none;
    uint32_t entry = slots_[slot_of(list, text)];
    return entry ? entry - 1 : none;
}

}  // namespace cubeflat_core::px_write
