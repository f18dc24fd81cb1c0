#include "core/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Text, GroupsDigitsInThrees) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},           {999, "999"},         {1000, "1,000"},
      {262144, "262,144"}, {1048576, "1,048,576"}, {18446744073709551615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text::group_digits(value), expected);
}

TEST(Text, Utf8ValidationIsStrict) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x93\x81", true},          // U+1F4C1
      {"\xff", false},                     // invalid start byte
      {"\xc3", false},                     // truncated
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {std::string("a\0b", 3), true},      // NUL is valid UTF-8
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(text::is_valid_utf8(bytes), valid) << bytes;
  EXPECT_EQ(*text::utf8_error("ab\xff"), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
}

}  // namespace
}  // namespace vantrel
