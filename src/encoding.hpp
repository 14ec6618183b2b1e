#pragma once

// The character encoding of a PX file: what the header tells about it, the decision taken
// from that, and the decoder that turns the file's bytes into UTF-8.

#include "option_error.hpp"  // text_decoder throws it

#include <string>
#include <string_view>

namespace cubeflat_core {

// What the header says about its encoding, gathered while it is read.
struct encoding_clues {
    bool byte_order_mark = false;  // the first line began with the UTF-8 byte-order mark
    bool non_ascii = false;        // some header byte was 0x80 or more
    bool valid_utf8 = true;        // every header line was valid UTF-8
    std::string codepage;          // CODEPAGE value, unquoted; empty when absent
    std::string charset;           // CHARSET value, unquoted; empty when absent
};

// How the encoding was decided, in the order the rules are tried.
enum class encoding_rule { user_choice, byte_order_mark, utf8_content, codepage, charset_ansi, dos_default };

struct detected_encoding {
    std::string name;  // an iconv name, e.g. "UTF-8", "WINDOWS-1252", "CP850"
    encoding_rule rule{};
    std::string reason;  // for people, e.g. `CHARSET="ANSI"`
};

// Decides the encoding of a file: a byte-order mark means UTF-8; so does a header with
// non-ASCII bytes that is valid UTF-8; then CODEPAGE (when iconv knows it); then
// CHARSET="ANSI" means Windows-1252; otherwise DOS code page 850. A CODEPAGE that fails
// encoding_known is passed over. A non-empty `chosen`
// overrides all of that and is only mapped to its iconv name. Never throws but bad_alloc.
detected_encoding detect_encoding(const encoding_clues& clues, std::string_view chosen = {});

// The iconv name for a PX code-page name ("iso-8859-15", "windows-1252", "1252", "850",
// "utf-8", ...), matched without regard to case; unlisted names are passed on upper-cased.
std::string iconv_name(std::string_view px_name);

// True when iconv can decode `name` into UTF-8 and the encoding reads ASCII bytes as ASCII,
// as every PX file's must (UTF-16, UTF-7 or EBCDIC do not).
bool encoding_known(const std::string& name);

// True when some byte of `bytes` is 0x80 or more.
inline bool has_high_bytes(std::string_view bytes) {
    unsigned char any = 0;
    for (char c : bytes) any |= static_cast<unsigned char>(c);
    return any >= 0x80;
}

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD, as Python's
// "replace" does: for texts that are no file's bytes to decode, such as a path in JSON.
std::string repaired_utf8(std::string_view bytes);

// Turns bytes of one encoding into UTF-8. Every undecodable byte sequence becomes U+FFFD
// (for UTF-8 input: each maximal ill-formed subpart, as Python's "replace" does), so
// decoding never fails on bytes. UTF-8 input costs a validity check; valid text is copied.
// Not thread-safe: a decoder reuses one iconv descriptor, which it owns.
class text_decoder {
public:
    // Throws option_error("unknown encoding \"NAME\"") when iconv does not know `name`, and
    // option_error("encoding \"NAME\" is not ASCII-based") for one such as UTF-16.
    explicit text_decoder(const std::string& name);
    text_decoder(const text_decoder&) = delete;
    text_decoder& operator=(const text_decoder&) = delete;
    ~text_decoder();

    const std::string& name() const { return name_; }

    // Appends the UTF-8 form of `bytes` to `out`.
    void append(std::string_view bytes, std::string& out) const;
    std::string decode(std::string_view bytes) const {
        std::string out;
        append(bytes, out);
        return out;
    }

private:
    std::string name_;
    void* iconv_ = nullptr;  // iconv_t; null for UTF-8 input
};

// Turns UTF-8 text into another encoding, for writing. Not thread-safe: an encoder reuses one
// iconv descriptor, which it owns.
class text_encoder {
public:
    // Throws option_error("unknown encoding \"NAME\"") when iconv does not know `name`, and
    // option_error("encoding \"NAME\" is not ASCII-based") for one such as UTF-16.
    explicit text_encoder(const std::string& name);
    text_encoder(const text_encoder&) = delete;
    text_encoder& operator=(const text_encoder&) = delete;
    ~text_encoder();

    // Appends `utf8` in the encoding to `out`. Returns false, `out` then holding part of it,
    // when a character has no form in the encoding or `utf8` is not valid UTF-8.
    bool append(std::string_view utf8, std::string& out) const;

private:
    void* iconv_ = nullptr;  // iconv_t; null for UTF-8 output
};

}  // namespace cubeflat_core
