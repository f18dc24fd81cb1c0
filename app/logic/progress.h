// Progress of the transfers in flight, as the window shows it: one throttle and one speed
// reference point per direction, shared by every transfer of that direction, and the texts of
// the progress group, all worked out on the network thread that reports the progress.
//
//   ProgressTracker progress;                        // one for the window
//   // receiver's connection thread:
//   if (auto view = progress.update(Direction::Receive, filename, received, total))
//     post([view = *view] { /* set bar, labels and status from view */ });
//   // when a receive ends (completion or failure): progress.transfer_ended(Direction::Receive);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/logic/channel.h"

namespace vantrel::app {

enum class Direction { Receive, Send };

// Shortest interval between two shown updates of one direction, in seconds (at most 20 posts
// a second per direction, however small the pieces the services report).
inline constexpr double PROGRESS_INTERVAL_SECONDS = 0.05;
// A speed is measured only over an interval longer than this, in seconds.
inline constexpr double SPEED_MIN_INTERVAL_SECONDS = 0.05;
inline constexpr double BYTES_PER_MB = 1048576.0;

// Direction glyphs: "⬇" U+2B07 for receiving (the receive status and received history rows),
// "⬆" U+2B06 for sending (sent history rows).
inline constexpr const char* RECEIVE_GLYPH = "\u2B07";
inline constexpr const char* SEND_GLYPH = "\u2B06";

// SpeedSample is what one speed measurement gives: the speed in MB/s, or -1 when the interval
// was too short to measure, and the reference time to keep.
struct SpeedSample {
  double mb_per_second = -1.0;
  double time = 0.0;
};

// The speed between the reference point (reference_bytes at reference_time) and `current`
// bytes at `now`: measured only when more than SPEED_MIN_INTERVAL_SECONDS passed, floored at 0
// (another transfer of the same direction may have left the reference point ahead). When not
// measured, the reference time comes back unchanged.
SpeedSample _calc_speed(double now, std::uint64_t current, std::uint64_t reference_bytes, double reference_time);

// ProgressView is everything one shown update sets in the window.
struct ProgressView {
  Direction direction = Direction::Receive;
  double fraction = 0.0;  // bar value, done / total; 0 when the total is 0
  // Detail line under the bar: "Receiving: photo.jpg  1.5/10.0 MB (15%)  2.3 MB/s" (through the
  // catalogue's `receiving` or `sending` text); no speed part when none was measured.
  std::string detail;
  // The transfer's channel, shown beside the detail in the colour of its state.
  ChannelMark channel;
  // Line above the bar: "⬇  Receiving: photo.jpg" when receiving; empty when sending (a send
  // update clears the line that connection messages may have set).
  std::string group_status;
  // Main status text, shown with the glyph RECEIVE_GLYPH: "Receiving: photo.jpg" when receiving;
  // empty when sending, which leaves the main status alone.
  std::string status;
  std::optional<double> mb_per_second;  // the speed shown, if any
};

// The detail composite "{filename}  {done}/{whole} MB ({percent}%){suffix}" with sizes in MB of
// 1,048,576 bytes with one decimal, the percentage rounded to a whole number and the suffix
// "  {speed} MB/s" when a speed is given. `filename` is used as given.
std::string progress_figures(const std::string& filename, std::uint64_t done, std::uint64_t total,
                             std::optional<double> mb_per_second);

// ProgressTracker throttles the progress reports of both directions and builds their texts.
// Safe to call from any thread: each direction has its own lock, held across the throttle's
// test-and-set and across the speed reference's read-and-update.
class ProgressTracker {
 public:
  using Clock = std::function<double()>;  // monotonic seconds

  // An empty clock means the steady clock.
  explicit ProgressTracker(Clock clock = {});

  // One progress report of a transfer in `direction`: `done` of `total` bytes of `filename`
  // (network text; it is escaped here), over `channel`. Nothing
  // when the report comes less than
  // PROGRESS_INTERVAL_SECONDS after the last shown update of the same direction, from whichever
  // transfer; otherwise the view to show. The first shown update after the direction's
  // reference point was unset (at start, after transfer_ended) sets it and carries no speed;
  // later ones measure the speed since the previous measurement.
  std::optional<ProgressView> update(Direction direction, const std::string& filename, std::uint64_t done,
                                     std::uint64_t total, const ChannelMark& channel);

  // A transfer of `direction` ended (completed or failed): its speed reference point is unset.
  // The throttle time is kept.
  void transfer_ended(Direction direction);

 private:
  struct Lane {
    std::mutex mutex;
    std::optional<double> last_shown;      // guarded by mutex
    std::uint64_t speed_bytes = 0;         // guarded by mutex
    std::optional<double> speed_time;      // guarded by mutex; unset = no reference point
  };
  Lane& lane(Direction direction) { return lanes_[direction == Direction::Receive ? 0 : 1]; }

  Clock clock_;
  std::array<Lane, 2> lanes_;
};

// ProgressMailbox hands the newest shown update of one direction to the UI thread with at most
// one post waiting: while a post waits, newer views replace the one it will show, so a UI thread
// that was busy for a moment catches up with one update instead of a burst. Thread-safe.
class ProgressMailbox {
 public:
  // Network thread: keeps `view` as the newest; true when the caller must post a take() to the
  // UI thread (no post is waiting yet).
  bool put(ProgressView view);
  // UI thread: the newest view since the last take, if any; a later put() posts again.
  std::optional<ProgressView> take();

 private:
  std::mutex mutex_;
  std::optional<ProgressView> latest_;  // guarded by mutex_
  bool posted_ = false;                 // guarded by mutex_
};

}  // namespace vantrel::app
