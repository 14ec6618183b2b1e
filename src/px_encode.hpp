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

// A data mark is written in quotes among blank-separated cells. Refuses one that cannot be.
void check_symbol(std::string_view symbol);

// UTF-8 texts in the output encoding; refuses a text with a character the encoding lacks.
class encoder {
public:
    explicit encoder(const std::string& name) : name_(name), enc_(name) {}
    const std::string& name() const { return name_; }
    void append(std::string_view utf8, std::string& out) const {
        if (!enc_.append(utf8, out))
            refuse("text " + quoted(utf8) + " cannot be written in " + name_ + ": it holds a character that encoding lacks");
    }
    std::string encode(std::string_view utf8) const {
        std::string out;
        append(utf8, out);
        return out;
    }

private:
    std::string name_;
    text_encoder enc_;
};

}  // namespace cubeflat_core::px_write
