// The Linux backend's desktop hooks, with HOME and the XDG folders pointed at temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/dropbox.h"
#include "platform/linux/autostart_entry_linux.h"
#include "platform/open_path.h"
#include "platform/packaged.h"
#include "platform/pending_queue.h"
#include "platform/send_to.h"
#include "tests/platform/linux_desktop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Clears the bus and package variables as well, so that a test starts as an unpackaged program
// without a session bus address. Members are built from the top down: dir comes first because the
// others use its path, and it is destroyed last, after the variables. A test changes a single
// variable with a local ScopedEnv, which lasts until the end of its block.
class LinuxHooks : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv no_flatpak{"FLATPAK_ID", std::nullopt};
  ScopedEnv no_snap{"SNAP", std::nullopt};
  ScopedEnv no_snap_name{"SNAP_NAME", std::nullopt};

  // A folder that cannot be created or written, also for root: a file stands in its place.
  std::filesystem::path blocked() { return dir.write("blocker", "file") / "sub"; }
};

TEST_F(LinuxHooks, DropboxLivesUnderXdgDataHomeOrTheHomeFolder) {
  EXPECT_EQ(_dropbox_path(), dir.path() / "data" / "Vantrel" / "pending_send.txt");
  {
    const ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(_dropbox_path(), dir.path() / ".local" / "share" / "Vantrel" / "pending_send.txt");
  }
  // A relative value is treated as if the variable were unset, so the path is again the one under
  // HOME.
  const ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // invalid by the XDG rules
  EXPECT_EQ(_dropbox_path(), dir.path() / ".local" / "share" / "Vantrel" / "pending_send.txt");
}

TEST_F(LinuxHooks, PathsCompareExactlyApartFromRepeatedSeparatorsAndDots) {
  // Repeated separators and single dots are ignored, but case and backslashes count, as both are
  // ordinary parts of a Linux name. A double dot is not resolved: /home/x may be a link, and then
  // /home/x/.. need not be /home.
  EXPECT_TRUE(paths_equal("/home/a//b/./c.txt", "/home/a/b/c.txt"));
  EXPECT_FALSE(paths_equal("/home/a/C.txt", "/home/a/c.txt"));
  EXPECT_FALSE(paths_equal("/home/a\\c.txt", "/home/a/c.txt"));
  EXPECT_FALSE(paths_equal("/home/x/../a/c.txt", "/home/a/c.txt"));
}

TEST_F(LinuxHooks, AutostartEntryIsWrittenWithTheExecutableAndRemoved) {
  const auto entry = dir.path() / "config" / "autostart" / "vantrel.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  LogCapture logs;
  EXPECT_FALSE(_is_autostart_enabled());
  _toggle_autostart(false);  // nothing to remove: not an error
  _toggle_autostart(true);
  EXPECT_TRUE(_is_autostart_enabled());
  const std::string text = TempDir::read(entry);
  // The line breaks on both sides make the match cover the whole Exec line, so extra arguments
  // would fail the test.
  EXPECT_NE(text.find("\nExec=\"" + current_executable().string() + "\"\n"), std::string::npos) << text;
  _toggle_autostart(true);  // on again overwrites
  _toggle_autostart(false);
  EXPECT_FALSE(_is_autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(LinuxHooks, AutostartFollowsTheHomeFolderWhenXdgConfigHomeIsUnset) {
  const ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  _toggle_autostart(true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".config" / "autostart" / "vantrel.desktop"));
}

TEST_F(LinuxHooks, AutostartIntoAnUnwritableFolderLogsOneError) {
  // The autostart folder would have to be created below a regular file, which fails for any user.
  const ScopedEnv blocked_config("XDG_CONFIG_HOME", blocked().string());
  LogCapture logs;
  _toggle_autostart(true);
  EXPECT_FALSE(_is_autostart_enabled());
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] ERROR: Failed to toggle auto-start: ", 0), 0u) << logs.messages()[0];
}

