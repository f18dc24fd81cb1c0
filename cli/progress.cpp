/*
 * Turns byte counts into progress output: a bar redrawn in place on a live terminal, plain lines
 * elsewhere. SendProgress takes reports for single files and for the whole batch, updates its
 * state under mutex_, drops reports that come too soon after the last drawing, and passes rendered
 * figures to the Console. SpeedMeter supplies the speed from a sliding window of samples. A file's
 * state lives under its label from its first report until complete() or failed(), which also set
 * the time from which the next new file is counted.
 */
#include "cli/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/text_format.h"
#include "core/text.h"

namespace vantrel::cli {
namespace {

// Code points in a UTF-8 text (continuation bytes are not counted): the columns it takes,
// near enough for the names shown.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `limit` columns of `text`, ending with "…" when something was cut.
std::string shorten(std::string_view text, std::size_t limit) {
  if (columns(text) <= limit) return std::string(text);
  // Without this, a limit of zero would still return the "…", one column too many.
  if (limit == 0) return {};
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // One column is held back for the "…": "abcdefgh" with a limit of 5 gives "abcd…".
    if (kept + 1 >= limit) break;
    ++kept;
    i = next;
  }
  return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

int percent(const ProgressFigures& f) {
  // An empty file has no ratio, so it jumps from 0 to 100 when finished.
  if (f.total == 0) return f.finished ? 100 : 0;
  const double ratio = static_cast<double>(f.done) / static_cast<double>(f.total);
  // Rounded down, so 100 does not appear at 99.9 percent; the clamp covers a `done` beyond the
  // total.
  return static_cast<int>(std::clamp(std::floor(ratio * 100.0), 0.0, 100.0));
}

std::string figures_text(const ProgressFigures& f) {
  char pct[8];
  // Padded to three digits so that the figures do not shift as the percentage grows.
  std::snprintf(pct, sizeof pct, "%3d%%", percent(f));
  std::string text = pct;
  text += "  " + format_size(f.done) + " / " + format_size(f.total);
  text += "  " + (f.bytes_per_second ? format_speed(*f.bytes_per_second) : std::string("-- B/s"));
  if (f.finished) {
    text += "  done";
  } else {
    text += "  " + format_time_left(f.seconds_left) + " left";
  }
  return text;
}

}  // namespace

std::string render_bar(const ProgressFigures& f, int width) {
  const std::size_t cols = width > 0 ? static_cast<std::size_t>(width) : 0;
  const std::string right = figures_text(f);
  // Keep one column free: writing into the last column makes some terminals wrap.
  const std::size_t usable = cols > 0 ? cols - 1 : 0;
  const std::size_t right_cols = columns(right);
  // No room for even one column of label, so only the figures are shown, cut if need be.
  if (usable <= right_cols + 1) return shorten(right, usable);
  const std::size_t room = usable - right_cols - 1;  // label, bar and their spaces
  // The whole label when it fits beside a bar of at least MIN_BAR columns (the bar takes what
  // is left); otherwise the label is shortened, and on very narrow terminals the bar goes.
  constexpr std::size_t MIN_BAR = 10;
  constexpr std::size_t BAR_FRAME = 3;  // " [" and "]"
  const std::string label = text::escape_for_display(f.label);
  const std::size_t label_len = columns(label);
  std::size_t label_cols = 0;
  std::size_t bar_cols = 0;
  // With width 80 and figures of 40 columns, room is 38. A label of 20 fits whole and leaves a bar
  // of 15; a label of 30 is cut to 25 beside a bar of 10. With a room of 20, a label of 15 stands
  // without a bar.
  if (room >= label_len + BAR_FRAME + MIN_BAR) {
    label_cols = label_len;
    bar_cols = room - label_len - BAR_FRAME;
  } else if (room >= BAR_FRAME + 2 * MIN_BAR) {
    bar_cols = MIN_BAR;
    label_cols = room - BAR_FRAME - MIN_BAR;
  } else {
    label_cols = room;
  }
  std::string line = shorten(label, label_cols);
  // shorten() never returns more than label_cols columns, so this unsigned subtraction cannot
  // wrap.
  line.append(label_cols - columns(line), ' ');
  if (bar_cols > 0) {
    // Rounds down: 50 percent of 15 columns is 7 filled and 8 open, and 100 percent fills the bar
    // exactly.
    const auto filled = static_cast<std::size_t>(percent(f)) * bar_cols / 100;
    line += " [";
    line.append(filled, '#');
    line.append(bar_cols - filled, '-');
    line += "]";
  }
  line += ' ';
  line += right;
  return line;
}

std::string render_plain(const ProgressFigures& f) {
  std::string line = text::escape_for_display(f.label) + ": " + std::to_string(percent(f)) + "% of " +
                     format_size(f.total);
  if (f.bytes_per_second) line += ", " + format_speed(*f.bytes_per_second);
  if (!f.finished && f.seconds_left) line += ", " + format_time_left(f.seconds_left) + " left";
  return line;
}

void SpeedMeter::reset(double now, std::uint64_t done) {
  // The sample added next is the base that later speeds are measured from.
  samples_.clear();
  samples_.emplace_back(now, done);
}

void SpeedMeter::add(double now, std::uint64_t done) {
  samples_.emplace_back(now, done);
  // Keep the newest sample older than the window as the base of the span.
  while (samples_.size() > 2 && now - samples_[1].first >= WINDOW_SECONDS) samples_.pop_front();
}

std::optional<double> SpeedMeter::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [t0, d0] = samples_.front();
  const auto& [t1, d1] = samples_.back();
  const double span = t1 - t0;
  // A very short span would give wild speeds, and a count that went back would wrap in the
  // unsigned subtraction below.
  if (span < MIN_SPAN_SECONDS || d1 < d0) return std::nullopt;
  return static_cast<double>(d1 - d0) / span;
}

