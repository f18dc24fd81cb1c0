// JSON text for machine-readable output.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::cli::json {

// `text` as a JSON string literal, quotes included. Quotes, backslashes and control characters
// are escaped; valid UTF-8 passes through unchanged and each invalid byte becomes U+FFFD, so
// the output is always valid JSON in valid UTF-8.
std::string quote(std::string_view text);

}  // namespace vantrel::cli::json
