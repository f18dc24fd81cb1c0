// Console serialises everything the front end writes: result lines on standard output, log
// lines and messages on standard error, and one live progress line at the bottom of a
// terminal that other lines never tear apart.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/terminal.h"

namespace vantrel::cli {

class Console {
 public:
  // Writer puts bytes on a stream as they are; the default writes to stdout or stderr and flushes.
  using Writer = std::function<void(term::Stream, std::string_view)>;

  // `live` says whether standard error is a terminal on which a line can be redrawn in place.
  explicit Console(bool live, Writer writer = {});

  bool live() const { return live_; }

  void out_line(std::string_view line);
  void err_line(std::string_view line);
  // Writes text without a line end (a question waiting for its answer).
  void text(term::Stream stream, std::string_view text);

  // Replaces the live line (terminal only; ignored otherwise).
  void set_live(std::string_view line);
  // Leaves the live line on the screen as an ordinary line.
  void keep_live();
  // Forgets the live line without touching the screen: the terminal itself has moved on to a
  // new line (the echo of an answer typed after a question).
  void forget_live();
  // Removes the live line from the screen.
  void clear_live();

 private:
  void write(term::Stream stream, std::string_view text);
  void hide_locked();
  void show_locked();

  const bool live_;
  Writer writer_;
  std::mutex mutex_;
  std::string live_line_;  // guarded by mutex_; empty when no live line is shown
};

}  // namespace vantrel::cli
