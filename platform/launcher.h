// The program's start: log set-up, command-line files, single instance and hand-off.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/single_instance.h"

namespace vantrel::platform {

// Root level INFO, lines to standard error in the program's line format.
void setup_log();

// The process's arguments as paths, the program's own path first: argv on Linux, the wide
// command line on Windows (argv there is in the ANSI code page and loses characters).
std::vector<std::filesystem::path> command_line_args(int argc, char** argv);

// The arguments after the first that name existing regular files (links to one count), as
// absolute paths with links and relative parts resolved, in order; duplicates kept. Anything
// else is skipped without a message.
std::vector<std::filesystem::path> _collect_cli_files(const std::vector<std::filesystem::path>& args);

// LauncherSteps are the parts of the start that live above this layer.
struct LauncherSteps {
  // Chooses the catalogue's language; may be absent.
  std::function<void()> select_language;
  // Creates the window with the collected files as its pending queue and runs the event loop
  // until the window is gone. The guard is held meanwhile (for its raise handler).
  std::function<void(std::vector<std::filesystem::path> pending_files, InstanceGuard& guard)> run_app;
};

// The start: sets up the log, selects the language, collects the files and takes the
// single-instance lock. A later launch hands its files over, brings the running instance to
// the front and returns 0. The first instance runs the app and frees the lock afterwards, also
// when run_app throws (the exception then goes on). Returns the exit status.
int run_launcher(const std::vector<std::filesystem::path>& args, const LauncherSteps& steps);

}  // namespace vantrel::platform
