/*
 * Exercises the UTF-8, display-escaping, shortening, JSON and UTF-16 helpers of the text namespace
 * against fixed tables of input and expected output. A loop walks each table, and most checks
 * stream the input or position so that a failing row can be told from its neighbours. The tests
 * share no state and can run in any order. Several helpers also check one another: what
 * append_utf8 should write is decoded again, json_unquote reads json_quote's output, and
 * is_valid_utf8 judges results that must stay well formed.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/errors.h"

#include <optional>
#include <utility>

namespace vantrel {
namespace {

// The rows 999 and 1000 sit on either side of the first comma; the last is the largest 64-bit
// value, whose 20 digits leave a leading group of two.
TEST(Text, GroupsDigitsInThrees) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},           {999, "999"},         {1000, "1,000"},
      {262144, "262,144"}, {1048576, "1,048,576"}, {18446744073709551615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text::group_digits(value), expected);
}

TEST(Text, Utf8ValidationIsStrict) {
  // Near misses of the encoding rules: C0 AF would carry 0x2F in two bytes, ED A0 80 is U+D800,
  // and F4 90 80 80 is U+110000, one past the last code point. The NUL row passes its length
  // because a plain literal would end at the NUL and test just "a".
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
  // The position is a zero-based byte offset, so two good bytes before the bad one give 2.
  EXPECT_EQ(*text::utf8_error("ab\xff"), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  // ED B0 80 is U+DC00, a low half, where the table above has a high one. The message names the
  // lead byte at 1, not the B0 after it that makes it a surrogate.
  EXPECT_EQ(*text::utf8_error("a\xed\xb0\x80"),
            "'utf-8' codec can't decode byte 0xed in position 1: encoded UTF-16 surrogate (not a character)");
}

TEST(Text, DecodesOneCharacterAtATime) {
  // Characters of one, two, three and four bytes start at offsets 0, 1, 3 and 6; the stray FF is
  // at 10 and the string ends at 11. Changing a character here shifts the positions in the table.
  const std::string bytes = "a\xc3\xa9\xe2\x80\xae\xf0\x9f\x93\x81\xff";
  const std::pair<std::size_t, std::optional<text::Utf8Char>> cases[] = {
      {0, text::Utf8Char{U'a', 1}},        {1, text::Utf8Char{0xE9, 2}},   {3, text::Utf8Char{0x202E, 3}},
      {6, text::Utf8Char{0x1F4C1, 4}},     {2, std::nullopt},              // inside a character
      {10, std::nullopt},                  {11, std::nullopt},             // not UTF-8; past the end
  };
  for (const auto& [pos, expected] : cases) {
    const auto got = text::decode_utf8(bytes, pos);
    // Has to be the fatal form: if a value came back where none was expected, going on would
    // dereference an empty expected below.
    ASSERT_EQ(got.has_value(), expected.has_value()) << pos;
    if (got) {
      EXPECT_EQ(got->code, expected->code) << pos;
      EXPECT_EQ(got->length, expected->length) << pos;
    }
  }
}

TEST(Text, NetworkTextIsShownWithControlsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},  // letters stay
      // A name that would redraw the question: colour, cursor up, erase line, carriage return.
      {"a\x1b[31mb\x1b[1A\x1b[2K\rc", "a\\x1b[31mb\\x1b[1A\\x1b[2K\\x0dc"},
      {std::string("nul\0tab\tnl\ndel\x7f", 15), "nul\\x00tab\\x09nl\\x0adel\\x7f"},
      {"c1\xc2\x9b" "31m\xc2\x85", "c1\\u009b31m\\u0085"},  // CSI and NEL as C1 characters
      {"photo\xe2\x80\xaegpj.exe", "photo\\u202egpj.exe"},   // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},  // separators that break a label
      {"\xe2\x80\x8f", "\xe2\x80\x8f"},  // a right-to-left mark reorders nothing around it
      {"bad\xff\xc3", "bad\\xff\\xc3"},      // bytes that are not UTF-8
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(text::escape_for_display(raw), shown) << raw;
}

TEST(Text, EncodesEachLengthOfUtf8) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "a"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& [code, bytes] : cases) {
    // The leading x shows that append_utf8 adds to what the string already holds instead of
    // replacing it.
    std::string out = "x";
    text::append_utf8(out, code);
    EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(code);
    EXPECT_EQ(text::decode_utf8(bytes, 0)->code, code);
  }
}

TEST(Text, InvalidBytesBecomeReplacementCharacters) {
  // Replacement goes byte by byte, not once per broken sequence: E2 82 yields two U+FFFD, so two
  // bytes of input grow to six.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"B\xC3\xBCro", "B\xC3\xBCro"},
      {"\xff\xfeX", "\xEF\xBF\xBD\xEF\xBF\xBDX"},
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // a character cut short: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // an overlong form
  };
  for (const auto& [raw, valid] : cases) {
    EXPECT_EQ(text::replace_invalid_utf8(raw), valid) << raw;
    EXPECT_TRUE(text::is_valid_utf8(text::replace_invalid_utf8(raw)));
  }
}

TEST(Text, CutsOnlyAtCharacterBoundaries) {
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC";  // two 3-byte characters
  // The limit counts bytes. With 5, the second character would need bytes 3 to 5 and end at 6, so
  // it is dropped whole and 3 bytes remain; with 2 not even the first fits.
  const std::pair<std::size_t, std::string> cases[] = {{6, euros}, {10, euros}, {5, "\xE2\x82\xAC"},
                                                       {3, "\xE2\x82\xAC"}, {2, ""}, {0, ""}};
  for (const auto& [limit, cut] : cases) EXPECT_EQ(text::cut_utf8(euros, limit), cut) << limit;
}

// Long names lose their middle: the start and the extension both stay, whole characters only.
TEST(Text, ElidesLongTextInTheMiddle) {
  const std::string e = "\xE2\x80\xA6";                 // the ellipsis
  const std::string ja = "\xE5\x86\x99\xE7\x9C\x9F";  // two 3-byte characters
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // The limit counts characters, and the ellipsis takes one of them. A limit of 20 leaves 19,
  // split as 9 in front and 10 behind; a limit of 8 on the ten-character Japanese name leaves 3
  // and 4, which comes to 16 bytes.
  const Case cases[] = {
      {"report.pdf", 10, "report.pdf"},                    // fits exactly
      {"report.pdf", 40, "report.pdf"},
      {"holiday.jpg.exe", 9, "holi" + e + ".exe"},
      {std::string(3000, 'a') + ".jpg.exe", 20, std::string(9, 'a') + e + "aa.jpg.exe"},  // the end takes the larger half
      {ja + ja + ja + ".txt", 8, ja + "\xE5\x86\x99" + e + ".txt"},
      {"abcdef", 1, "a" + e + "f"},                          // never fewer than three
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = text::elide_middle(c.text, c.limit);
    // Only the first 40 bytes go into the message, as one input is 3008 bytes long.
    EXPECT_EQ(shown, c.shown) << c.text.substr(0, 40) << " / " << c.limit;
    EXPECT_TRUE(text::is_valid_utf8(shown));
  }
}

TEST(JsonQuote, EscapesWhatJsonRequires) {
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
  for (const auto& c : cases) EXPECT_EQ(text::json_quote(c.in), c.out) << c.in;
}

// Valid JSON passes them raw, but a terminal acts on C1 controls (U+009B is its CSI), bidi
// controls reorder what is shown around them and U+2028/U+2029 break lines in many viewers.
TEST(JsonQuote, EscapesControlsATerminalOrViewerWouldActOn) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Evil\xC2\x9B" "2J", R"("Evil\u009b2J")"},
      {"NEL\xC2\x85" "C1 end\xC2\x9F", R"("NEL\u0085C1 end\u009f")"},
      {"photo\xE2\x80\xAEgpj.exe", R"("photo\u202egpj.exe")"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R"("\u202a\u202b\u202c\u202d")"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"("\u2066\u2067\u2068\u2069")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xC2\xA0no-break \xE2\x80\x8F mark", "\"\xC2\xA0no-break \xE2\x80\x8F mark\""},  // not controls
  };
  for (const auto& c : cases) EXPECT_EQ(text::json_quote(c.in), c.out) << c.in;
}

// Unlike escape_for_display, which keeps a bad byte readable as \xff, quoting loses its value: the
// output must be valid UTF-8. A good byte after a broken sequence, like the x in the last row,
// survives.
TEST(JsonQuote, ReplacesEachInvalidUtf8ByteAndStaysValid) {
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
    const std::string quoted = text::json_quote(c.in);
    EXPECT_EQ(quoted, c.out);
    EXPECT_TRUE(text::is_valid_utf8(quoted));
  }
}

TEST(JsonUnquote, ReadsBackWhatQuoteWrites) {
  // Every text here must be valid UTF-8, since json_quote replaces bad bytes and they could not
  // come back. The outer spaces and the closing U+3000 show that nothing is trimmed.
  const std::string texts[] = {
      "",
      "/home/a/notes.txt ",
      " lead and trail\xE3\x80\x80",
      "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC2\x85" "d\ve\ff\x1c" "g",
      "quote \" backslash \\ C:\\Users\\x",
      "\x01\x7f\xC2\x9B\xE2\x80\xAE",
      "\xF0\x9F\x93\x81 \xE6\x96\x87\xE4\xBB\xB6",
  };
  for (const auto& t : texts) EXPECT_EQ(text::json_unquote(text::json_quote(t)), t) << text::escape_for_display(t);
}

TEST(JsonUnquote, ReadsEscapesOtherWritersUse) {
  // json_quote writes a bare slash, lower-case hex and raw UTF-8, so the round trip never reaches
  // these forms. For the pair, D83D gives 0x3D and DCC1 gives 0xC1: 0x10000 + (0x3D << 10) + 0xC1
  // = 0x1F4C1.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\/b")", "a/b"},
      {R"("\u00E9\u00e9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\udcc1")", "\xF0\x9F\x93\x81"},  // a surrogate pair is one character
      {"\"raw \xE2\x80\xA8 separator\"", "raw \xE2\x80\xA8 separator"},
  };
  // The binding named text does not hide the namespace, because lookup of a name before :: ignores
  // variables.
  for (const auto& [literal, text] : cases) EXPECT_EQ(text::json_unquote(literal), text) << literal;
}

TEST(JsonUnquote, RefusesWhatIsNotOneWholeLiteral) {
  // Positions are byte offsets that count the opening quote as 0, and an escape is reported at its
  // backslash. In "a"b" the literal closes at 2, so the extra text is at 3. In the row ending in
  // \" that quote is escaped and closes nothing.
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", "lone UTF-16 surrogate at position 1"},
      {R"("a\udc00b")", "lone UTF-16 surrogate at position 2"},
      {R"("\ud800\u0041")", "lone UTF-16 surrogate at position 1"},  // high half without a low one
      {R"("\ud800)", "lone UTF-16 surrogate at position 1"},
      {"\"\xED\xA0\x80\"", "encoded UTF-16 surrogate"},             // the same as raw bytes
      {"\"bad\xFF\"", "invalid start byte"},
      {R"("no end)", "no closing quote"},
      {R"("ends in \")", "no closing quote"},
      {R"(unquoted)", "no opening quote"},
      {R"("")" " ", "text after the closing quote at position 2"},
      {R"("a"b")", "text after the closing quote at position 3"},
      {"\"line\nfeed\"", "raw control character at position 5"},
      {R"("\x41")", "unknown escape \\x at position 1"},
      {R"("\u12")", "without four hex digits at position 1"},
      {R"("\u12G4")", "without four hex digits at position 1"},
  };
  for (const auto& [literal, why] : cases) {
    try {
      text::json_unquote(literal);
      // Without this an accepted literal would pass silently. It records the failure without
      // leaving the test, so later rows still run.
      ADD_FAILURE() << "accepted " << literal;
    } catch (const FormatError& e) {
      // The table holds fragments, so the rest of the message may be reworded freely.
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << literal << ": " << e.what();
    }
  }
}

TEST(Utf16, LoneSurrogatesStayVisibleAsInvalidUtf8) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"plain", "plain"},
      {u"caf\u00e9 \u6587", "caf\xC3\xA9 \xE6\x96\x87"},
      {u"\U0001F4C1", "\xF0\x9F\x93\x81"},                   // a pair is one character
      {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xED\xA0\x80" "b"},  // high half alone
      {std::u16string(1, char16_t(0xDC01)), "\xED\xB0\x81"},                 // low half alone
      {std::u16string(u"x") + char16_t(0xD83D), "x\xED\xA0\xBD"},            // cut off at the end
  };
  for (const auto& [utf16, utf8] : cases) {
    const std::string got = text::utf8_from_utf16(utf16);
    EXPECT_EQ(got, utf8);
    // Read from the expected bytes, not from the result. The two prefixes cover D800 to D83F and
    // DC00 to DC3F, where the table's halves lie; a row with a half outside them needs its prefix
    // added.
    const bool lone = utf8.find("\xED\xA0") != std::string::npos || utf8.find("\xED\xB0") != std::string::npos;
    EXPECT_EQ(text::is_valid_utf8(got), !lone) << "a lone surrogate must never read as valid text";
  }
}

}  // namespace
}  // namespace vantrel
