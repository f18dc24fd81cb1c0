/*
 * Turns raw byte counts into throttled views for the window. ProgressTracker first decides under
 * the direction's lock whether a report is shown and what speed it carries, then builds the texts.
 * ProgressMailbox holds the newest view until the UI thread takes it, and put() tells the caller
 * whether a post is needed.
 */
#include "app/logic/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"
#include "core/sys/clock.h"

namespace vantrel::app {

SpeedSample _calc_speed(double now, std::uint64_t current, std::uint64_t reference_bytes, double reference_time) {
  const double elapsed = now - reference_time;
  if (elapsed > SPEED_MIN_INTERVAL_SECONDS) {
    // Converted before subtracting, because an unsigned difference would wrap to a huge number
    // when current is behind the reference. From 1 MB at 10.0 s to 3 MB at 10.5 s gives 4.0 MB/s.
    const double bytes = static_cast<double>(current) - static_cast<double>(reference_bytes);
    return {std::max(bytes / elapsed / BYTES_PER_MB, 0.0), now};
  }
  return {-1.0, reference_time};
}

std::string progress_figures(const std::string& filename, std::uint64_t done, std::uint64_t total,
                             std::optional<double> mb_per_second) {
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // Rounded half to even, as printing with no decimals does.
  const double percent = std::nearbyint(fraction * 100.0);
  char figures[160];
  std::snprintf(figures, sizeof figures, "  %.1f/%.1f MB (%.0f%%)", static_cast<double>(done) / BYTES_PER_MB,
                static_cast<double>(total) / BYTES_PER_MB, percent);
  std::string out = filename + figures;
  if (mb_per_second) {
    char speed[64];
    std::snprintf(speed, sizeof speed, "  %.1f MB/s", *mb_per_second);
    out += speed;
  }
  return out;
}

ProgressTracker::ProgressTracker(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = sys::monotonic_seconds;
}

std::optional<ProgressView> ProgressTracker::update(Direction direction, const std::string& filename,
                                                    std::uint64_t done, std::uint64_t total, const ChannelMark& channel) {
  std::optional<double> speed;
  {
    Lane& l = lane(direction);
    const std::lock_guard lock(l.mutex);
    const double now = clock_();
    // A dropped report leaves last_shown alone, so frequent reports cannot postpone the next view
    // for ever: after one shown at 10.00 s, 10.03 is dropped and 10.06 is shown.
    if (l.last_shown && now - *l.last_shown < PROGRESS_INTERVAL_SECONDS) return std::nullopt;
    l.last_shown = now;
    if (!l.speed_time) {
      // No reference point yet: this update becomes it. Measuring against time zero would
      // show a meaningless speed near 0.0 MB/s.
      l.speed_bytes = done;
      l.speed_time = now;
    } else {
      const SpeedSample sample = _calc_speed(now, done, l.speed_bytes, *l.speed_time);
      // A negative value means the interval was too short; the old reference stays, so the next
      // measurement spans a longer time.
      if (sample.mb_per_second >= 0) {
        l.speed_bytes = done;
        l.speed_time = sample.time;
        speed = sample.mb_per_second;
      }
    }
  }

  // Built after the lock is released, so text lookups do not hold up other transfers in this
  // direction.
  ProgressView view;
  view.direction = direction;
  view.fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  view.mb_per_second = speed;
  view.channel = channel;
  const std::string name = shown_name(filename);
  const std::string figures = progress_figures(name, done, total, speed);
  if (direction == Direction::Receive) {
    view.detail = i18n::t("receiving", {{"text", figures}});
    view.status = i18n::t("receiving", {{"text", name}});
    view.group_status = std::string(RECEIVE_GLYPH) + "  " + view.status;
  } else {
    view.detail = i18n::t("sending", {{"filename", figures}});
  }
  return view;
}

void ProgressTracker::transfer_ended(Direction direction) {
  Lane& l = lane(direction);
  const std::lock_guard lock(l.mutex);
  l.speed_bytes = 0;
  // Transfers still running in this direction lose the reference too, so their next shown update
  // carries no speed.
  l.speed_time.reset();
}

bool ProgressMailbox::put(ProgressView view) {
  const std::lock_guard lock(mutex_);
  latest_ = std::move(view);
  if (posted_) return false;
  posted_ = true;
  return true;
}

std::optional<ProgressView> ProgressMailbox::take() {
  const std::lock_guard lock(mutex_);
  // Cleared under the same lock that empties latest_, so a view put afterwards gets a post of its
  // own.
  posted_ = false;
  return std::exchange(latest_, std::nullopt);
}

}  // namespace vantrel::app
