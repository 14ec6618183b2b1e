#include "encoding.hpp"

#include <cerrno>
#include <cstring>

#include <iconv.h>

namespace cubeflat_core {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Length of the UTF-8 sequence at the start of `p` (n >= 1 bytes). `valid` tells whether it
// is well formed; when it is not, the length is that of its maximal ill-formed subpart, at
// least one byte, which is what one U+FFFD replaces.
size_t utf8_sequence(const unsigned char* p, size_t n, bool& valid) {
    unsigned char b = p[0];
    valid = b < 0x80;
    if (valid) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    else return 1;
    for (size_t i = 1; i < length; ++i) {
        if (i >= n || p[i] < low || p[i] > high) return i;
        low = 0x80, high = 0xBF;
    }
    valid = true;
    return length;
}

// Copies UTF-8 text, replacing each maximal ill-formed subpart by U+FFFD.
void append_repaired_utf8(std::string_view bytes, std::string& out) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), done = 0;
    for (size_t i = 0; i < n;) {
        bool valid;
        size_t length = utf8_sequence(p + i, n - i, valid);
        if (!valid) {
            out.append(bytes.substr(done, i - done));
            out.append(replacement);
            done = i + length;
        }
        i += length;
    }
    out.append(bytes.substr(done));
}

iconv_t open_to_utf8(const std::string& name) { return ::iconv_open("UTF-8", name.c_str()); }

// PX statements are ASCII, so an encoding that reads ASCII bytes as other characters (UTF-16,
// UTF-7, EBCDIC) cannot be a PX file's.
bool keeps_ascii(iconv_t cd) {
    char ascii[127];
    for (int c = 1; c < 128; ++c) ascii[c - 1] = static_cast<char>(c);
    char decoded[4 * sizeof ascii];
    char* in = ascii;
    char* out = decoded;
    size_t in_left = sizeof ascii, out_left = sizeof decoded;
    bool converted = ::iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return converted && out - decoded == sizeof ascii && std::memcmp(ascii, decoded, sizeof ascii) == 0;
}

// A descriptor from `iconv` to UTF-8 for an encoding a PX file may have; throws option_error
// naming `name`, as the user gave it, when iconv does not know it or it is not ASCII-based.
iconv_t open_px_decoder(const std::string& name, const std::string& iconv) {
    iconv_t cd = open_to_utf8(iconv);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw option_error("unknown encoding \"" + name + "\"");
    if (!keeps_ascii(cd)) {
        ::iconv_close(cd);
        throw option_error("encoding \"" + name + "\" is not ASCII-based");
    }
    return cd;
}

}  // namespace

std::string repaired_utf8(std::string_view bytes) {
    std::string out;
    append_repaired_utf8(bytes, out);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        bool valid;
        i += utf8_sequence(p + i, n - i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string iconv_name(std::string_view px_name) {
    std::string name = lower(px_name);
    if (name == "utf8" || name == "utf-8") return "UTF-8";
    // Bare numbers name Windows and DOS code pages: "1252", "850".
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return "CP" + name;
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

bool encoding_known(const std::string& name) {
    iconv_t cd = open_to_utf8(name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    bool ascii = keeps_ascii(cd);
    ::iconv_close(cd);
    return ascii;
}

detected_encoding detect_encoding(const encoding_clues& clues, std::string_view chosen) {
    if (!chosen.empty()) return {iconv_name(chosen), encoding_rule::user_choice, "chosen by the user"};
    if (clues.byte_order_mark) return {"UTF-8", encoding_rule::byte_order_mark, "byte-order mark"};
    std::string codepage = "CODEPAGE=\"" + clues.codepage + "\"";
    if (clues.non_ascii && clues.valid_utf8) {
        std::string reason = "the header is valid UTF-8";
        if (!clues.codepage.empty() && iconv_name(clues.codepage) != "UTF-8") reason += "; " + codepage + " ignored";
        return {"UTF-8", encoding_rule::utf8_content, reason};
    }
    std::string unknown;
    if (!clues.codepage.empty()) {
        std::string name = iconv_name(clues.codepage);
        if (encoding_known(name)) return {name, encoding_rule::codepage, codepage};
        unknown = "; unknown " + codepage + " ignored";
    }
    if (lower(clues.charset) == "ansi")
        return {"WINDOWS-1252", encoding_rule::charset_ansi, "CHARSET=\"" + clues.charset + "\"" + unknown};
    return {"CP850", encoding_rule::dos_default, "no CODEPAGE and no CHARSET=\"ANSI\"" + unknown};
}

text_decoder::text_decoder(const std::string& name) : name_(iconv_name(name)) {
    if (name_ != "UTF-8") iconv_ = open_px_decoder(name, name_);
}

text_decoder::~text_decoder() {
    if (iconv_) ::iconv_close(static_cast<iconv_t>(iconv_));
}

namespace {

// One iconv call over what is left of the input, appended to `out`, which grows to take the
// longest result; returns what iconv returned, and its errno in `error`.
size_t convert_some(iconv_t cd, char*& in, size_t& in_left, std::string& out, int& error) {
    size_t at = out.size();
    out.resize(at + 4 * in_left + 16);
    char* to = &out[at];
    size_t room = out.size() - at;
    size_t done = ::iconv(cd, &in, &in_left, &to, &room);
    error = errno;
    out.resize(to - out.data());
    return done;
}

}  // namespace

void text_decoder::append(std::string_view bytes, std::string& out) const {
    if (!iconv_) return append_repaired_utf8(bytes, out);
    auto cd = static_cast<iconv_t>(iconv_);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        int error;
        size_t done = convert_some(cd, in, in_left, out, error);
        if (done != static_cast<size_t>(-1) || error == E2BIG) continue;
        // An illegal or truncated sequence: give up its first byte and go on after it.
        out.append(replacement);
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

text_encoder::text_encoder(const std::string& name) {
    std::string iconv = iconv_name(name);
    if (iconv == "UTF-8") return;
    ::iconv_close(open_px_decoder(name, iconv));  // PX text is written only in what it is read in
    iconv_t cd = ::iconv_open(iconv.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw option_error("unknown encoding \"" + name + "\"");
    iconv_ = cd;
}

text_encoder::~text_encoder() {
    if (iconv_) ::iconv_close(static_cast<iconv_t>(iconv_));
}

bool text_encoder::append(std::string_view utf8, std::string& out) const {
    if (!iconv_) {
        if (!is_valid_utf8(utf8)) return false;
        out.append(utf8);
        return true;
    }
    auto cd = static_cast<iconv_t>(iconv_);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    while (in_left > 0) {
        int error;
        size_t done = convert_some(cd, in, in_left, out, error);
        if (done == static_cast<size_t>(-1) && error != E2BIG) return false;
        // glibc counts characters it wrote as something else (transliterated) in the result.
        if (done != static_cast<size_t>(-1) && done > 0) return false;
    }
    return true;
}

}  // namespace cubeflat_core
