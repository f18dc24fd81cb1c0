#include "app/logic/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vantrel::app {
namespace {

TEST(FormatSize, UnitEdges) {
  const double KiB = 1024.0;
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {KiB, "1.0 KB"},
      {1536, "1.5 KB"},
      {KiB * KiB - 1, "1024.0 KB"},
      {KiB * KiB, "1.0 MB"},
      {std::pow(KiB, 4), "1.0 TB"},
      {std::pow(KiB, 5), "1.0 PB"},
      {std::pow(KiB, 6), "1024.0 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_format_size(c.bytes), c.text) << c.bytes;
  }
}

// Names from the network as the window shows them: escaped first, then a long one loses its
// middle (escapes count as the characters they are shown with).
TEST(ShownName, EscapedThenShortenedInTheMiddle) {
  const std::string e = "\u2026";
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {std::string(SHOWN_NAME_CHARS, 'x'), std::string(SHOWN_NAME_CHARS, 'x')},
      {"IMG_2041" + std::string(3000, '_') + "holiday.jpg.exe",
       "IMG_2041" + std::string(21, '_') + e + std::string(15, '_') + "holiday.jpg.exe"},
      {std::string(100, 'x') + "\xe2\x80\xae" + "gpj.exe", std::string(29, 'x') + e + std::string(17, 'x') + "\\u202egpj.exe"},
  };
  for (const auto& c : cases) {
    const std::string shown = shown_name(c.name);
    EXPECT_EQ(shown, c.shown) << c.name.substr(0, 30);
  }
}

}  // namespace
}  // namespace vantrel::app
