#pragma once

// What a PX file can hold, shared by the stages of the PX writer: the refusal every stage
// throws, the rules for quoted texts and data marks, and the output encoding.

#include "encoding.hpp"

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

}  // namespace cubeflat_core::px_write
