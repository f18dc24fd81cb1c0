// The operating-system side of the command-line front end: terminal tests and size, the
// command line in UTF-8, Ctrl-C handling and reading one answer line with a time limit.
// One implementation per system: terminal_posix.cpp and terminal_windows.cpp.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::cli::term {

enum class Stream { Out, Err };

// True when the stream is a terminal (a console on Windows).
bool is_terminal(Stream stream);
// True when standard input is a terminal, so questions can be answered.
bool input_is_terminal();
// Columns of the terminal behind the stream; 80 when unknown.
int width(Stream stream);

// Prepares the standard streams: UTF-8 output and escape sequences on Windows consoles.
void prepare_streams();

// The program's arguments (without the program name) as UTF-8 text; an argument that is not
// text (bytes that are not UTF-8, a lone surrogate on Windows) stays invalid UTF-8, never
// replaced, so that the parser can refuse it.
std::vector<std::string> arguments(int argc, char** argv);

// Installs the Ctrl-C (and termination request) handler once. From then on Ctrl-C does not end
// the process; it sets the interrupt flag and wakes every wait below.
void install_interrupt_handler();
bool interrupted();
// Sets the interrupt flag as Ctrl-C does (also used to end waits on shutdown).
void request_interrupt();
// Waits until the interrupt flag is set or the time passes; true when interrupted.
bool wait_for_interrupt(std::chrono::milliseconds limit);
// Says that the program's stop is complete (goodbyes sent, partial files removed). On Windows,
// where closing the console window ends the process as soon as the handler returns, the
// handler waits for this, within the time the system allows; nothing elsewhere.
void stop_complete();

// LineRead is the outcome of reading one answer line.
struct LineRead {
  enum class Kind { Line, TimedOut, Closed, Interrupted };
  Kind kind = Kind::Closed;
  std::string text;  // the line without its line end, for Kind::Line
};

// Throws away input typed before the question was asked, so that no stray keystroke answers it.
void discard_pending_input();
// Reads one line from standard input, waiting at most until the deadline; returns early when
// the interrupt flag is set or input is closed.
LineRead read_line(std::chrono::steady_clock::time_point deadline);

}  // namespace vantrel::cli::term
