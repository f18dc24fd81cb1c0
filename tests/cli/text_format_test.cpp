#include "cli/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/i18n/i18n.h"

namespace vantrel::cli {
namespace {

TEST(FormatSize, OneDecimalInUnitsOf1024AtTheEdges) {
  constexpr std::uint64_t K = 1024;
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
  const struct {
    std::optional<double> seconds;
    const char* text;
  } cases[] = {
      {std::nullopt, "--:--"}, {-1.0, "--:--"},  {0.0, "0:00"},     {0.2, "0:01"},        {59.0, "0:59"},
      {60.0, "1:00"},          {3599.0, "59:59"}, {3600.0, "1:00:00"}, {86399.0, "23:59:59"}, {1e9, "--:--"},
  };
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
  offer.batch_id = 7;
  offer.batch_total = 3;
  EXPECT_EQ(offer_question(offer, "10.0.0.9"), "Accept 3 files from 10.0.0.9?\nStarting with: 'a\\u009b2Jb' (1.5 KB)");
}

}  // namespace
}  // namespace vantrel::cli
