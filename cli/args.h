// Command line of vantrel-cli: the commands, their options and their help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {

enum class Command { None, Peers, Send, Receive, Id, Pair, Devices };

// Invocation is one parsed command line.
struct Invocation {
  Command command = Command::None;
  bool help = false;     // --help: print the command's help and stop
  bool version = false;  // --version
  std::optional<std::string> lang;  // --lang CODE

  // peers; send uses `timeout_seconds` as the longest browse for a peer named by its display name
  double timeout_seconds = 3.0;
  bool timeout_given = false;
  bool json = false;

  // send and pair
  std::string peer;
  // send and receive: --only-encrypted (the settings file may also ask for it)
  bool only_encrypted = false;
  // --jobs N: files of the batch in flight at once once one is accepted; none means what the
  // peer announces (one at a time for HOST:PORT).
  std::optional<std::size_t> jobs;
  std::vector<std::string> paths;

  // receive
  std::optional<std::string> dir;
  std::string name;
  bool yes = false;

  // devices: at most one change, by the device's id as listed (dashes and letter case optional)
  std::optional<std::string> forget;
  std::optional<std::string> auto_accept_on;
  std::optional<std::string> auto_accept_off;
};

// UsageError is a mistake on the command line; its text is one line without the program name.
class UsageError : public std::runtime_error {
 public:
  UsageError(Command command, const std::string& what) : std::runtime_error(what), command_(command) {}
  Command command() const { return command_; }

 private:
  Command command_;
};

// Parses the arguments (without the program name); throws UsageError.
Invocation parse_arguments(const std::vector<std::string>& args);

// The help text of a command (Command::None: the overview of all commands).
std::string help_text(Command command);

// The one line shown for a usage mistake, with the hint to the matching help.
std::string usage_error_line(const UsageError& error);

}  // namespace vantrel::cli
