/*
 * Turns the reports of running transfers into what the window shows, and hands the views over to
 * its thread. The tracker takes each report, drops it if its direction showed one less than 50 ms
 * ago, and otherwise returns a view with texts, fraction and, once a reference exists, a speed.
 * The end of a transfer clears the speed reference but leaves the throttle running. The mailbox
 * then keeps the newest view and tells the writer whether a post to the UI is needed. Clocks are
 * passed in, so the tests choose the times.
 */
#include "app/logic/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::app {
namespace {

// Sizes and speeds are counted in units of 1048576 bytes, so 3 * MB / 2 shows as 1.5 MB.
constexpr std::uint64_t MB = 1048576;
// The channel of a plain transfer, shown beside the detail line.
const ChannelMark PLAIN = channel_mark(secure::ChannelState::plain);

// SteppedClock is a monotonic clock that tests set by hand.
struct SteppedClock {
  std::atomic<double> now{0.0};
  // The returned function keeps a pointer to this clock, so the clock must outlive the tracker;
  // the tests declare it first.
  ProgressTracker::Clock fn() {
    return [this] { return now.load(); };
  }
};

// The first case gains 1 MB in 0.5 s, which is 2.0 MB/s, and returns 10.5 as the next reference
// time. Too short an interval returns -1.0 with the old reference time, so the interval goes on
// growing until it can be measured.
TEST(CalcSpeed, MeasuresOnlyOverIntervalsLongerThanTheMinimum) {
  const struct {
    double now;
    std::uint64_t current, reference_bytes;
    double reference_time;
    double speed, time;
  } cases[] = {
      {10.5, 3 * MB, 2 * MB, 10.0, 2.0, 10.5},
      {0.05, 3 * MB, 2 * MB, 0.0, -1.0, 0.0},         // exactly the minimum: not measured
      {10.01, 3 * MB, 2 * MB, 10.0, -1.0, 10.0},
      {11.0, 1 * MB, 5 * MB, 10.0, 0.0, 11.0},        // reference left ahead by another transfer
      {12.0, 5 * MB, 5 * MB, 10.0, 0.0, 12.0},
  };
  for (const auto& c : cases) {
    // With the count behind its reference (1 MB against 5 MB) the speed is 0.0, where an unsigned
    // subtraction would wrap to a huge number. The reference time still moves on, to 11.0.
    const SpeedSample s = _calc_speed(c.now, c.current, c.reference_bytes, c.reference_time);
    EXPECT_DOUBLE_EQ(s.mb_per_second, c.speed) << c.now;
    EXPECT_DOUBLE_EQ(s.time, c.time) << c.now;
  }
}

TEST(ProgressThrottle, DropsUpdatesWithin50msAcrossTransfersOfOneDirection) {
  SteppedClock clock;
  ProgressTracker tracker(clock.fn());
  const struct {
    double at;
    Direction direction;
    const char* file;
    bool shown;
  } steps[] = {
      {0.0, Direction::Receive, "a.bin", true},
      {0.03125, Direction::Receive, "b.bin", false},  // another transfer, same direction
      {0.03125, Direction::Send, "c.bin", true},      // the other direction has its own throttle
      {0.046875, Direction::Receive, "a.bin", false},
      {0.05, Direction::Receive, "b.bin", true},      // exactly 50 ms after the last shown one
      {0.0625, Direction::Send, "c.bin", false},
      {0.09375, Direction::Receive, "a.bin", false},
      {0.25, Direction::Receive, "a.bin", true},
  };
  // The 50 ms count from the last update shown, not from the last one reported: the receive
  // dropped at 0.046875 does not delay the one at 0.05, which is measured from 0.0.
  for (const auto& s : steps) {
    clock.now = s.at;
    const auto view = tracker.update(s.direction, s.file, 10, 100, PLAIN);
    EXPECT_EQ(view.has_value(), s.shown) << s.at << " " << s.file;
  }
  // Were the throttle reset here, a batch of many small files could show an update for each file;
  // 0.265625 is under 16 ms after the last one shown.
  tracker.transfer_ended(Direction::Receive);
  clock.now = 0.265625;
  EXPECT_FALSE(tracker.update(Direction::Receive, "d.bin", 1, 2, PLAIN)) << "the end of a transfer keeps the throttle";
}

TEST(ProgressSpeed, FirstShownUpdateOfEachTransferSetsTheReferenceAndShowsNoSpeed) {
  SteppedClock clock;
  ProgressTracker tracker(clock.fn());
  const struct {
    double at;
    std::uint64_t done;
    std::string detail;
  } steps[] = {
      {0.0, 1 * MB, "Receiving: f.bin  1.0/10.0 MB (10%)"},           // no reference yet
      {0.05, 2 * MB, "Receiving: f.bin  2.0/10.0 MB (20%)"},          // interval of exactly 50 ms
      {0.5, 2 * MB, "Receiving: f.bin  2.0/10.0 MB (20%)  2.0 MB/s"},  // reference stayed at 1 MB, 0.0
      {1.0, 4 * MB, "Receiving: f.bin  4.0/10.0 MB (40%)  4.0 MB/s"},  // since the previous sample
      {1.5, 3 * MB, "Receiving: f.bin  3.0/10.0 MB (30%)  0.0 MB/s"},  // left behind: floored
  };
  // At exactly 50 ms the two limits differ: the throttle lets the update through, but the speed
  // needs a longer interval. So at 0.05 the reference stays at 1 MB and 0.0 s, and at 0.5 the
  // speed is 1 MB / 0.5 s = 2.0 MB/s.
  for (const auto& s : steps) {
    clock.now = s.at;
    const auto view = tracker.update(Direction::Receive, "f.bin", s.done, 10 * MB, PLAIN);
    ASSERT_TRUE(view) << s.at;
    EXPECT_EQ(view->detail, s.detail) << s.at;
  }

  // Without this call the next file's 1 MB would be compared with the 3 MB left by this one, and
  // its first line would show 0.0 MB/s.
  tracker.transfer_ended(Direction::Receive);
  clock.now = 10.0;
  const auto next = tracker.update(Direction::Receive, "g.bin", 1 * MB, 10 * MB, PLAIN);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->detail, std::string("Receiving: g.bin  1.0/10.0 MB (10%)")) << "reference unset again after the end";
  // Empty rather than zero, so a speed not yet measured can be told from a transfer that stands
  // still.
  EXPECT_FALSE(next->mb_per_second);
  clock.now = 10.25;
  EXPECT_EQ(tracker.update(Direction::Receive, "g.bin", 2 * MB, 10 * MB, PLAIN)->detail,
            "Receiving: g.bin  2.0/10.0 MB (20%)  4.0 MB/s");
}

