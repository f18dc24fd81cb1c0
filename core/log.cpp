/*
 * Turns messages into stamped lines and hands them to one process-wide sink or to standard error.
 * The printf-style methods format their arguments and pass the result to Logger::log, which
 * filters by level, escapes, stamps and delivers. The level is atomic and read without a lock; the
 * sink is replaced and called under one mutex.
 */
#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/sys/clock.h"
#include "core/text.h"

namespace vantrel::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_sink_mutex;
Sink g_sink;  // guarded by g_sink_mutex; empty means standard error

// Measures first, then prints: the first vsnprintf writes nothing and returns the length. It works
// on a copy because a va_list cannot be read twice. An empty result and a formatting error both
// give an empty string.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
  return std::string(buffer.data(), static_cast<size_t>(needed));
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast from a number outside the enumerators.
  return "INFO";
}

void set_level(Level level) { g_level.store(level); }
Level level() { return g_level.load(); }

// Waits for a line in delivery to finish, so the previous sink gets no line after this returns.
void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

// Splits the time into whole seconds and a remainder: 1700000000123 ends its stamp in ",123", and
// a remainder of 7 is padded to ",007".
std::string format_line(long long epoch_ms, std::string_view logger, Level lvl, std::string_view message) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  const int millis = static_cast<int>(epoch_ms % 1000);
  const std::tm tm = sys::local_time(seconds);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string line;
  line.reserve(64 + logger.size() + message.size());
  line += stamp;
  line += " [";
  line += logger;
  line += "] ";
  line += level_name(lvl);
  line += ": ";
  line += message;
  return line;
}

void Logger::log(Level lvl, std::string_view message) const {
  // A level equal to the threshold passes: at Warning (30), Info (20) is dropped and Warning is
  // written.
  if (static_cast<int>(lvl) < static_cast<int>(g_level.load())) return;
  const auto now = std::chrono::system_clock::now();
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Messages carry names from the network: a control character in one must not forge or
  // redraw lines of the log.
  const std::string line = format_line(ms, name_, lvl, text::escape_for_display(message));
  // Held while the sink runs, so a sink must not log or call set_sink itself: the mutex is not
  // recursive.
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) {
    g_sink(lvl, line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

// Tests the level before formatting, so a suppressed message costs no formatting; log() tests
// again for its direct callers. The finished text goes on as data, so a % in it is not read as a
// format.
#define VANTREL_LOG_VARIANT(method, lvl)                      \
  void Logger::method(const char* fmt, ...) const {           \
    if (static_cast<int>(lvl) < static_cast<int>(g_level.load())) return; \
    va_list args;                                             \
    va_start(args, fmt);                                      \
    const std::string message = vformat(fmt, args);           \
    va_end(args);                                             \
    log(lvl, message);                                        \
  }

VANTREL_LOG_VARIANT(debug, Level::Debug)
VANTREL_LOG_VARIANT(info, Level::Info)
VANTREL_LOG_VARIANT(warning, Level::Warning)
VANTREL_LOG_VARIANT(error, Level::Error)
#undef VANTREL_LOG_VARIANT

const Logger& root() {
  static const Logger logger("root");
  return logger;
}

}  // namespace vantrel::log
