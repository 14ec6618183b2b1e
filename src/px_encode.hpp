#pragma once

// What a PX file can hold, shared by the stages of the PX writer: the refusal every stage
// throws, the rules for quoted texts and data marks, and the output encoding.

#include "encoding.hpp"
#include "header.hpp"

#include <cstdint>
#include <vector>

#include <stdexcept>
#include <string>
#include <string_view>

namespace cubeflat_core::px_write {

// Throws std::invalid_argument(message): what the table holds cannot be written as PX.
[[noreturn]] void refuse(const std::string& message);

std::string quoted(std::string_view s);
bool ends_with(std::string_view s, std::string_view tail);

// PX quotes every name, value and mark and has no escape: a double quote would end the text,
// and a line break inside quotes is read differently by different readers. Refuses such a text.
void check_text(std::string_view what, std::string_view text);

// An item of a list (a name, value, code or subkey): check_text, and neither empty nor with a
// blank or ';' at either end, which readers drop.
void check_item(std::string_view what, std::string_view text);

// A data mark is one to seven dots or "-", the marks readers and checkers know. Refuses others.
void check_symbol(std::string_view symbol);

// UTF-8 texts in the output encoding; refuses a text with a character the encoding lacks, and
// one whose encoded bytes hold a '"', ';' or line break that the text lacks (they would end
// the text or the statement). The constructor throws option_error for an unknown encoding and
// refuses one that keeps a state between characters (ISO-2022-JP, HZ, UTF-7): its bytes
// mean nothing to a reader that starts in the midst of them.
class encoder {
public:
    explicit encoder(const std::string& name);
    const std::string& name() const { return name_; }
    void append(std::string_view utf8, std::string& out) const {
        size_t start = out.size();
        if (!enc_.append(utf8, out))
            refuse("text " + quoted(utf8) + " cannot be written in " + name_ + ": it holds a character that encoding lacks");
        if (!same_syntax(utf8, std::string_view(out).substr(start)))
            refuse("text " + quoted(utf8) + " cannot be written in " + name_ + ": a byte of its encoded form reads as '\"', ';' or a line break");
    }
    std::string encode(std::string_view utf8) const {
        std::string out;
        append(utf8, out);
        return out;
    }

private:
    static bool same_syntax(std::string_view utf8, std::string_view encoded);

    std::string name_;
    text_encoder enc_;
};

// A dimension's labels or codes: a list shared with the table they came from, or one that the
// rows build (the shared one is copied at the first item added). Items are views, valid while
// the list lives and takes no more items.
class text_list {
public:
    text_list() = default;
    explicit text_list(shared_list shared) : shared_(std::move(shared)) {}
    const item_list& items() const { return shared_ ? *shared_ : own_; }
    size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    std::string_view operator[](size_t i) const { return items()[i]; }
    item_list::iterator begin() const { return items().begin(); }
    item_list::iterator end() const { return items().end(); }
    void push_back(std::string_view item) {
        if (shared_) {
            own_ = *shared_;
            shared_.reset();
        }
        own_.push_back(item);
    }

private:
    shared_list shared_;
    item_list own_;
};

// The position of each item of a text_list, the first of equal items winning, in 4 bytes a
// slot, at most half of the slots in use: millions of values cost tens of MB, not a string
// object each.
class text_index {
public:
    static constexpr uint32_t none = UINT32_MAX;
    // Indexes every item of `list`, forgetting what was indexed before.
    void build(const text_list& list);
    // Indexes item `position` of `list`, unless an equal item is indexed already.
    void add(const text_list& list, uint32_t position);
    // The position of `text` in `list`, or none.
    uint32_t find(const text_list& list, std::string_view text) const;

private:
    size_t slot_of(const text_list& list, std::string_view text) const;
    void resize(const text_list& list, size_t slots);

    std::vector<uint32_t> slots_;  // a position + 1; 0 for an empty slot
    size_t used_ = 0;
};

}  // namespace cubeflat_core::px_write
