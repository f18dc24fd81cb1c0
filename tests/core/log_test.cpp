/*
 * Checks the text a log call ends up as: a capture collects lines at a chosen level while named
 * and root loggers write, and whole lines are then compared. The capture must exist before the
 * first call. One test feeds the formatter directly, with a fixed time.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/log_capture.h"

namespace vantrel {
namespace {

TEST(Log, LineFormatHasMillisecondsLoggerAndLevel) {
  test::LogCapture capture(log::Level::Info);
  log::Logger("vantrel.receiver").info("TCP server listening on port %d", 40123);
  log::root().warning("Could not hand off shared files: %s", "disk full");
  log::Logger("vantrel.ui").debug("hidden at INFO");
  // The debug call is below the capture's Info level, so two of the three calls leave a line.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(capture.has("vantrel.receiver", "INFO", "TCP server listening on port 40123"));
  EXPECT_TRUE(capture.has("root", "WARNING", "Could not hand off shared files: disk full"));
}

TEST(Log, NamesFromTheNetworkCannotForgeOrRedrawLines) {
  test::LogCapture capture(log::Level::Info);
  // Holds a newline, a terminal escape and a text-direction override; each must come out as
  // visible text.
  const std::string name = "x.txt\n2026-01-01 00:00:00,000 [vantrel.receiver] INFO: Saved: /fake\x1b[2K\xe2\x80\xaegpj.exe";
  log::Logger("vantrel.receiver").info("Offer: '%s' (%s bytes) from %s", name.c_str(), "4", "10.0.0.2");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.has("vantrel.receiver", "INFO",
                          "Offer: 'x.txt\\x0a2026-01-01 00:00:00,000 [vantrel.receiver] INFO: Saved: "
                          "/fake\\x1b[2K\\u202egpj.exe' (4 bytes) from 10.0.0.2"));
}

TEST(Log, FormatLinePadsEveryField) {
  // 2001-02-03 04:05:06.007 local time is whatever the zone says; only the shape is fixed.
  const std::string line = log::format_line(981173106007LL, "vantrel.i18n", log::Level::Error, "x");
  // The millisecond value ends in 007 in any zone, since offsets are whole seconds.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},007 \[vantrel.i18n\] ERROR: x)")))
      << line;
}

}  // namespace
}  // namespace vantrel
