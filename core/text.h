// Text helpers shared by the core: grouped numbers, UTF-8 checks and decoding, the visible
// form of text from the network, and JSON string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::text {

// group_digits(1048576) == "1,048,576": decimal with a comma between groups of three digits.
std::string group_digits(std::uint64_t value);

// The description of the first invalid byte of `bytes` as UTF-8 (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), or nothing when the whole text is valid. An encoded
// surrogate (a lone UTF-16 surrogate carried over from a system name) is named as such.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// One character decoded from UTF-8: its code point and its length in bytes.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};

// The character that starts at byte `pos` of `bytes`, decoded as strictly as utf8_error()
// checks; nothing when the bytes there are not a whole valid character.
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t pos);

// True for the characters that reorder the text around them when it is shown: the
// bidirectional embeddings and overrides (U+202A..U+202E) and isolates (U+2066..U+2069).
// "photo<U+202E>gpj.exe" reads as "photoexe.jpg".
bool is_bidi_control(char32_t code);

// `text` as it may safely reach a terminal, a log or a window: control characters (C0, DEL,
// C1), the Unicode line and paragraph separators (U+2028, U+2029, which break a window's
// label like a line feed) and bidirectional controls are written as visible escapes (a
// backslash, then x1b or u202e), and so are bytes that are not UTF-8; everything else stays as
// it is. For every text that comes from the network (file names, peer names, addresses) before
// it is shown or logged.
std::string escape_for_display(std::string_view text);

// True for the characters that escape_for_display() writes as escapes: C0 controls, DEL, C1
// controls, U+2028, U+2029 and the bidirectional controls.
bool is_hidden_control(char32_t code);

// `text` as a JSON string literal, quotes included. Quotes, backslashes and the characters of
// is_hidden_control() are escaped (C1 controls such as U+009B, the terminal's CSI, and the
// bidirectional controls as backslash-u escapes), so that the literal shows the same on any
// terminal and splits no line; other valid UTF-8 passes through unchanged and each invalid byte
// becomes U+FFFD, so the output is always valid JSON in valid UTF-8.
std::string json_quote(std::string_view text);

// The text of the JSON string literal `literal` (quotes included, nothing around them).
// Throws FormatError, saying what is wrong and where, for anything that is not one whole
// literal of valid UTF-8: a missing quote, a raw control character, an unknown escape, or a
// backslash-u escape of a lone surrogate (which names no character, so no file either).
std::string json_unquote(std::string_view literal);

// UTF-16 text (the system's form on Windows) as UTF-8. A lone surrogate, which Windows allows in
// names and command lines, is written in the generalized form (U+D800 as ED A0 80) that
// utf8_error() refuses, so that it is reported where the text is used instead of being replaced
// and silently naming another file.
std::string utf8_from_utf16(std::u16string_view text);

// Appends `code` to `out` in UTF-8.
void append_utf8(std::string& out, char32_t code);

// `bytes` as valid UTF-8: each byte that does not belong to a valid character becomes U+FFFD,
// everything else stays as it is.
std::string replace_invalid_utf8(std::string_view bytes);

// The longest start of `text` that has at most `limit` bytes and ends at a character boundary
// (continuation bytes are never split from their lead byte).
std::string_view cut_utf8(std::string_view text, std::size_t limit);

// `text` (valid UTF-8) of at most `limit` characters (code points) as it is; a longer one as its
// start, "…" and its end, `limit` characters in all, the end taking the larger half, so that
// both how a name starts and its extension show: "IMG_20…holiday.jpg.exe". At least 3.
std::string elide_middle(std::string_view text, std::size_t limit);

}  // namespace vantrel::text
