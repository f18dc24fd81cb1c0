/*
 * Turns the command-line words into an Invocation, or throws a UsageError that carries the command
 * it concerns, and supplies the help texts. parse_arguments first has check_text refuse unreadable
 * words, then walks the arguments once from left to right, and last checks the positional
 * arguments against the command. Which options are known depends on the command read so far, so
 * order on the line matters. Numeric values go through parse_seconds and parse_jobs, which throw
 * rather than clamp. In cli/app.cpp, run() catches the UsageError, prints it through
 * usage_error_line and exits with EXIT_USAGE; help_text is printed when the help flag is set.
 */
#include "cli/args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/batch.h"
#include "core/net/socket.h"
#include "core/text.h"

namespace vantrel::cli {
namespace {

// Longest time a browse may be asked to last, in seconds.
constexpr double MAX_TIMEOUT_SECONDS = 3600.0;

// These spellings serve both to recognise a command in check_text and to word the hint in
// usage_error_line, so they must stay equal to the words parse_arguments compares against.
const char* command_name(Command command) {
  switch (command) {
    case Command::Peers: return "peers";
    case Command::Send: return "send";
    case Command::Receive: return "receive";
    case Command::Id: return "id";
    case Command::Pair: return "pair";
    case Command::Devices: return "devices";
    case Command::None: break;
  }
  // Reached for Command::None. With no default label in the switch, a compiler that warns about
  // unhandled enumerators can point here when a command is added.
  return "";
}

// Accepts whatever strtod reads as a whole, so "2.5" and "1e3" (1000) both pass, while "2.5s"
// fails because reading stops one character before the end.
double parse_seconds(Command command, const std::string& option, const std::string& value) {
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would otherwise reject a good number.
  errno = 0;
  const double seconds = std::strtod(begin, &end);
  // The end pointer is compared with the string's full size, which also catches a value with
  // nothing numeric in it. The finite check is needed for "nan", which passes both range
  // comparisons because every ordered comparison with it is false.
  if (value.empty() || end != begin + value.size() || errno != 0 || !std::isfinite(seconds) || seconds <= 0.0 ||
      seconds > MAX_TIMEOUT_SECONDS) {
    // The 3600 in this text is written out by hand: change it together with MAX_TIMEOUT_SECONDS.
    throw UsageError(command, "invalid value '" + value + "' for " + option +
                                  ": expected a number of seconds above 0 and at most 3600");
  }
  return seconds;
}

// Text that is not a plain number leaves jobs at 0, so one range check refuses it together with a
// real 0. For example "4" gives 4 and "004" also gives 4, while "", "+4" and "1000" all stay at 0
// and throw.
std::size_t parse_jobs(Command command, const std::string& option, const std::string& value) {
  std::size_t jobs = 0;
  // The three-digit limit keeps std::stoul from throwing out_of_range on a long run of digits. It
  // also caps what can be entered at 999, so a larger MAX_FILES_IN_FLIGHT would need a longer
  // limit here.
  const bool digits = !value.empty() && value.size() <= 3 &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) jobs = static_cast<std::size_t>(std::stoul(value));
  if (jobs < 1 || jobs > batch::MAX_FILES_IN_FLIGHT) {
    throw UsageError(command, "invalid value '" + value + "' for " + option + ": expected a whole number from 1 to " +
                                  std::to_string(batch::MAX_FILES_IN_FLIGHT));
  }
  return jobs;
}

// Splits "--name=value" into its two halves; nothing for other arguments.
std::optional<std::pair<std::string, std::string>> split_inline(const std::string& arg) {
  // rfind with position 0 tests the start of the string only. Short options are therefore not
  // split: "-y=1" stays whole and ends as an unknown option.
  if (arg.rfind("--", 0) != 0) return std::nullopt;
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return std::nullopt;
  // Splits at the first '=', so "--name=a=b" gives "--name" and "a=b". "--dir=" gives an empty
  // second half, which still counts as a given value and differs from having no '=' at all.
  return std::make_pair(arg.substr(0, eq), arg.substr(eq + 1));
}

// Refuses an argument that is not text: bytes that are not UTF-8 (Linux), or a lone surrogate
// (Windows, whose command line is UTF-16). Any conversion would name another file or peer than
// the one given.
void check_text(const std::vector<std::string>& args) {
  // Holds the first command word met so far, so that the error can point to that command's help.
  // Before one is met it stays None and the hint is the general one.
  Command command = Command::None;
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (const Command c : {Command::Peers, Command::Send, Command::Receive, Command::Pair, Command::Devices})
      if (command == Command::None && args[i] == command_name(c)) command = c;
    if (const auto error = text::utf8_error(args[i])) {
      // The position is counted from 1 for the reader: the argument at index 0 is reported as
      // "argument 1".
      throw UsageError(command, "argument " + std::to_string(i + 1) + " ('" + args[i] +
                                    "') is not valid text, so it names no file, folder or peer: " + *error);
    }
  }
}

}  // namespace

