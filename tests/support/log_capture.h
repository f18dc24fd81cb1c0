// LogCapture collects the log lines written while it lives, instead of standard error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace vantrel::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The message part of each line ("[logger] LEVEL: message" without the time stamp).
  std::vector<std::string> messages() const;
  // True when some line's message part equals "[logger] LEVEL: text".
  bool has(const std::string& logger, const std::string& level, const std::string& text) const;
  // True when some line contains `fragment`.
  bool contains(const std::string& fragment) const;
  // Number of lines that contain `fragment`.
  std::size_t count(const std::string& fragment) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Level previous_level_;
};

}  // namespace vantrel::test
