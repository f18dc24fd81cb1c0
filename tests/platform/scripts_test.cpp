// Texts handed to other programs: Windows command lines, PowerShell scripts, desktop entries.
#include <gtest/gtest.h>

#include "platform/desktop_entry.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/send_to.h"

namespace vantrel::platform {
namespace {

struct QuoteCase {
  std::vector<std::string> argv;
  const char* expected;
};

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

TEST(PowerShellText, SingleQuotesAreDoubledInsideLiterals) {
  EXPECT_EQ(powershell_single_quoted("C:\\Users\\Ann"), "'C:\\Users\\Ann'");
  EXPECT_EQ(powershell_single_quoted("C:\\Users\\O'Brien"), "'C:\\Users\\O''Brien'");
  EXPECT_EQ(powershell_single_quoted("''"), "''''''");
  EXPECT_EQ(powershell_single_quoted("C:\\Users\\J\xc3\xb6rg"), "'C:\\Users\\J\xc3\xb6rg'");

  const std::string script = shortcut_script("C:\\Users\\O'Brien\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Vantrel.lnk",
                                             "C:\\Users\\O'Brien\\AppData\\Local\\Microsoft\\WindowsApps\\Vantrel.exe");
  EXPECT_EQ(script,
            "$s = (New-Object -ComObject WScript.Shell).CreateShortcut("
            "'C:\\Users\\O''Brien\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Vantrel.lnk'); "
            "$s.TargetPath = 'C:\\Users\\O''Brien\\AppData\\Local\\Microsoft\\WindowsApps\\Vantrel.exe'; "
            "$s.IconLocation = 'C:\\Users\\O''Brien\\AppData\\Local\\Microsoft\\WindowsApps\\Vantrel.exe,0'; $s.Save()");
  EXPECT_EQ(script.find('\n'), std::string::npos) << "one line";
}

TEST(PowerShellText, ToastCarriesIdTitleMessageShortDurationAndOneDefaultSound) {
  const std::string script = toast_script("File Received", "Tom's <notes> & \"more\"");
  EXPECT_NE(script.find("CreateToastNotifier('Vantrel')"), std::string::npos);
  EXPECT_NE(script.find("<text>File Received</text><text>Tom&apos;s &lt;notes&gt; &amp; &quot;more&quot;</text>"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("duration=''short''"), std::string::npos);
  EXPECT_NE(script.find("ms-winsoundevent:Notification.Default'' loop=''false''"), std::string::npos);
  EXPECT_EQ(script.find('"'), std::string::npos) << "PowerShell's -Command would eat double quotes";
}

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
  EXPECT_NE(entry.find("\nExec=\"/opt/a\\\\\\\\b/vantrel\" %F\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nName=Vantrel\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=application/octet-stream;\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::platform
