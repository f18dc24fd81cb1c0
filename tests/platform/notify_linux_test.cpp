// Notifications through a real notification daemon (dunst under Xvfb) on a private session bus.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/notify.h"
#include "tests/platform/linux_desktop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

TEST(Notify, WithoutASessionBusLogsOneDebugLine) {
  TempDir dir;
  const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  LogCapture logs;
  _notify("File Received", "a.txt");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] DEBUG: Notification failed: ", 0), 0u) << logs.messages()[0];
}

TEST(Notify, ReachesTheDaemonWithAppNameTitleAndMessage) {
  for (const char* program : {"dbus-daemon", "Xvfb", "dunst"})
    if (!test::have_program(program)) GTEST_SKIP() << program << " is not installed";
  TempDir dir;
  const test::PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());

  // A display number of our own; Xvfb creates its socket when it is ready.
  const int display = 60 + static_cast<int>(getpid() % 200);
  const test::ChildProcess xvfb({"Xvfb", ":" + std::to_string(display), "-nolisten", "tcp", "-screen", "0", "320x240x24"});
  ASSERT_TRUE(test::wait_for_file("/tmp/.X11-unix/X" + std::to_string(display), std::chrono::seconds(15)));
  const ScopedEnv display_env("DISPLAY", ":" + std::to_string(display));

  // dunst runs the script of a matching rule with appname, summary, body, icon and urgency.
  const auto record = dir.path() / "record.sh";
  const auto seen = dir.path() / "seen";
  std::ofstream(record) << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> \"" << seen.string() << "\"\n";
  std::filesystem::permissions(record, std::filesystem::perms::owner_all);
  std::ofstream(dir.path() / "dunstrc") << "[global]\n    monitor = 0\n[vantrel]\n    appname = Vantrel\n    script = "
                                        << record.string() << "\n";
  const test::ChildProcess dunst({"dunst", "-config", (dir.path() / "dunstrc").string()});
  test::BusClient client(bus.address());
  ASSERT_TRUE(client.wait_owner("org.freedesktop.Notifications", std::chrono::seconds(15)));

  LogCapture logs;
  _notify("File Received", "r\xc3\xa9sum\xc3\xa9 o'brien.pdf");
  EXPECT_TRUE(logs.messages().empty()) << logs.messages()[0];
  ASSERT_TRUE(test::wait_for_file(seen, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the script's write completes
  EXPECT_EQ(TempDir::read(seen), "Vantrel|File Received|r\xc3\xa9sum\xc3\xa9 o'brien.pdf\n");

  // Text that is not UTF-8 is refused before libdbus sees it (it would abort the process).
  _notify("bad \xff", "x");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "[vantrel.ui] DEBUG: Notification failed: text is not UTF-8");
}

}  // namespace
}  // namespace vantrel::platform

namespace vantrel::platform {
namespace {

TEST(Notify, BodyMarkupCharactersAreWrittenAsEntities) {
  const struct {
    const char* message;
    const char* body;
  } cases[] = {
      {"photo.jpg (1.5 KB)", "photo.jpg (1.5 KB)"},
      {"<b>big</b> & bold.txt", "&lt;b&gt;big&lt;/b&gt; &amp; bold.txt"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_body(c.message), c.body);
}

}  // namespace
}  // namespace vantrel::platform