// Throws UsageError on the first mistake it meets. When --timeout, --jobs, --dir, --name or --lang
// is repeated, the last value wins, since each one simply overwrites its field.
Invocation parse_arguments(const std::vector<std::string>& args) {
  check_text(args);
  Invocation inv;
  std::vector<std::string> positional;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty argument and a lone "-" count as positional, and so does everything after "--".
    // That lets a file whose name starts with a dash be sent: "send laptop -- -notes.txt" takes
    // "-notes.txt" as a path.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      // The first positional word is the command and later ones are its operands, so in "send send
      // a.txt" the second "send" is the peer.
      if (inv.command == Command::None) {
        if (arg == "peers") {
          inv.command = Command::Peers;
        } else if (arg == "send") {
          inv.command = Command::Send;
        } else if (arg == "receive") {
          inv.command = Command::Receive;
        } else if (arg == "id") {
          inv.command = Command::Id;
        } else if (arg == "pair") {
          inv.command = Command::Pair;
        } else if (arg == "devices") {
          inv.command = Command::Devices;
        } else {
          throw UsageError(Command::None, "unknown command '" + arg + "'");
        }
      } else {
        positional.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::optional<std::string> inline_value;
    if (auto split = split_inline(arg)) {
      // From here on arg is the bare option name, so the comparisons below work for both
      // "--jobs=4" and "--jobs 4", and messages quote the name without its value.
      arg = split->first;
      inline_value = split->second;
    }
    // The command as known at this point of the line. "peers --timeout 5" works, but in "--timeout
    // 5 peers" it is still None when the option is read, and the option is refused as unknown.
    const Command cmd = inv.command;
    // Yields the inline half if there is one, else consumes the next argument by advancing the
    // loop's own index, so it must be called at most once per option. The next argument is taken
    // even if it starts with a dash: "--name --yes" names the node "--yes". The result may be
    // empty, so branches that need text check for it themselves.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(cmd, "option " + arg + " needs a value");
      return args[++i];
    };
    // Flags must call this, or "--json=no" would silently turn the flag on.
    auto no_value = [&] {
      if (inline_value) throw UsageError(cmd, "option " + arg + " takes no value");
    };
    if (arg == "--help" || arg == "-h") {
      no_value();
      inv.help = true;
    } else if (arg == "--version" && cmd == Command::None) {
      no_value();
      inv.version = true;
    } else if (arg == "--lang") {
      const std::string code = value();
      if (code.empty()) throw UsageError(cmd, "option --lang needs a language code, such as en or de");
      inv.lang = code;
    } else if (arg == "--timeout" && (cmd == Command::Peers || cmd == Command::Send || cmd == Command::Pair)) {
      inv.timeout_seconds = parse_seconds(cmd, arg, value());
      inv.timeout_given = true;
    } else if (arg == "--jobs" && cmd == Command::Send) {
      // Stays unset without the option, which lets resolve_peer fall back to the number the peer
      // announces, or to 1 for a peer given by address.
      inv.jobs = parse_jobs(cmd, arg, value());
    } else if (arg == "--json" && cmd == Command::Peers) {
      no_value();
      inv.json = true;
    } else if (arg == "--dir" && cmd == Command::Receive) {
      const std::string dir = value();
      if (dir.empty()) throw UsageError(cmd, "option --dir needs a folder");
      inv.dir = dir;
    } else if (arg == "--name" && cmd == Command::Receive) {
      inv.name = value();
      if (inv.name.empty()) throw UsageError(cmd, "option --name needs a name");
    } else if ((arg == "--yes" || arg == "-y") && cmd == Command::Receive) {
      no_value();
      inv.yes = true;
    } else if (arg == "--only-encrypted" && (cmd == Command::Send || cmd == Command::Receive)) {
      no_value();
      inv.only_encrypted = true;
    } else if ((arg == "--forget" || arg == "--auto-accept" || arg == "--ask-first") && cmd == Command::Devices) {
      // One action per run: a second one is refused even when it repeats the same option, because
      // the first has already filled its field.
      if (inv.forget || inv.auto_accept_on || inv.auto_accept_off)
        throw UsageError(cmd, "give one of --forget, --auto-accept and --ask-first at a time");
      // A reference to the field that belongs to the option, so the value is stored and checked
      // once for all three.
      std::optional<std::string>& target =
          arg == "--forget" ? inv.forget : arg == "--auto-accept" ? inv.auto_accept_on : inv.auto_accept_off;
      target = value();
      if (target->empty()) throw UsageError(cmd, "option " + arg + " needs a device id");
    } else if (cmd == Command::None) {
      throw UsageError(cmd, "unknown option '" + arg + "'");
    } else {
      throw UsageError(cmd, std::string("unknown option '") + arg + "' for " + command_name(cmd));
    }
  }
  // Comes before the operand checks so that "send --help" works without PEER and PATH. Options are
  // still checked to the end of the line, so a wrong one is reported even next to --help.
  if (inv.help || inv.version) return inv;
  switch (inv.command) {
    case Command::None:
      throw UsageError(Command::None, "missing command: peers, send, receive, id, pair or devices");
    case Command::Pair:
      // Zero operands and too many share this test; the message tells them apart.
      if (positional.size() != 1) throw UsageError(inv.command, positional.empty() ? "missing PEER" : "give one PEER");
      inv.peer = positional.front();
      if (inv.peer.empty()) throw UsageError(inv.command, "PEER must not be empty");
      break;
    case Command::Peers:
    case Command::Receive:
    case Command::Id:
    case Command::Devices:
      if (!positional.empty()) {
        throw UsageError(inv.command, std::string("unexpected argument '") + positional.front() + "' for " +
                                          command_name(inv.command));
      }
      break;
    case Command::Send:
      if (positional.empty()) throw UsageError(inv.command, "missing PEER and PATH");
      // Guarantees a second element, so the range starting at begin() + 1 below is never empty.
      // "send laptop a.txt docs" gives the peer "laptop" and the paths "a.txt" and "docs".
      if (positional.size() < 2) throw UsageError(inv.command, "missing PATH: name at least one file or folder");
      inv.peer = positional.front();
      if (inv.peer.empty()) throw UsageError(inv.command, "PEER must not be empty");
      inv.paths.assign(positional.begin() + 1, positional.end());
      break;
  }
  return inv;
}

