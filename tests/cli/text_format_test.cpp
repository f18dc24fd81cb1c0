/*
 * Checks the texts built for people: sizes, speeds, times left, the question asked before
 * accepting an offer, and the line telling how a transfer is protected. Each test feeds values to
 * one formatting function and compares the whole string or, for shortened names, the parts that
 * must survive and the widest line. Names are escaped on the way, so the question and the channel
 * line are tested with control characters in them. Worded texts are expected in English, so their
 * tests set the locale first.
 */
#include "cli/text_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/i18n/i18n.h"

namespace vantrel::cli {
namespace {

TEST(FormatSize, OneDecimalInUnitsOf1024AtTheEdges) {
  constexpr std::uint64_t K = 1024;
  // The unit is chosen before rounding: one byte below 1 MB is 1023.999 KB and prints as 1024.0
  // KB. PB is the last unit, so larger sizes just grow the number.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {K, "1.0 KB"},
      {1536, "1.5 KB"},
      {K * K - 1, "1024.0 KB"},
      {K * K, "1.0 MB"},
      {K * K * K * K * K, "1.0 PB"},
      {K * K * K * K * K * K, "1024.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatSpeed, UsesTheSizeUnitsPerSecond) {
  EXPECT_EQ(format_speed(0.0), "0.0 B/s");
  EXPECT_EQ(format_speed(-5.0), "0.0 B/s");
  EXPECT_EQ(format_speed(1.5 * 1024 * 1024), "1.5 MB/s");
}

TEST(FormatTimeLeft, MinutesAndSecondsThenHours) {
  // Part seconds round up, so 0.2 gives 0:01. Unknown, negative and very long times share the
  // dashes.
  const struct {
    std::optional<double> seconds;
    const char* text;
  } cases[] = {
      {std::nullopt, "--:--"}, {-1.0, "--:--"},  {0.0, "0:00"},     {0.2, "0:01"},        {59.0, "0:59"},
      {60.0, "1:00"},          {3599.0, "59:59"}, {3600.0, "1:00:00"}, {86399.0, "23:59:59"}, {1e9, "--:--"},
  };
  // -99 stands for no value in the failure message, as -1 is a case of its own.
  for (const auto& c : cases) EXPECT_EQ(format_time_left(c.seconds), c.text) << c.seconds.value_or(-99);
}

TEST(OfferQuestion, ANameCannotRedrawTheQuestion) {
  i18n::set_locale("en");
  protocol::FileOffer offer;
  // Erases the line and the one above, then writes a question of its own.
  offer.filename = "x\x1b[2K\x1b[1A\x1b[2K\rAccept 'notes.txt' (1.0 KB)\nfrom 10.0.0.5?\xe2\x80\xaegpj.exe";
  offer.file_size = 1536;
  EXPECT_EQ(offer_question(offer, "10.0.0.9"),
            "Accept 'x\\x1b[2K\\x1b[1A\\x1b[2K\\x0dAccept 'notes.txt' (1.0 KB)\\x0afrom 10.0.0.5?\\u202egpj.exe' "
            "(1.5 KB)\nfrom 10.0.0.9?");
  offer.filename = "a\xc2\x9b" "2Jb";
  // A total above one switches to the batch wording, which names only the first file.
  offer.batch_id = 7;
  offer.batch_total = 3;
  EXPECT_EQ(offer_question(offer, "10.0.0.9"), "Accept 3 files from 10.0.0.9?\nStarting with: 'a\\u009b2Jb' (1.5 KB)");
}

// A name wider than the terminal loses its middle: the question's lines fit, and the start and
// the extension of the name both show. Without a width, or with room enough, it stays whole.
TEST(OfferQuestion, NamesWiderThanTheTerminalKeepStartAndExtension) {
  i18n::set_locale("en");
  protocol::FileOffer offer;
  offer.filename = "IMG_2041" + std::string(3000, '_') + "holiday.jpg.exe";
  offer.file_size = 1536;
  const std::string whole = offer.filename;
  struct Case {
    std::size_t columns;
    std::uint16_t batch_total;
    bool whole;
  };
  // Zero columns means no known width. The name has 3023 characters, so it fits in 5000; 8 is too
  // narrow even for the shortest form.
  const Case cases[] = {{0, 1, true}, {5000, 1, true}, {60, 1, false}, {60, 3, false}, {8, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.batch_total) + " files");
    offer.batch_total = c.batch_total;
    offer.batch_id = c.batch_total > 1 ? 7 : 0;
    const std::string question = offer_question(offer, "10.0.0.9", c.columns);
    EXPECT_EQ(question.find(whole) != std::string::npos, c.whole);
    EXPECT_NE(question.find("'IMG_20"), std::string::npos);
    EXPECT_NE(question.find(".jpg.exe' (1.5 KB)"), std::string::npos);
    if (c.whole) continue;
    std::size_t widest = 0;
    // The last line has no newline: its end is clipped to the size, and the next start lies past
    // it, which ends the loop.
    for (std::size_t start = 0; start <= question.size();) {
      const std::size_t end = std::min(question.find('\n', start), question.size());
      const std::string line = question.substr(start, end - start);
      widest = std::max<std::size_t>(widest, std::count_if(line.begin(), line.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      }));
      start = end + 1;
    }
    // 18 is the fixed text around the name, "Accept '" (8) and "' (1.5 KB)" (10). Below that plus
    // the minimum name, the line may exceed the terminal.
    EXPECT_LE(widest, std::max<std::size_t>(c.columns, 18 + MIN_NAME_COLUMNS)) << question;
  }
}

// The three states a transfer's line shows; a name given at pairing (from the network) cannot
// break the line.
TEST(ChannelText, TheThreeStates) {
  i18n::set_locale("en");
  const struct Case {
    bool encrypted;
    const char* device;
    const char* verified_name;
    const char* expected;
  } cases[] = {
      {false, "", "", "Not encrypted \u2014 others on this network can read or change this file"},
      {true, "MFRG-GZDF", "", "Encrypted \u00b7 not verified \u00b7 MFRG-GZDF"},
      {true, "MFRG-GZDF", "Desk\nPC", "Encrypted \u00b7 verified: Desk\\x0aPC"},
  };
  // The last case sets both device and verified name: the name replaces the device code.
  for (const Case& c : cases) {
    transfer::FileRecord file;
    file.encrypted = c.encrypted;
    file.peer_device = c.device;
    file.verified_name = c.verified_name;
    EXPECT_EQ(channel_text(file), c.expected);
  }
}

}  // namespace
}  // namespace vantrel::cli
