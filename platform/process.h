// Starting helper programs (PowerShell, xdg-open, the probe of the tests) from an argument
// vector, never through a shell, so that quotes and non-ASCII characters in paths pass as they are.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// Runs argv[0] (looked up on the search path when it has no folder part) with the other
// elements as its arguments, standard input, output and error bound to the null device, and
// waits for it at most `timeout`. Returns its exit status. Throws OtherError when it cannot be
// started and TimeoutError when the time passes, after killing and reaping it.
int run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts argv like run_process and returns at once without waiting for it; the child leaves
// no zombie behind. Throws OtherError when it cannot be started.
void start_detached(const std::vector<std::string>& argv);

// Starts argv like start_detached and waits at most `limit` for it to end: its exit status, or
// nothing when it still runs then (it is left running, for handlers that stay in the foreground).
std::optional<int> start_and_wait_briefly(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// argv as one Windows command line, each argument quoted so that CommandLineToArgvW and the C
// runtime read it back unchanged (UTF-8 in and out).
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace vantrel::platform