// Each text ends with its own newline, since run() writes it with fputs, which adds none.
// Command::None leaves the switch and gets the general text at the bottom.
std::string help_text(Command command) {
  switch (command) {
    case Command::Peers:
      return "Usage: vantrel-cli peers [--timeout SECONDS] [--json] [--lang CODE]\n"
             "\n"
             "Looks for peers on the local network and lists the ones seen.\n"
             "\n"
             "  --timeout SECONDS  how long to look (default 3)\n"
             "  --json             print one JSON array of objects with the keys\n"
             "                     name, host, port and platform\n"
             "  --lang CODE        language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help             this help\n";
    case Command::Send:
      // The upper limit for --jobs is inserted from the constant that parse_jobs checks, so the
      // two cannot drift apart. The other numbers in the text are literals to be kept in step by
      // hand.
      return "Usage: vantrel-cli send [--timeout SECONDS] [--jobs N] [--only-encrypted] [--lang CODE] PEER PATH...\n"
             "\n"
             "Sends files and folders to a peer, all of them as one batch.\n"
             "\n"
             "  PEER               a peer's display name as listed by 'vantrel-cli peers',\n"
             "                     or HOST:PORT (a private, link-local or loopback IPv4 address\n"
             "                     and the peer's port); a name that several peers share is\n"
             "                     refused with their addresses\n"
             "  PATH               a file, or a folder that is sent with everything in it\n"
             "  --timeout SECONDS  how long to look for a PEER given by name (default 3);\n"
             "                     once one answers, others of that name get 1.5 s more\n"
             "  --jobs N           files sent at once once the peer has accepted the batch\n"
             "                     (1 to " + std::to_string(batch::MAX_FILES_IN_FLIGHT) + "; default: as many as the peer announces,\n"
             "                     1 for a peer given as HOST:PORT)\n"
             "  --only-encrypted   send nothing over a connection that is not encrypted (also\n"
             "                     on when the settings file says only_send_encrypted=1)\n"
             "  --lang CODE        language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help             this help\n"
             "\n"
             "Ctrl-C cancels: the file in progress stops and no later file is sent.\n"
             "Exit status 0 only when every file was sent.\n";
    case Command::Receive:
      return "Usage: vantrel-cli receive [--dir DIR] [--name NAME] [--yes] [--only-encrypted] [--lang CODE]\n"
             "\n"
             "Receives files from peers until Ctrl-C, announcing this node on the network.\n"
             "\n"
             "  --dir DIR    download folder (default: Downloads/Vantrel in your home folder)\n"
             "  --name NAME  name under which this node is announced (default: the host name)\n"
             "  --yes, -y    accept every offer without asking; without it each offer is\n"
             "               put to you on the terminal and rejected after 60 seconds\n"
             "               (offers from a paired device with auto-accept on are taken\n"
             "               without asking; pairings are always asked)\n"
             "  --only-encrypted\n"
             "               refuse offers over connections that are not encrypted (phone\n"
             "               apps speak only those); also on when the settings file says\n"
             "               only_accept_encrypted=1\n"
             "  --lang CODE  language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help       this help\n";
    case Command::Id:
      return "Usage: vantrel-cli id [--lang CODE]\n"
             "\n"
             "Prints this device's id, which peers see when files go over an encrypted\n"
             "connection. It is made at the first start and kept in the program's data folder.\n"
             "\n"
             "  --lang CODE  language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help       this help\n";
    case Command::Pair:
      return "Usage: vantrel-cli pair [--timeout SECONDS] [--lang CODE] PEER\n"
             "\n"
             "Pairs this device with a peer over an encrypted connection: both screens show a\n"
             "six-digit code, and each person says whether the two codes are the same. Once\n"
             "both said yes, transfers with the peer show as verified, and a changed key on\n"
             "its side is refused.\n"
             "\n"
             "  PEER               a peer's display name, or HOST:PORT (see 'send --help')\n"
             "  --timeout SECONDS  how long to look for a PEER given by name (default 3)\n"
             "  --lang CODE        language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help             this help\n"
             "\n"
             "Exit status 0 only when both sides confirmed the code.\n";
    case Command::Devices:
      return "Usage: vantrel-cli devices [--forget ID | --auto-accept ID | --ask-first ID] [--lang CODE]\n"
             "\n"
             "Lists the devices paired with this one, or changes one of them.\n"
             "\n"
             "  --forget ID       forget the device: its transfers show as not verified again\n"
             "  --auto-accept ID  accept the device's files without asking (only over a\n"
             "                    connection that proves its paired key)\n"
             "  --ask-first ID    ask again before the device's files are written\n"
             "  --lang CODE       language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
             "  --help            this help\n"
             "\n"
             "ID is the device's id as listed; dashes and letter case do not matter.\n";
    case Command::None:
      break;
  }
  return "Usage: vantrel-cli COMMAND [OPTIONS]\n"
         "\n"
         "Sends files between devices on the local network.\n"
         "\n"
         "Commands:\n"
         "  peers     list the peers on the network\n"
         "  send      send files and folders to a peer\n"
         "  receive   receive files from peers\n"
         "  id        print this device's id\n"
         "  pair      pair with a peer by comparing a code on both screens\n"
         "  devices   list or change the paired devices\n"
         "\n"
         "Options of every command:\n"
         "  --lang CODE  language of the texts (en, es, fr, zh, ko, ja, pt, de)\n"
         "  --help       help of the command, as in 'vantrel-cli send --help'\n"
         "  --version    the program's version\n";
}

// Returns one line without a newline, which run() adds. An error for Send with "missing PEER and
// PATH" becomes: vantrel-cli: missing PEER and PATH (see 'vantrel-cli send --help').
std::string usage_error_line(const UsageError& error) {
  std::string hint = "vantrel-cli --help";
  if (error.command() != Command::None) hint = std::string("vantrel-cli ") + command_name(error.command()) + " --help";
  // The message may repeat what was typed: shown escaped, as anything else out of our hands.
  return "vantrel-cli: " + text::escape_for_display(error.what()) + " (see '" + hint + "')";
}

}  // namespace vantrel::cli
