// Logging in the program's one line format, to standard error:
//   2026-12-15 02:07:54,123 [vantrel.receiver] INFO: TCP server listening on port 40123
// Each module owns a Logger with its name; the launcher uses the root logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

const char* level_name(Level level);

// Sets the lowest level that is written (INFO at start).
void set_level(Level level);
Level level();

// A Sink receives every finished line (without its line end). The default sink writes the line
// to standard error; tests and front ends may install another and restore the default with
// an empty function. Lines reach the sink one at a time.
using Sink = std::function<void(Level, const std::string& line)>;
void set_sink(Sink sink);

// Logger writes under one name; cheap to copy and safe to use from any thread.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message) const;

  // printf-style variants: the format strings of the program's log lines use %s and %d.
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string name_;
};

// The root logger, named "root".
const Logger& root();

// Formats one line as the sink receives it, for a given local time in milliseconds since the epoch.
std::string format_line(long long epoch_ms, std::string_view logger, Level level, std::string_view message);

}  // namespace vantrel::log