// The detail line, the status lines and the channel, which goes with the view as it came, in
// both directions.
TEST(ProgressTexts, DetailStatusAndFractionPerDirection) {
  const ChannelMark verified = channel_mark(secure::ChannelState::verified, "Desk");
  const struct {
    Direction direction;
    const char* file;
    std::uint64_t done, total;
    ChannelMark channel;
    double fraction;
    const char* detail;
    const char* group_status;
    const char* status;
  } cases[] = {
      {Direction::Receive, "photo.jpg", 3 * MB / 2, 10 * MB, PLAIN, 0.15, "Receiving: photo.jpg  1.5/10.0 MB (15%)",
       "\u2B07  Receiving: photo.jpg", "Receiving: photo.jpg"},
      {Direction::Receive, "photo.jpg", 3 * MB / 2, 10 * MB, verified, 0.15, "Receiving: photo.jpg  1.5/10.0 MB (15%)",
       "\u2B07  Receiving: photo.jpg", "Receiving: photo.jpg"},
      {Direction::Send, "[2/3] docs/a.txt", 5 * MB, 10 * MB, PLAIN, 0.5, "Sending: [2/3] docs/a.txt  5.0/10.0 MB (50%)",
       "", ""},
      {Direction::Send, "[2/3] docs/a.txt", 5 * MB, 10 * MB, verified, 0.5,
       "Sending: [2/3] docs/a.txt  5.0/10.0 MB (50%)", "", ""},
      {Direction::Receive, "empty", 0, 0, verified, 0.0, "Receiving: empty  0.0/0.0 MB (0%)", "\u2B07  Receiving: empty",
       "Receiving: empty"},
      {Direction::Send, "eighth", 1, 8, PLAIN, 0.125,  // 12.5 rounds to even
       "Sending: eighth  0.0/0.0 MB (12%)", "", ""},
      {Direction::Receive, "a\nb\x1b[2J", 1, 1, PLAIN, 1.0, "Receiving: a\\x0ab\\x1b[2J  0.0/0.0 MB (100%)",
       "\u2B07  Receiving: a\\x0ab\\x1b[2J", "Receiving: a\\x0ab\\x1b[2J"},
  };
  // A file of zero bytes must give the fraction 0.0 and 0%, not a division by zero. The two status
  // texts are filled for receptions and empty for sends.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.channel.text);
    // A new tracker for each case: its first update passes the throttle and has no reference, so a
    // clock that stands still is enough and no speed enters the texts.
    ProgressTracker tracker([] { return 5.0; });
    const auto view = tracker.update(c.direction, c.file, c.done, c.total, c.channel);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->direction, c.direction);
    EXPECT_DOUBLE_EQ(view->fraction, c.fraction);
    EXPECT_EQ(view->detail, c.detail);
    EXPECT_EQ(view->group_status, c.group_status);
    EXPECT_EQ(view->status, c.status);
    EXPECT_EQ(view->channel, c.channel);
  }
}

