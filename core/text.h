// Text helpers shared by the core: grouped numbers and UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::text {

// group_digits(1048576) == "1,048,576": decimal with a comma between groups of three digits.
std::string group_digits(std::uint64_t value);

// The description of the first invalid byte of `bytes` as UTF-8 (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), or nothing when the whole text is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

}  // namespace vantrel::text
