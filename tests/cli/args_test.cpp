/*
 * Feeds ready-split argument lists, without the program name, to parse_arguments and reads the
 * outcome back. An accepted line yields an Invocation whose fields are compared; a rejected one
 * throws a UsageError that carries the command it belongs to. usage_error_line turns that error
 * into the text shown to the user, which is checked for its prefix, its message and raw control
 * bytes. Help texts are searched for option names, so the wording around them can change.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseArguments, ReadsEachCommandWithItsOptions) {
  const Invocation peers = parse_arguments({"peers", "--timeout", "1.5", "--json", "--lang", "de"});
  EXPECT_EQ(peers.command, Command::Peers);
  EXPECT_DOUBLE_EQ(peers.timeout_seconds, 1.5);
  EXPECT_TRUE(peers.json);
  EXPECT_EQ(peers.lang, "de");

  // Fields that no option touched keep their defaults: 3 seconds, no JSON, and an empty optional
  // for lang, which stays distinct from a language given on the line.
  const Invocation defaults = parse_arguments({"peers"});
  EXPECT_DOUBLE_EQ(defaults.timeout_seconds, 3.0);
  EXPECT_FALSE(defaults.json);
  EXPECT_FALSE(defaults.lang.has_value());

  // An option may come before the command. The first positional becomes the peer and the rest
  // become paths. After -- nothing is read as an option, so -dash is kept as a path between a.txt
  // and dir, and -- itself is dropped.
  const Invocation send = parse_arguments({"--lang=fr", "send", "Office PC", "a.txt", "--", "-dash", "dir"});
  EXPECT_EQ(send.command, Command::Send);
  EXPECT_EQ(send.lang, "fr");
  EXPECT_EQ(send.peer, "Office PC");
  EXPECT_EQ(send.paths, (Args{"a.txt", "-dash", "dir"}));

  const Invocation receive = parse_arguments({"receive", "--dir=/tmp/in", "--name", "nas", "-y"});
  EXPECT_EQ(receive.command, Command::Receive);
  EXPECT_EQ(receive.dir, "/tmp/in");
  EXPECT_EQ(receive.name, "nas");
  EXPECT_TRUE(receive.yes);

  EXPECT_EQ(parse_arguments({"id"}).command, Command::Id);

  const Invocation pair = parse_arguments({"pair", "--timeout", "5", "Office PC"});
  EXPECT_EQ(pair.command, Command::Pair);
  EXPECT_EQ(pair.peer, "Office PC");
  EXPECT_DOUBLE_EQ(pair.timeout_seconds, 5.0);

  EXPECT_EQ(parse_arguments({"devices"}).command, Command::Devices);
  // Each of the three options fills a field of its own with the id as typed. The short MFRG passes
  // as well as MFRG-GZDF, so a partial id is not a usage error.
  EXPECT_EQ(parse_arguments({"devices", "--forget", "MFRG-GZDF"}).forget, "MFRG-GZDF");
  EXPECT_EQ(parse_arguments({"devices", "--auto-accept=MFRG"}).auto_accept_on, "MFRG");
  EXPECT_EQ(parse_arguments({"devices", "--ask-first", "MFRG"}).auto_accept_off, "MFRG");
  EXPECT_TRUE(parse_arguments({"send", "--only-encrypted", "nas", "a.txt"}).only_encrypted);
  EXPECT_TRUE(parse_arguments({"receive", "--only-encrypted"}).only_encrypted);
}

TEST(ParseArguments, HelpWinsOverMissingArguments) {
  // Without the help option, send would be refused for its missing PEER and PATH. Each list has at
  // least one entry, which front() below relies on.
  for (const Args& args : {Args{"--help"}, Args{"send", "--help"}, Args{"receive", "-h"}, Args{"peers", "--help"}}) {
    const Invocation inv = parse_arguments(args);
    EXPECT_TRUE(inv.help) << args.front();
  }
  EXPECT_EQ(parse_arguments({"send", "--help"}).command, Command::Send);
}

struct BadLine {
  Args args;
  Command command;            // the command whose help the hint names
  std::string message_part;   // part of the one-line message
};

TEST(ParseArguments, RejectsMistakesWithOneLineNamingTheProblem) {
  // A timeout is refused for its range as well as its form: 0 and 99999 are plain numbers, 3s has
  // trailing text. The -2 is read as the value of --timeout, not as an option. Arguments are
  // counted from 1 and bytes from 0: in the third argument /tmp/a\xff.txt six good bytes come
  // first, so the bad one is at position 6.
  const BadLine cases[] = {
      {{}, Command::None, "missing command"},
      {{"sned"}, Command::None, "unknown command 'sned'"},
      {{"--frobnicate"}, Command::None, "unknown option '--frobnicate'"},
      {{"peers", "--timeout"}, Command::Peers, "--timeout needs a value"},
      {{"peers", "--timeout", "0"}, Command::Peers, "invalid value '0'"},
      {{"peers", "--timeout", "-2"}, Command::Peers, "invalid value '-2'"},
      {{"peers", "--timeout", "3s"}, Command::Peers, "invalid value '3s'"},
      {{"peers", "--timeout", "nan"}, Command::Peers, "invalid value 'nan'"},
      {{"peers", "--timeout", "99999"}, Command::Peers, "invalid value '99999'"},
      {{"peers", "extra"}, Command::Peers, "unexpected argument 'extra'"},
      {{"peers", "--yes"}, Command::Peers, "unknown option '--yes' for peers"},
      {{"peers", "--json=1"}, Command::Peers, "--json takes no value"},
      {{"send"}, Command::Send, "missing PEER and PATH"},
      {{"send", "peer"}, Command::Send, "missing PATH"},
      {{"send", "--json", "peer", "a"}, Command::Send, "unknown option '--json' for send"},
      {{"receive", "--dir"}, Command::Receive, "--dir needs a value"},
      {{"receive", "--dir="}, Command::Receive, "--dir needs a folder"},
      {{"receive", "--name", ""}, Command::Receive, "--name needs a name"},
      {{"receive", "--lang", ""}, Command::Receive, "--lang needs a language code"},
      // Arguments that are not text name nothing: refused, never converted into another name.
      {{"send", "Desk", "/tmp/a\xff.txt"}, Command::Send,
       "argument 3 ('/tmp/a\\xff.txt') is not valid text, so it names no file, folder or peer: 'utf-8' codec "
       "can't decode byte 0xff in position 6: invalid start byte"},
      {{"send", "Twin\xed\xa0\x80", "a.txt"}, Command::Send, "encoded UTF-16 surrogate (not a character)"},
      {{"receive", "--dir", "/in\xc3"}, Command::Receive, "argument 3 ('/in\\xc3')"},
      {{"--lang", "de", "\xed\xb0\x80"}, Command::None, "argument 3"},
      // What was typed comes back escaped: a control sequence cannot reach the terminal.
      {{"sned\x1b[2J\n"}, Command::None, "unknown command 'sned\\x1b[2J\\x0a'"},
      {{"send", "--jobs", "\xc2\x9b" "1m"}, Command::Send, "invalid value '\\u009b1m'"},
      {{"id", "extra"}, Command::Id, "unexpected argument 'extra'"},
      {{"id", "--json"}, Command::Id, "unknown option '--json' for id"},
      {{"pair"}, Command::Pair, "missing PEER"},
      {{"pair", "a", "b"}, Command::Pair, "give one PEER"},
      {{"pair", "--only-encrypted", "a"}, Command::Pair, "unknown option '--only-encrypted' for pair"},
      {{"devices", "--forget", "A", "--auto-accept", "B"}, Command::Devices, "one of --forget, --auto-accept"},
      {{"devices", "--forget="}, Command::Devices, "option --forget needs a device id"},
      {{"devices", "extra"}, Command::Devices, "unexpected argument 'extra'"},
  };
  for (const BadLine& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    try {
      parse_arguments(c.args);
      // Reached only when the line was accepted. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted: " << joined;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.command(), c.command) << joined;
      const std::string line = usage_error_line(e);
      EXPECT_NE(line.find(c.message_part), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      // C2 9B is U+009B in UTF-8, a one-character control introducer that some terminals obey like
      // ESC [, so looking for 0x1b alone would miss it.
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
      // A backward search from position 0 can match only at the very start, so this is a
      // starts-with check.
      EXPECT_EQ(line.rfind("vantrel-cli: ", 0), 0u) << line;
    }
  }
}

TEST(ParseArguments, ErrorLinePointsAtTheCommandsHelp) {
  try {
    parse_arguments({"receive", "--bogus"});
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_NE(usage_error_line(e).find("'vantrel-cli receive --help'"), std::string::npos);
  }
}

TEST(HelpText, EveryCommandDocumentsItsOptions) {
  EXPECT_NE(help_text(Command::Peers).find("--json"), std::string::npos);
  EXPECT_NE(help_text(Command::Send).find("HOST:PORT"), std::string::npos);
  EXPECT_NE(help_text(Command::Receive).find("--yes"), std::string::npos);
  EXPECT_NE(help_text(Command::Devices).find("--forget ID"), std::string::npos);
  // None selects the help that belongs to no command; --lang has to appear there too, because it
  // may precede the command.
  for (Command c : {Command::None, Command::Peers, Command::Send, Command::Receive, Command::Pair, Command::Devices}) {
    EXPECT_NE(help_text(c).find("--lang"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::cli
