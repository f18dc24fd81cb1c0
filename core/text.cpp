/*
 * Checks, decodes, builds and cuts UTF-8, and writes and reads JSON string literals. The strict
 * decode_at() is the common core: the checking, escaping, quoting and replacing functions walk a
 * text with it and differ in what they do with a bad byte. json_unquote() checks the whole literal
 * through utf8_error() first and then goes byte by byte, building escaped characters with
 * append_utf8(), as utf8_from_utf16() does. cut_utf8() and elide_middle() decode nothing and find
 * character boundaries by the top bits of each byte.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/errors.h"

namespace vantrel::text {

std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Seven digits give lead 1, so "1048576" gets commas before indexes 1 and 4; with lead 0, the
    // test of i keeps a comma off the front.
    if (i != 0 && i % 3 == lead) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// A decoded character, or why the bytes at a position are not one.
struct Decoded {
  Utf8Char character;
  // When this is set, character.length is 0, so a loop must step one byte itself or it would never
  // advance.
  const char* error = nullptr;
};

// The caller must pass i below bytes.size(), as the first byte is read unchecked.
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char c = s[i];
  if (c < 0x80) return {{c, 1}, nullptr};
  std::size_t len = 0;
  // Bounds of the second byte only, narrowed below for four lead bytes: E0 and F0 raise lo to
  // refuse overlong forms (E0 80 80), ED lowers hi to refuse surrogates, and F4 lowers hi to stop
  // at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {{}, "invalid start byte"};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {{}, "unexpected end of data"};
    const unsigned char cc = s[i + k];
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (cc < min || cc > max) {
      if (k == 1 && c == 0xED && cc >= 0xA0 && cc <= 0xBF) return {{}, "encoded UTF-16 surrogate (not a character)"};
      return {{}, "invalid continuation byte"};
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (cc & 0x3F);
  }
  return {{code, len}, nullptr};
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += prefix;
  // Writes exactly `digits` digits from the highest down, zeros included; higher bits of the value
  // would be lost, so callers choose a width that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (d.error != nullptr) {
      char buf[128];
      // The byte and position named are those where the character starts, even if a later byte is
      // at fault: for 41 C3 28 that is 0xc3 in position 1.
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned char>(bytes[i]), i, d.error);
      return std::string(buf);
    }
    i += d.character.length;
  }
  return std::nullopt;
}

std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const Decoded d = decode_at(bytes, pos);
  if (d.error != nullptr) return std::nullopt;
  return d.character;
}

bool is_bidi_control(char32_t code) { return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069); }

bool is_hidden_control(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 || is_bidi_control(code);
}

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.error != nullptr) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      // Only one byte is passed over, so decoding resumes at the very next one: a cut-off E2 82
      // comes out as two escapes.
      ++i;
      continue;
    }
    const char32_t code = d.character.code;
    if (code < 0x20 || code == 0x7F) {
      append_hex(out, "\\x", code, 2);
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || is_bidi_control(code)) {
      // Every code in this branch lies below 0x10000, so four digits hold it.
      append_hex(out, "\\u", code, 4);
    } else {
      out.append(text.substr(i, d.character.length));
    }
    i += d.character.length;
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.error != nullptr) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    const char32_t code = d.character.code;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The short escapes above have already taken some C0 controls; the rest arrive here, and
        // none of the hidden controls needs more than four digits.
        if (is_hidden_control(code)) append_hex(out, "\\u", code, 4);
        else out.append(text.substr(i, d.character.length));
    }
    i += d.character.length;
  }
  out += '"';
  return out;
}

namespace {

// The value of the four hex digits at literal[pos], or nothing.
std::optional<char32_t> hex4(std::string_view literal, std::size_t pos) {
  if (pos + 4 > literal.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = pos; k < pos + 4; ++k) {
    const char c = literal[k];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

[[noreturn]] void bad_literal(const std::string& what, std::size_t pos) {
  throw FormatError("not a JSON string: " + what + " at position " + std::to_string(pos));
}

}  // namespace

std::string json_unquote(std::string_view literal) {
  // Checking everything first lets the loop below copy single bytes: in valid UTF-8 the bytes of a
  // longer character are all 0x80 or above, so none can pass for a quote or a backslash.
  if (const auto error = utf8_error(literal)) throw FormatError("not a JSON string: " + *error);
  if (literal.size() < 2 || literal.front() != '"') bad_literal("no opening quote", 0);
  std::string out;
  std::size_t i = 1;
  for (;;) {
    if (i >= literal.size()) bad_literal("no closing quote", i);
    const char c = literal[i];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) bad_literal("raw control character", i);
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= literal.size()) bad_literal("no closing quote", i + 1);
    const char e = literal[i + 1];
    // Keeps the position of the backslash for error messages, because i moves on past the escape.
    const std::size_t at = i;
    i += 2;
    // The `continue` in each simple case goes on with the outer loop; only 'u' leaves the switch
    // to reach the code below.
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: bad_literal(std::string("unknown escape \\") + e, at);
    }
    const auto unit = hex4(literal, i);
    if (!unit) bad_literal("\\u without four hex digits", at);
    i += 4;
    char32_t code = *unit;
    // A low surrogate may only come second in a pair, where the next block consumes it.
    if (code >= 0xDC00 && code <= 0xDFFF) bad_literal("lone UTF-16 surrogate", at);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // i now stands after the first four digits, so the second escape needs its backslash at i,
      // its 'u' at i + 1 and its digits from i + 2; hex4() checks that they are all there.
      const auto low = (i + 1 < literal.size() && literal[i] == '\\' && literal[i + 1] == 'u') ? hex4(literal, i + 2)
                                                                                                : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) bad_literal("lone UTF-16 surrogate", at);
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    }
    append_utf8(out, code);
  }
  // i still stands on the closing quote, which must be the last byte.
  if (i + 1 != literal.size()) bad_literal("text after the closing quote", i + 1);
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    // Joins two units only when a high surrogate is directly followed by a low one; the second is
    // then skipped.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    append_utf8(out, code);  // a lone surrogate as its generalized three bytes
  }
  return out;
}

// Picks one to four bytes by the size of the code and checks nothing, so surrogates are encoded
// too. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (d.error != nullptr) {
      out += "\xEF\xBF\xBD";
      // One replacement per bad byte, each three bytes long, so the result can outgrow the
      // reserved size.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, d.character.length));
    i += d.character.length;
  }
  return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, and it exists because the text is longer than limit. If
  // it is a continuation byte the cut would split a character, so end moves back to the lead byte:
  // 61 C3 A9 with limit 2 keeps only 61.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string elide_middle(std::string_view text, std::size_t limit) {
  // With 3 as the least, head and tail are both at least 1.
  limit = std::max<std::size_t>(limit, 3);
  std::vector<std::size_t> starts;  // byte offset of every character
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= limit) return std::string(text);
  const std::size_t keep = limit - 1;  // characters besides the ellipsis
  const std::size_t head = keep / 2;
  const std::size_t tail = keep - head;
  // For "abcdefgh" and limit 6, keep is 5, head 2 and tail 3, which gives "ab…fgh".
  return std::string(text.substr(0, starts[head])) + "\u2026" + std::string(text.substr(starts[starts.size() - tail]));
}

}  // namespace vantrel::text