TEST_F(LinuxHooks, PackagedInsideFlatpakOrSnap) {
  // An empty value counts as not packaged, just like a missing variable. Each case sets one
  // variable for one turn of the loop; the fixture keeps the others unset.
  const struct {
    const char* variable;
    std::optional<std::string> value;
    bool packaged;
  } cases[] = {
      {"FLATPAK_ID", std::nullopt, false},
      {"FLATPAK_ID", "org.example.Vantrel", true},
      {"SNAP", "/snap/vantrel/12", true},
      {"SNAP", "", false},
  };
  // Inside a real sandbox the unpackaged cases could not be expected to hold, so the test stops
  // here.
  ASSERT_FALSE(std::filesystem::exists("/.flatpak-info")) << "this machine is itself a Flatpak sandbox";
  for (const auto& c : cases) {
    const ScopedEnv set(c.variable, c.value);
    EXPECT_EQ(is_msix(), c.packaged) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST_F(LinuxHooks, SendToEntryOnlyForPackagedBuildsAndOnlyOnce) {
  const auto entry = dir.path() / "data" / "applications" / "vantrel.desktop";
  {
    LogCapture logs;
    // Unpackaged, the step must leave no entry and no message.
    _ensure_send_to_shortcut();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(logs.messages().empty());
  }
  const ScopedEnv flatpak("FLATPAK_ID", "org.example.Vantrel");
  {
    LogCapture logs;
    _ensure_send_to_shortcut();
    // Inside Flatpak the entry starts the program through flatpak run with the app id from the
    // variable. %F is the desktop entry code that the desktop replaces with the chosen files.
    EXPECT_NE(TempDir::read(entry).find("\nExec=flatpak run \"org.example.Vantrel\" %F\n"), std::string::npos);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[vantrel.ui] INFO: Created 'Send to' shortcut for MSIX at " + entry.string()});
  }
  LogCapture logs;
  _ensure_send_to_shortcut();
  EXPECT_TRUE(logs.messages().empty()) << "present already: nothing run or logged";
}

TEST_F(LinuxHooks, SendToEntryWithoutAPackageLauncherRunsTheExecutable) {
  const ScopedEnv snap("SNAP", "/snap/vantrel/12");
  // No launcher exists for this snap name, so the entry has to fall back to the path of the
  // executable.
  const ScopedEnv snap_name("SNAP_NAME", "no-such-snap-here");
  _ensure_send_to_shortcut();
  const std::string text = TempDir::read(dir.path() / "data" / "applications" / "vantrel.desktop");
  EXPECT_NE(text.find("\nExec=\"" + current_executable().string() + "\" %F\n"), std::string::npos) << text;
}

TEST_F(LinuxHooks, SendToEntryFailuresAndMissingFolders) {
  const ScopedEnv flatpak("FLATPAK_ID", "org.example.Vantrel");
  {
    const ScopedEnv blocked_data("XDG_DATA_HOME", blocked().string());
    LogCapture logs;
    _ensure_send_to_shortcut();
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] DEBUG: Could not create Send to shortcut: ", 0), 0u);
  }
  const ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv no_home("HOME", std::nullopt);
  LogCapture logs;
  _ensure_send_to_shortcut();  // the account's own home folder is still found through passwd
  // What happens here depends on the real account's home folder, so the test only limits the
  // messages to one.
  EXPECT_LE(logs.messages().size(), 1u);
}

// Fake xdg-open: records its arguments and ends with FAKE_STATUS.
class OpenPath : public LinuxHooks {
 protected:
  // Builds the fake before each test. It appends one line per argument, so a path with spaces that
  // arrives whole gives one line, and repeated calls add up in the same file. The unnamed stream
  // closes at the end of its statement, so the script is complete before it is made executable.
  void SetUp() override {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir.path() / "opened").string()
                                    << "\"\nexit \"${FAKE_STATUS:-0}\"\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The fake's folder comes first and so wins over a real xdg-open in /usr/bin. The member is
    // optional because this value is set only once the script exists.
    path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::string opened() { return TempDir::read(dir.path() / "opened"); }
  std::optional<ScopedEnv> path_;
};

TEST_F(OpenPath, DefaultHandlerGetsThePathAsOneArgument) {
  const auto file = dir.write("o'brien r\xc3\xa9sum\xc3\xa9.txt", "x");
  LogCapture logs;
  _open_path(file);
  // A path split at its space or damaged by its apostrophe would give other lines than this one.
  EXPECT_EQ(opened(), file.string() + "\n");
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(OpenPath, FailingHandlerFallsBackToTheFileManager) {
  const test::PrivateBus bus(dir.path());
  if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not available";
  test::FakeFileManager manager(bus.address(), std::chrono::seconds(10));
  ASSERT_TRUE(manager.owned());
  // Makes the fake handler end with status 2, which counts as a failure and triggers the fallback.
  const ScopedEnv failing("FAKE_STATUS", "2");
  const auto gone = dir.path() / "gone o'brien \xc3\xa9.txt";
  LogCapture logs;
  _open_path(gone);
  // The file manager gets a URI, so the space becomes %20, the apostrophe %27 and the two bytes of
  // the accented letter %C3%A9. The folder part is compared unencoded, which needs a temporary
  // path without such characters.
  EXPECT_EQ(manager.wait_uri(), "file://" + dir.path().string() + "/gone%20o%27brien%20%C3%A9.txt");
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(OpenPath, BothFailingLogsOneError) {
  // Without a path the fake stays in reach and ends with status 4. The other case searches a
  // folder that was never created, so no handler can start.
  const struct {
    const char* name;
    std::optional<std::string> path;
  } cases[] = {{"handler fails", std::nullopt}, {"no xdg-open at all", (dir.path() / "empty").string()}};
  for (const auto& c : cases) {
    const ScopedEnv failing("FAKE_STATUS", "4");
    // Declared outside the condition so that the changed PATH lasts until the end of this turn.
    std::optional<ScopedEnv> search;
    if (c.path) search.emplace("PATH", *c.path);
    LogCapture logs;
    _open_path("/nowhere/x.txt");
    ASSERT_EQ(logs.messages().size(), 1u) << c.name;
    EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] ERROR: Failed to open path /nowhere/x.txt: ", 0), 0u)
        << logs.messages()[0];
  }
}

TEST_F(OpenPath, ReceivedFolderIsCreatedThenOpened) {
  const auto receiver_dir = dir.path() / "recv" / "Vantrel";
  const auto default_dir = dir.path() / "Downloads" / "Vantrel";
  // A known receiver folder wins, and the default one must then not even be created.
  _open_received_folder(receiver_dir, default_dir);
  EXPECT_TRUE(std::filesystem::is_directory(receiver_dir));
  EXPECT_FALSE(std::filesystem::exists(default_dir));
  _open_received_folder(std::nullopt, default_dir);  // before the services have started
  EXPECT_TRUE(std::filesystem::is_directory(default_dir));
  // The fake appends, so both calls show up here in the order they were made.
  EXPECT_EQ(opened(), receiver_dir.string() + "\n" + default_dir.string() + "\n");

  LogCapture logs;
  // The folder cannot be created, so this fails before opening and logs a different message from a
  // failed handler.
  _open_received_folder(std::nullopt, blocked());
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] ERROR: Failed to open received folder: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::platform
