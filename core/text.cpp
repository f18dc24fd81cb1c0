#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vantrel::text {

std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && i % 3 == lead) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// A decoded character, or why the bytes at a position are not one.
struct Decoded {
  Utf8Char character;
  const char* error = nullptr;
};

Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char c = s[i];
  if (c < 0x80) return {{c, 1}, nullptr};
  std::size_t len = 0;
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
    if (cc < min || cc > max) return {{}, "invalid continuation byte"};
    code = (code << 6) | (cc & 0x3F);
  }
  return {{code, len}, nullptr};
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (d.error != nullptr) {
      char buf[128];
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

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.error != nullptr) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const char32_t code = d.character.code;
    if (code < 0x20 || code == 0x7F) {
      append_hex(out, "\\x", code, 2);
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || is_bidi_control(code)) {
      append_hex(out, "\\u", code, 4);
    } else {
      out.append(text.substr(i, d.character.length));
    }
    i += d.character.length;
  }
  return out;
}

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
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string elide_middle(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 3);
  std::vector<std::size_t> starts;  // byte offset of every character
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= limit) return std::string(text);
  const std::size_t keep = limit - 1;  // characters besides the ellipsis
  const std::size_t head = keep / 2;
  const std::size_t tail = keep - head;
  return std::string(text.substr(0, starts[head])) + "\u2026" + std::string(text.substr(starts[starts.size() - tail]));
}

}  // namespace vantrel::text
