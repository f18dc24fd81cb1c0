/*
 * Compares json::quote byte for byte with complete JSON string literals, surrounding quotes
 * included: valid UTF-8 passes through unescaped, while bytes that are not valid UTF-8 are
 * replaced.
 */
#include "cli/json.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace vantrel::cli {
namespace {

TEST(JsonQuote, EscapesWhatJsonRequires) {
  // The explicit length 8 (3 + 1 + 4) keeps the NUL inside the string; the bare literal would end
  // at nul.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"Office PC", R"("Office PC")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users", R"("C:\\Users")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x93\x81", "\"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x93\x81\""},
      {"/path/</script>", R"("/path/</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(JsonQuote, ReplacesEachInvalidUtf8ByteAndStaysValid) {
  // EF BF BD is U+FFFD. It replaces single bytes, not whole sequences, so E6 9D before x gives two
  // of them.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                      // sequence cut short at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},      // overlong form
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE6\x9D" "x", "\"\xEF\xBF\xBD\xEF\xBF\xBD" "x\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = json::quote(c.in);
    EXPECT_EQ(quoted, c.out);
    EXPECT_TRUE(text::is_valid_utf8(quoted));
  }
}

}  // namespace
}  // namespace vantrel::cli
