// Progress display of the files being sent: one bar per file on a terminal (size, percent,
// speed, time left, redrawn in place), plain lines when the output is not a terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cli/console.h"
#include "core/transfer.h"

namespace vantrel::cli {

// ProgressFigures is what one progress line shows.
struct ProgressFigures {
  std::string label;  // the file's label as the batch gives it; shown with its controls escaped
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<double> bytes_per_second;  // none until measured
  std::optional<double> seconds_left;      // none until measured
  bool finished = false;                   // the line of a file that was sent completely
};

// The bar line for a terminal `width` columns wide; never wider than `width` (label shortened
// with "…", the bar dropped on narrow terminals).
std::string render_bar(const ProgressFigures& figures, int width);
// The plain line written when the output is not a terminal.
std::string render_plain(const ProgressFigures& figures);

// SpeedMeter estimates the rate of a transfer from the samples of the last few seconds.
class SpeedMeter {
 public:
  // Samples older than this (seconds) leave the window.
  static constexpr double WINDOW_SECONDS = 3.0;
  // Below this span (seconds) no rate is reported: too little to measure.
  static constexpr double MIN_SPAN_SECONDS = 0.2;

  void reset(double now, std::uint64_t done = 0);
  void add(double now, std::uint64_t done);
  std::optional<double> bytes_per_second() const;

 private:
  std::deque<std::pair<double, std::uint64_t>> samples_;
};

// SendProgress turns the send callbacks of a batch into the display. Safe to call from the
// sender threads. Once told about a batch of two or more files (batch()), a terminal's live
// line shows the batch as a whole, whichever of several files in flight reported last: files
// ended of all, bytes sent of all, one speed; each file sent still leaves its own line.
// Labels, statuses and failure texts may hold names that came from the network (a folder
// received earlier): each is shown with its control characters escaped.
class SendProgress {
 public:
  using Clock = std::function<double()>;  // monotonic seconds

  // Shortest interval between two redraws of the live bar (seconds) and between two plain
  // progress lines of one file (seconds).
  static constexpr double LIVE_INTERVAL = 0.1;
  static constexpr double PLAIN_INTERVAL = 2.0;

  // `sent_title` and `failed_title` head the plain completion and failure lines.
  SendProgress(Console& console, std::function<int()> width, std::string sent_title, std::string failed_title,
               Clock clock = {});

  // Where the batch stands as a whole.
  void batch(const transfer::BatchProgress& progress);

  void progress(const std::string& label, std::uint64_t done, std::uint64_t total);
  // `size` is the file's size, shown for files that made no progress report (empty files).
  void complete(const std::string& label, std::uint64_t size);
  void failed(const std::string& label, const std::string& error);
  // A status text ("Waiting for acceptance…"): shown on the live line of a terminal until the
  // first progress report replaces it; not written as a plain line.
  void status(const std::string& text);

 private:
  struct FileState {
    double started = 0.0;
    double last_drawn = -1.0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    SpeedMeter meter;
  };
  FileState& state_locked(const std::string& label);
  bool batch_shown() const { return batch_.files > 1 && console_.live(); }

  Console& console_;
  std::function<int()> width_;
  std::string sent_title_;
  std::string failed_title_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, FileState> files_;  // guarded by mutex_
  double last_end_;                         // guarded by mutex_: when the previous file ended
  // The batch as a whole; guarded by mutex_.
  transfer::BatchProgress batch_;
  double batch_drawn_ = -1.0;
  SpeedMeter batch_meter_;
};

}  // namespace vantrel::cli
