/*
 * Builds a JSON string literal in one pass over the bytes. ASCII is copied or escaped byte by
 * byte, while anything from 0x80 up must decode as a UTF-8 sequence or is replaced.
 */
#include "cli/json.h"

#include <cstdio>

#include "core/text.h"

namespace vantrel::cli::json {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (const auto c = text::decode_utf8(text, i)) {
        out.append(text.substr(i, c->length));
        i += c->length;
      } else {
        out += REPLACEMENT;
        // Moves on by one byte only, so valid text right after a broken sequence is kept.
        ++i;
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vantrel::cli::json