SendProgress::SendProgress(Console& console, std::function<int()> width, std::string sent_title,
                           std::string failed_title, Clock clock)
    : console_(console),
      width_(std::move(width)),
      sent_title_(std::move(sent_title)),
      failed_title_(std::move(failed_title)),
      clock_(clock ? std::move(clock)
                   : Clock([] {
                       return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                           .count();
                     })),
      last_end_(clock_()) {}

// The caller must hold mutex_. A label not yet known gets a new state, so complete() also works
// for a file that never reported progress.
SendProgress::FileState& SendProgress::state_locked(const std::string& label) {
  auto [it, inserted] = files_.try_emplace(label);
  if (inserted) {
    // A file's time starts when the one before it ended (connect and answer included).
    it->second.started = last_end_;
    it->second.meter.reset(last_end_);
  }
  return it->second;
}

void SendProgress::batch(const transfer::BatchProgress& progress) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // A new batch must not inherit the speed of the one before; as long as batch_drawn_ is negative,
  // the meter restarts with each report.
  if (progress.batch_id != batch_.batch_id || batch_drawn_ < 0.0) batch_meter_.reset(now, progress.bytes_done);
  // Compared before batch_ is overwritten, since the old count is gone afterwards.
  const bool ended_one = progress.files_ended != batch_.files_ended;
  batch_ = progress;
  batch_meter_.add(now, progress.bytes_done);
  if (!batch_shown()) return;
  // A file that ended is drawn at once, so the count of files is not held back by the interval.
  if (!ended_one && batch_drawn_ >= 0.0 && now - batch_drawn_ < LIVE_INTERVAL) return;
  batch_drawn_ = now;
  const std::uint64_t done = progress.bytes_done;
  // The total is raised to `done` if needed, so the subtraction for the time left cannot wrap.
  ProgressFigures f{std::to_string(progress.files_ended) + "/" + std::to_string(progress.files) + " files", done,
                    std::max(done, progress.bytes), batch_meter_.bytes_per_second(), std::nullopt, false};
  if (f.bytes_per_second && *f.bytes_per_second > 0.0) {
    f.seconds_left = static_cast<double>(f.total - done) / *f.bytes_per_second;
  }
  console_.set_live(render_bar(f, width_()));
}

void SendProgress::progress(const std::string& label, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  FileState& s = state_locked(label);
  // Stored even when the batch's line is shown, because complete() reads the total later.
  s.done = done;
  s.total = total;
  if (batch_shown()) return;  // the batch's line shows it
  s.meter.add(now, done);
  const double interval = console_.live() ? LIVE_INTERVAL : PLAIN_INTERVAL;
  // A negative last_drawn means that this file has not been drawn yet.
  if (s.last_drawn >= 0.0 && now - s.last_drawn < interval) return;
  if (!console_.live() && s.last_drawn < 0.0) {
    // The first plain line of a file waits one interval, so short files give only their final line.
    s.last_drawn = s.started;
    if (now - s.last_drawn < interval) return;
  }
  s.last_drawn = now;
  ProgressFigures f{label, done, total, s.meter.bytes_per_second(), std::nullopt, false};
  // Without total >= done the unsigned difference could wrap into an enormous time left.
  if (f.bytes_per_second && *f.bytes_per_second > 0.0 && total >= done) {
    f.seconds_left = static_cast<double>(total - done) / *f.bytes_per_second;
  }
  if (console_.live()) {
    console_.set_live(render_bar(f, width_()));
  } else {
    console_.err_line(render_plain(f));
  }
}

void SendProgress::complete(const std::string& label, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  FileState& s = state_locked(label);
  // The total last reported wins; `size` serves when there was none or it was zero.
  const std::uint64_t total = s.total > 0 ? s.total : size;
  ProgressFigures f{label, total, total, std::nullopt, std::nullopt, true};
  const double span = now - s.started;
  // The average over the file's whole time, not the meter's recent speed: 10 MB in 4 s counts as
  // 2.5 MB/s.
  if (span > 0.0) f.bytes_per_second = static_cast<double>(total) / span;
  if (console_.live()) {
    // The finished bar is drawn regardless of the interval, then kept as an ordinary line so the
    // next bar starts below it.
    console_.set_live(render_bar(f, width_()));
    console_.keep_live();
  } else {
    console_.err_line(sent_title_ + ": " + render_plain(f));
  }
  // Ends the life of `s`, which must not be used after this; the same label sent again starts
  // afresh.
  files_.erase(label);
  last_end_ = now;
}

void SendProgress::status(const std::string& text) {
  if (!console_.live()) return;
  std::lock_guard lock(mutex_);
  // Once the batch shows, the statuses of single files would only make it flicker.
  if (batch_shown()) return;
  const int width = width_();
  console_.set_live(shorten(text::escape_for_display(text), width > 0 ? static_cast<std::size_t>(width - 1) : 0));
}

void SendProgress::failed(const std::string& label, const std::string& error) {
  std::lock_guard lock(mutex_);
  // The unfinished bar is removed first, otherwise err_line would draw it again below the error.
  console_.clear_live();
  console_.err_line(failed_title_ + ": " + text::escape_for_display(label) + ": " + text::escape_for_display(error));
  files_.erase(label);
  // Failed files move the start time on as well, so the next file is not charged for their time.
  last_end_ = clock_();
}

}  // namespace vantrel::cli
