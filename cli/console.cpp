/*
 * Writes whole lines around one live line at the bottom of the terminal. Under the mutex, an
 * ordinary line erases the live line, is written, and the live line is drawn again from
 * live_line_. Without a live terminal nothing is erased or redrawn, and lines go out plainly.
 */
#include "cli/console.h"

#include <cstdio>

namespace vantrel::cli {
namespace {

// Carriage return, then "erase to the end of the line".
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

void default_writer(term::Stream stream, std::string_view text) {
  std::FILE* file = stream == term::Stream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  // A live line or a prompt has no line end, so without the flush it could stay in the buffer
  // unseen.
  std::fflush(file);
}

}  // namespace

Console::Console(bool live, Writer writer) : live_(live), writer_(writer ? std::move(writer) : default_writer) {}

void Console::write(term::Stream stream, std::string_view text) { writer_(stream, text); }

void Console::hide_locked() {
  if (live_ && !live_line_.empty()) write(term::Stream::Err, ERASE_LINE);
}

void Console::show_locked() {
  if (live_ && !live_line_.empty()) write(term::Stream::Err, live_line_);
}

void Console::out_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  hide_locked();
  std::string text(line);
  text += '\n';
  write(term::Stream::Out, text);
  show_locked();
}

void Console::err_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  hide_locked();
  std::string text(line);
  text += '\n';
  write(term::Stream::Err, text);
  show_locked();
}

void Console::text(term::Stream stream, std::string_view text) {
  std::lock_guard lock(mutex_);
  hide_locked();
  // Forgotten rather than redrawn, since a redraw would land right behind the question.
  live_line_.clear();
  write(stream, text);
}

void Console::set_live(std::string_view line) {
  // Needs no lock, as live_ is const.
  if (!live_) return;
  std::lock_guard lock(mutex_);
  // Erasing and drawing go out in a single write, which keeps flicker down.
  std::string text(ERASE_LINE);
  text += line;
  write(term::Stream::Err, text);
  live_line_ = line;
}

void Console::keep_live() {
  std::lock_guard lock(mutex_);
  if (live_ && !live_line_.empty()) write(term::Stream::Err, "\n");
  live_line_.clear();
}

void Console::forget_live() {
  std::lock_guard lock(mutex_);
  live_line_.clear();
}

void Console::clear_live() {
  std::lock_guard lock(mutex_);
  hide_locked();
  live_line_.clear();
}

}  // namespace vantrel::cli
