// The vantrel-cli program: parses the command line, sets up the log and the catalogue, and
// runs one command. Returns the process's exit status.
#pragma once

namespace vantrel::cli {

// Exit statuses of vantrel-cli.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;       // a transfer or the services failed
inline constexpr int EXIT_USAGE = 2;        // a mistake on the command line or in the paths
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C cancelled a send

int run(int argc, char** argv);

}  // namespace vantrel::cli
