// Texts handed to other programs: Windows command lines and desktop entries.
#include <gtest/gtest.h>

#include "platform/desktop_entry.h"
#include "platform/process.h"

namespace vantrel::platform {
namespace {

struct QuoteCase {
  std::vector<std::string> argv;
  const char* expected;
};

// Backslashes count as escapes only when a double quote follows. The trailing one in the directory
// case is doubled because the closing quote comes next, and two backslashes before an inner quote
// become 2 * 2 + 1 = 5. The plain path has neither space nor quote, so it stays as it is.
TEST(WindowsCommandLine, QuotesSoThatTheRuntimeReadsTheArgumentsBack) {
  const std::vector<QuoteCase> cases = {
      {{"powershell", "-NoProfile"}, "powershell -NoProfile"},
      {{"a", ""}, "a \"\""},
      {{"explorer", "C:\\Users\\O'Brien\\My Files"}, "explorer \"C:\\Users\\O'Brien\\My Files\""},
      {{"x", "C:\\dir with space\\"}, "x \"C:\\dir with space\\\\\""},
      {{"x", "say \"hi\""}, "x \"say \\\"hi\\\"\""},
      {{"x", "a\\\\\"b"}, "x \"a\\\\\\\\\\\"b\""},
      {{"x", "C:\\plain\\path"}, "x C:\\plain\\path"},
      {{"x", "r\xc3\xa9sum\xc3\xa9 1"}, "x \"r\xc3\xa9sum\xc3\xa9 1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.expected) << c.expected;
}

// Each argument comes back in double quotes, needed or not. Inside them a dollar sign, backquote,
// double quote or backslash gets a backslash in front, and a percent sign is doubled because Exec
// uses it for field codes such as %F.
TEST(DesktopEntry, ExecQuotingAndStringEscapes) {
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"/usr/bin/vantrel", "\"/usr/bin/vantrel\""},
      {"/home/o'brien/bin/vantrel", "\"/home/o'brien/bin/vantrel\""},
      {"/opt/a b/$x`y\"z\\w", "\"/opt/a b/\\$x\\`y\\\"z\\\\w\""},
      {"/opt/100%/vantrel", "\"/opt/100%%/vantrel\""},
      {"/opt/r\xc3\xa9sum\xc3\xa9/vantrel", "\"/opt/r\xc3\xa9sum\xc3\xa9/vantrel\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_quoted(c.argument), c.expected) << c.argument;

  // The Exec value is a string value too, so its backslashes are doubled once more.
  const std::string entry = desktop_entry_text(exec_quoted("/opt/a\\b/vantrel"), " %F", false);
  // One backslash in the path becomes two in exec_quoted() and four in the entry. The newlines at
  // both ends make the whole line match.
  EXPECT_NE(entry.find("\nExec=\"/opt/a\\\\\\\\b/vantrel\" %F\n"), std::string::npos) << entry;
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nName=Vantrel\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=application/octet-stream;\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::platform
