/*
 * Takes over the global log sink and level for its lifetime, then answers questions about the
 * lines kept. Searches work on a copy from lines(), so they do not block logging.
 */
#include "tests/support/log_capture.h"

namespace vantrel::test {

LogCapture::LogCapture(log::Level level) : previous_level_(log::level()) {
  log::set_level(level);
  log::set_sink([this](log::Level, const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() {
  // The sink points to this object, so it must go before the members do. Captures must not nest:
  // this clears the sink rather than bringing back an earlier one.
  log::set_sink({});
  log::set_level(previous_level_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // The time stamp is "YYYY-MM-DD HH:MM:SS,mmm " (24 characters).
    out.push_back(line.size() > 24 ? line.substr(24) : line);
  }
  return out;
}

bool LogCapture::has(const std::string& logger, const std::string& level, const std::string& text) const {
  const std::string wanted = "[" + logger + "] " + level + ": " + text;
  for (const auto& m : messages())
    if (m == wanted) return true;
  return false;
}

bool LogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

std::size_t LogCapture::count(const std::string& fragment) const {
  std::size_t n = 0;
  // A line counts once, however often the fragment occurs in it.
  for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
  return n;
}

}  // namespace vantrel::test
