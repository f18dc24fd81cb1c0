/*
 * Checks what the command line shows while files are sent, from single formatted lines up to whole
 * sessions. Figures and a terminal width become one line, and timed byte totals become a speed.
 * Above that, a progress view asks a clock and a width callback, then hands its text to a console,
 * which either prints finished lines or keeps one live line redrawn. The tests put a recorder
 * behind the console and a settable number behind the clock, so output is compared write by write
 * without sleeping. The recorder and clock are captured by pointer and must outlive the objects
 * using them.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/console.h"
#include "core/text.h"

namespace vantrel::cli {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the three bytes E5 86 99
// add one. A code point counts as one column here, whatever its width on screen.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(RenderBar, NeverWiderThanTheTerminal) {
  const std::string labels[] = {"a.txt", "[12/1000] Photos/2024/some rather long folder name/IMG_0001.jpg",
                                "\xE5\x86\x99\xE7\x9C\x9F/\xE5\x86\x99\xE7\x9C\x9F\xE5\x86\x99\xE7\x9C\x9F.png", ""};
  for (const std::string& label : labels) {
    // Widths 0 and 1 both leave no room, so the line must be empty there. From 10 up one column
    // stays free, which makes 79 the limit at 80.
    for (int width : {0, 1, 10, 30, 50, 80, 200}) {
      ProgressFigures f{label, 123456789, 987654321, 4.2e6, 201.0, false};
      const std::string line = render_bar(f, width);
      EXPECT_LE(columns(line), static_cast<std::size_t>(width > 0 ? width - 1 : 0)) << label << " @" << width;
      EXPECT_TRUE(text::is_valid_utf8(line)) << line;
    }
  }
}

TEST(RenderBar, ShowsSizePercentSpeedAndTimeLeft) {
  // The figures agree with each other: 512 MB are left at 32 MB/s, hence 16 seconds.
  ProgressFigures f{"big.iso", 512ull << 20, 1024ull << 20, 32.0 * 1024 * 1024, 16.0, false};
  const std::string line = render_bar(f, 120);
  EXPECT_NE(line.find("big.iso"), std::string::npos) << line;
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("512.0 MB / 1.0 GB"), std::string::npos) << line;
  EXPECT_NE(line.find("32.0 MB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("0:16 left"), std::string::npos) << line;
  // Half the bar is filled.
  const auto open = line.find('[');
  // The first brackets in the line are the bar's only because this label has none; a label
  // starting with "[1/3]" would be matched instead.
  const auto close = line.find(']');
  ASSERT_NE(open, std::string::npos);
  const std::string bar = line.substr(open + 1, close - open - 1);
  const auto filled = static_cast<std::size_t>(std::count(bar.begin(), bar.end(), '#'));
  // Integer division rounds down, so a bar of 25 cells would need 12 filled ones.
  EXPECT_EQ(filled, bar.size() / 2) << bar;
}

TEST(RenderBar, KeepsTheWholeLabelWhileABarStillFits) {
  const std::string label = "[1/3] batch/big1.bin";
  ProgressFigures f{label, 4u << 20, 8u << 20, 2.0 * 1024 * 1024, 2.0, false};
  // The label takes 20 columns. At 70 it is shortened while the bar stays; at 50 the bar is gone
  // and the label is still cut.
  const struct {
    int width;
    bool whole_label;
    bool bar;
  } cases[] = {{200, true, true}, {80, true, true}, {70, false, true}, {50, false, false}};
  for (const auto& c : cases) {
    const std::string line = render_bar(f, c.width);
    EXPECT_EQ(line.find(label) != std::string::npos, c.whole_label) << c.width << ": " << line;
    // The space matters: the label has a bracket too, but at the very start of the line, so only
    // the bar can match.
    EXPECT_EQ(line.find(" [") != std::string::npos, c.bar) << c.width << ": " << line;
    if (!c.whole_label) {
      EXPECT_NE(line.find("\xE2\x80\xA6"), std::string::npos) << line;
    }
  }
}

TEST(RenderBar, UnknownFiguresAndFinishedFiles) {
  ProgressFigures unknown{"x", 0, 0, std::nullopt, std::nullopt, false};
  EXPECT_NE(render_bar(unknown, 100).find("--:-- left"), std::string::npos);
  // The last field marks the file as finished. With 0 of 0 bytes no division can give a
  // percentage, so the flag has to yield 100%.
  ProgressFigures empty_done{"empty.txt", 0, 0, std::nullopt, std::nullopt, true};
  const std::string line = render_bar(empty_done, 100);
  EXPECT_NE(line.find("100%"), std::string::npos) << line;
  EXPECT_NE(line.find("done"), std::string::npos) << line;
}

TEST(RenderPlain, OneReadableLine) {
  ProgressFigures f{"[2/3] docs/a.pdf", 1536, 3072, 1024.0, 1.5, false};
  // 1536 of 3072 bytes is 50%, and the 1.5 seconds left are rounded up to 0:02.
  EXPECT_EQ(render_plain(f), "[2/3] docs/a.pdf: 50% of 3.0 KB, 1.0 KB/s, 0:02 left");
}

TEST(SpeedMeter, MeasuresOverTheRecentWindowOnly) {
  SpeedMeter m;
  m.reset(0.0);
  EXPECT_FALSE(m.bytes_per_second());
  // A sample is a time in seconds and the running total of bytes, not the bytes since the last
  // call.
  m.add(0.1, 100);
  EXPECT_FALSE(m.bytes_per_second()) << "too short a span to measure";
  // 1 MB/s for 10 s, then 4 MB/s for 3 s: the window sees only the recent rate.
  for (int i = 1; i <= 10; ++i) m.add(i, static_cast<std::uint64_t>(i) * 1000000);
  // The totals go on from 10,000,000 and reach 22,000,000 at second 13. An average since the reset
  // would be about 1.7 MB/s and fail the check below.
  for (int i = 1; i <= 3; ++i) m.add(10 + i, 10000000 + static_cast<std::uint64_t>(i) * 4000000);
  ASSERT_TRUE(m.bytes_per_second());
  // The tolerance lets the window reach back to second 9 (13 MB in 4 s, 3.25 MB/s) but not to
  // second 8 (14 MB in 5 s, 2.8 MB/s).
  EXPECT_NEAR(*m.bytes_per_second(), 4e6, 1e6);
}

// Records what the console writes, stream by stream, in one sequence.
struct Screen {
  std::vector<std::pair<term::Stream, std::string>> writes;
  // The returned function points at this Screen, so the Screen must stay in place while the
  // console can write. The text is copied because a view need not outlive the call.
  Console::Writer writer() {
    return [this](term::Stream s, std::string_view text) { writes.emplace_back(s, std::string(text)); };
  }
  std::string err() const {
    std::string all;
    for (const auto& [s, t] : writes)
      if (s == term::Stream::Err) all += t;
    return all;
  }
};

TEST(Console, RedrawsTheLiveLineAroundOtherOutput) {
  Screen screen;
  Console console(true, screen.writer());
  console.set_live("bar 10%");
  console.out_line("result");
  console.err_line("log line");
  // One write draws the bar, then each printed line takes three: erase the bar, write the line,
  // draw the bar again. That is 1 + 3 + 3.
  ASSERT_EQ(screen.writes.size(), 7u);
  EXPECT_EQ(screen.writes[1], std::make_pair(term::Stream::Err, std::string("\r\x1b[K")));
  EXPECT_EQ(screen.writes[2], std::make_pair(term::Stream::Out, std::string("result\n")));
  EXPECT_EQ(screen.writes[3], std::make_pair(term::Stream::Err, std::string("bar 10%")));
  EXPECT_EQ(screen.writes[5], std::make_pair(term::Stream::Err, std::string("log line\n")));
  // The bar's text stays on screen but is no longer live; otherwise the last write below would be
  // a redraw of it.
  console.keep_live();
  console.err_line("after");
  EXPECT_EQ(screen.writes.back(), std::make_pair(term::Stream::Err, std::string("after\n")))
      << "a kept line is not drawn again";
}

TEST(Console, WithoutATerminalNoEscapesAreWritten) {
  Screen screen;
  Console console(false, screen.writer());
  console.set_live("bar");
  console.err_line("line");
  console.clear_live();
  EXPECT_EQ(screen.err(), "line\n");
}

struct FakeClock {
  double now = 100.0;
  // Reads the field at each call, so a test moves time by changing now after the view is built.
  SendProgress::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SendProgress, PlainLinesAreThrottledAndEachFileEnds) {
  Screen screen;
  Console console(false, screen.writer());
  FakeClock clock;
  SendProgress view(console, [] { return 80; }, "File Sent", "Transfer Failed", clock.fn());
  // A file of 10 MB at 1 MB per 0.5 s: plain lines at most every 2 s.
  for (int i = 1; i <= 10; ++i) {
    // The clock reads 102.0 at step 4 and 104.0 at step 8, which gives the 40% and 80% lines. Step
    // 10, at 105.0, comes too soon after the last line to print.
    clock.now += 0.5;
    view.progress("[1/2] big.bin", static_cast<std::uint64_t>(i) << 20, 10u << 20);
  }
  view.complete("[1/2] big.bin", 10u << 20);
  clock.now += 0.1;
  view.failed("[2/2] small.txt", "Transfer rejected by receiver");
  std::vector<std::string> lines;
  std::string all = screen.err();
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << all;
  EXPECT_EQ(lines[0].rfind("[1/2] big.bin: 40% of 10.0 MB", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[1/2] big.bin: 80% of 10.0 MB", 0), 0u) << lines[1];
  // Endings are not throttled: this line comes one second after the 80% line, and the failure 0.1
  // seconds later. A finished line carries no time left.
  EXPECT_EQ(lines[2], "File Sent: [1/2] big.bin: 100% of 10.0 MB, 2.0 MB/s");
  EXPECT_EQ(lines[3], "Transfer Failed: [2/2] small.txt: Transfer rejected by receiver");
}

TEST(SendProgress, TerminalKeepsOneFinishedBarPerFile) {
  Screen screen;
  Console console(true, screen.writer());
  FakeClock clock;
  SendProgress view(console, [] { return 100; }, "File Sent", "Transfer Failed", clock.fn());
  // No progress call comes first: an empty file can go straight to its end and still needs its
  // bar.
  view.complete("[1/2] empty.txt", 0);
  clock.now += 1.0;
  view.progress("[2/2] one.bin", 1, 1);
  view.complete("[2/2] one.bin", 1);
  const std::string err = screen.err();
  EXPECT_NE(err.find("[1/2] empty.txt"), std::string::npos);
  EXPECT_NE(err.find("0.0 B / 0.0 B"), std::string::npos) << err;
  EXPECT_NE(err.find("[2/2] one.bin"), std::string::npos);
  EXPECT_NE(err.find("1.0 B / 1.0 B"), std::string::npos) << err;
  // Redraws return to the start of the line without a newline, so counting newlines counts the
  // kept lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "one kept line per file";
}

// With files in flight the live line shows the batch, never whichever file reported last:
// files ended of all, bytes of all, one speed over the batch.
TEST(SendProgress, TerminalShowsTheBatchWithFilesInFlight) {
  Screen screen;
  Console console(true, screen.writer());
  FakeClock clock;
  SendProgress view(console, [] { return 100; }, "File Sent", "Transfer Failed", clock.fn());
  // After the first number come files in all, files ended, bytes in all and bytes done.
  view.batch({7, 4, 0, 4000, 0});
  view.progress("[1/4] a", 500, 1000);
  view.batch({7, 4, 0, 4000, 500});
  clock.now += 1.0;
  view.progress("[2/4] b", 1000, 1000);
  view.batch({7, 4, 0, 4000, 1500});
  view.complete("[2/4] b", 1000);
  view.batch({7, 4, 1, 4000, 1500});
  view.status("[3/4] Connecting");  // a file's status would only make the line flicker
  std::string last;
  // Keeps the newest redraw that has text behind the four-byte erase sequence; a bare erase is
  // passed over.
  for (const auto& [stream, text] : screen.writes)
    if (text.rfind("\r\x1b[K", 0) == 0 && text.size() > 4) last = text.substr(4);
  EXPECT_EQ(last.rfind("1/4 files", 0), 0u) << last;
  // 1500 / 1024 is 1.46 and 4000 / 1024 is 3.91. The speed counts from the 0 bytes of the first
  // report; counting from 500 would give 1.0 KB/s.
  EXPECT_NE(last.find("1.5 KB / 3.9 KB"), std::string::npos) << last;
  EXPECT_NE(last.find("1.5 KB/s"), std::string::npos) << last;  // both files over one second
  EXPECT_NE(screen.err().find("[2/4] b"), std::string::npos) << "each file sent keeps its line";
  EXPECT_EQ(screen.err().find("[1/4] a"), std::string::npos) << "a file in flight gets no line of its own";
}

TEST(SendProgress, StatusTextsShowOnlyOnTheLiveLine) {
  for (bool live : {true, false}) {
    Screen screen;
    Console console(live, screen.writer());
    FakeClock clock;
    SendProgress view(console, [] { return 30; }, "File Sent", "Transfer Failed", clock.fn());
    view.status("[2/5] Waiting for acceptance\xE2\x80\xA6 of a rather long name");
    if (live) {
      ASSERT_EQ(screen.writes.size(), 1u);
      const std::string& written = screen.writes[0].second;
      ASSERT_EQ(written.rfind("\r\x1b[K", 0), 0u);
      // The erase sequence takes no column, so it is cut off before counting against the 29 usable
      // ones.
      EXPECT_LE(columns(written.substr(4)), 29u) << written;
      EXPECT_NE(screen.writes[0].second.find("[2/5] Waiting for"), std::string::npos);
    } else {
      EXPECT_TRUE(screen.writes.empty());
    }
  }
}

// A file's label is its name, which may have come from the network: whatever path it takes to
// the terminal (bar, plain line, status, failure), no control character of it is written raw.
TEST(SendProgress, LabelsAndTextsReachTheTerminalEscaped) {
  // The C1 literal is split because a hex escape takes every hex digit that follows, and the "2"
  // would become part of it.
  const struct {
    const char* what;
    std::string label;
    std::string shown;
  } cases[] = {
      {"ESC sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"carriage return", "fake\rreal", "fake\\x0dreal"},
      {"C1 CSI", "c1\xC2\x9B" "2J", "c1\\u009b2J"},
      {"bidi override", "photo\xE2\x80\xAEgpj.exe", "photo\\u202egpj.exe"},
      {"line separator", "one\xE2\x80\xA8two", "one\\u2028two"},
  };
  for (const auto& c : cases) {
    for (bool live : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (live ? " on a terminal" : " in plain lines"));
      Screen screen;
      Console console(live, screen.writer());
      FakeClock clock;
      // Wide enough that no label is shortened, so the escaped form can be searched for whole.
      SendProgress view(console, [] { return 200; }, "File Sent", "Transfer Failed", clock.fn());
      view.status("Sending: " + c.label);
      // Three seconds pass before each progress call, longer than the throttle, so plain mode
      // prints these lines too.
      clock.now += 3.0;
      view.progress(c.label, 5, 10);
      clock.now += 3.0;
      view.progress(c.label, 6, 10);
      view.complete(c.label, 10);
      view.failed("[2/2] " + c.label, "refused: " + c.label);
      std::string all;
      for (const auto& [stream, text] : screen.writes) {
        // The console's own redraw sequence is the one escape allowed.
        std::string rest = text;
        // The sequence holds both a carriage return and an ESC, so it must go before the search
        // for raw characters.
        for (std::size_t at; (at = rest.find("\r\x1b[K")) != std::string::npos;) rest.erase(at, 4);
        all += rest;
      }
      EXPECT_NE(all.find(c.shown), std::string::npos) << all;
      EXPECT_NE(all.find("Transfer Failed: [2/2] " + c.shown + ": refused: " + c.shown), std::string::npos) << all;
      for (const char* raw : {"\x1b", "\r", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\xA8"})
        EXPECT_EQ(all.find(raw), std::string::npos) << text::escape_for_display(all);
    }
  }
}

}  // namespace
}  // namespace vantrel::cli
