/*
 * Runs plain_text over a table of inputs: control and direction-changing characters must come out
 * as visible escapes and undecodable bytes as U+FFFD, while other text, backslashes included,
 * passes unchanged.
 */
#include "app/logic/plain_text.h"

#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

// Bad bytes are replaced one by one, so the two left of a cut three-byte character give two
// U+FFFD. The explicit length 5 keeps the NUL and the x after it.
TEST(PlainText, ControlsAreWrittenOutAndInvalidBytesReplaced) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Büro 日本 📱 a\\b", "Büro 日本 📱 a\\b"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\xC2\x85next", "\\u0085next"},                          // C1 control
      {"evil\u202Efdp.exe", "evil\\u202efdp.exe"},               // right-to-left override
      {"x\u2066y\u2069\u2028z", "x\\u2066y\\u2069\\u2028z"},
      {"bad\xFF\xC0\xAF end", "bad\uFFFD\uFFFD\uFFFD end"},      // invalid and overlong
      {"cut\xE6\x97", "cut\uFFFD\uFFFD"},                        // truncated sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                    // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantrel::app
