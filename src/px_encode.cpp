#include "px_encode.hpp"

namespace cubeflat_core::px_write {

void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void check_text(std::string_view what, std::string_view text) {
    for (char c : text) {
        if (c == '"') refuse(std::string(what) + " holds a double quote, which PX cannot write (it has no escape): " + std::string(text));
        if (c == '\n' || c == '\r') refuse(std::string(what) + " holds a line break, which PX cannot write inside quotes: " + std::string(text));
    }
}


void check_symbol(std::string_view symbol) {
    bool bad = symbol.empty();
    for (char c : symbol) bad = bad || c == '"' || c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r';
    if (bad) refuse("symbol " + quoted(symbol) + " cannot be written: a data mark is not empty and holds no blank, comma, semicolon, double quote or line break");
}

}  // namespace cubeflat_core::px_write