TEST(ProgressThrottle, ConcurrentReportersNeverExceedOneUpdatePerIntervalPerDirection) {
  // Every reading of the clock moves it on by 1 ms, so the run covers a known span of time.
  std::atomic<std::int64_t> micros{0};
  // The addition returns the value before the step, so the first reading is 0.0 s, and no two
  // threads get the same time.
  ProgressTracker tracker([&micros] { return static_cast<double>(micros.fetch_add(1000)) / 1e6; });
  constexpr int THREADS = 4;
  constexpr int REPORTS = 500;
  std::atomic<int> shown[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      // Two threads share each direction, so they compete for one throttle while the other pair
      // runs beside them.
      const Direction d = i % 2 == 0 ? Direction::Receive : Direction::Send;
      for (int r = 0; r < REPORTS; ++r) {
        if (tracker.update(d, "f" + std::to_string(i), static_cast<std::uint64_t>(r) * 1000, 1000000, PLAIN)) {
          ++shown[d == Direction::Receive ? 0 : 1];
        }
        // Ending transfers in the middle of the run must not let additional updates through.
        if (r % 100 == 0) tracker.transfer_ended(d);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One reading for each update makes 4 x 500 x 1 ms = 2.0 s. At 50 ms apart that is 40 intervals,
  // and one more for the update shown at the start: 41 at most in each direction.
  const double span_seconds = THREADS * REPORTS * 0.001;
  const int most = static_cast<int>(span_seconds / PROGRESS_INTERVAL_SECONDS) + 1;
  for (const auto& count : shown) {
    EXPECT_GE(count.load(), 1);
    EXPECT_LE(count.load(), most);
  }
}

TEST(ProgressMailbox, OnePostWaitsAtATimeAndShowsTheNewestView) {
  ProgressMailbox mailbox;
  const auto view = [](const char* detail) {
    ProgressView v;
    v.detail = detail;
    return v;
  };
  // True tells the writer to post to the UI; false means that a post is on its way and will pick
  // up the newer view.
  EXPECT_TRUE(mailbox.put(view("a")));   // post
  EXPECT_FALSE(mailbox.put(view("b")));  // a post already waits: it will show "b"
  EXPECT_FALSE(mailbox.put(view("c")));
  ASSERT_TRUE(mailbox.take());
  // Taking empties the mailbox, and that is also what makes the next put ask for a post again.
  EXPECT_FALSE(mailbox.take());          // a second take finds nothing new
  EXPECT_TRUE(mailbox.put(view("d")));   // the post ran: the next view is posted again
  const auto taken = mailbox.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->detail, "d");
}

TEST(ProgressMailbox, ConcurrentViewsMakeOnePostThatShowsALastOne) {
  ProgressMailbox mailbox;
  std::atomic<int> posts{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ProgressView v;
        v.detail = std::to_string(t) + ":" + std::to_string(i);
        // Nothing is taken while the writers run, so of the 8000 puts only the very first may ask
        // for a post.
        if (mailbox.put(std::move(v))) ++posts;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(posts, 1);
  const auto shown = mailbox.take();
  ASSERT_TRUE(shown);
  // Each writer puts its views in order, so whichever put came last overall was its writer's final
  // one, number 1999. Which writer that was depends on the scheduling, so only the ending is
  // checked.
  EXPECT_TRUE(shown->detail.ends_with(":1999")) << shown->detail;  // some writer's newest
}

}  // namespace
}  // namespace vantrel::app
