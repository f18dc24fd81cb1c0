// This install's channel as the app loads it: the identity kept between starts, the plain-only
// fallback, the load off the caller's thread, and the texts that name the channel.
#include "app/logic/channel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/secure/identity.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

// The first load makes the identity; the next one (the next start) finds the same, with the ids
// of that identity and a TLS side to serve and send with.
TEST(ChannelSideLoad, MadeOnceThenFoundAgain) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "data" / "Vantrel";
  const ChannelSide first = load_channel_side(folder);
  ASSERT_NE(first.tls, nullptr);
  const auto kept = secure::Identity::load_or_create(folder);
  EXPECT_EQ(first.device_id, kept.device_id().grouped());
  EXPECT_EQ(first.hint, kept.device_id().hint());
  const ChannelSide again = load_channel_side(folder);
  ASSERT_NE(again.tls, nullptr);
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_EQ(again.hint, first.hint);
}

// A data folder that cannot be made (a file stands in its place): an ERROR, and an empty side,
// with which the app runs plain only instead of not at all.
TEST(ChannelSideLoad, AnUnwritableFolderMeansPlainOnly) {
  test::TempDir dir;
  const std::filesystem::path in_the_way = dir.write("Vantrel", "not a folder");
  test::LogCapture logs;
  const ChannelSide side = load_channel_side(in_the_way / "sub");
  EXPECT_EQ(side.tls, nullptr);
  EXPECT_EQ(side.device_id, "");
  EXPECT_EQ(side.hint, "");
  EXPECT_TRUE(logs.contains("ERROR")) << "the failure is not logged as an error";
  EXPECT_TRUE(logs.contains("plain only"));
}

// The load runs on a thread of its own: ready() answers at once while it runs, side() waits for
// its end.
TEST(LocalChannelTest, LoadsOffTheCallersThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::thread::id loaded_on;
  LocalChannel channel([&] {
    std::unique_lock lock(mutex);
    loaded_on = std::this_thread::get_id();
    changed.wait(lock, [&] { return release; });
    return ChannelSide{nullptr, "MFRG-GZDF", "MFRGGZDF"};
  });
  EXPECT_EQ(channel.ready(), nullptr);
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(channel.side().device_id, "MFRG-GZDF");
  ASSERT_NE(channel.ready(), nullptr);
  EXPECT_EQ(channel.ready()->hint, "MFRGGZDF");
  EXPECT_NE(loaded_on, std::this_thread::get_id());
}

// The three states of a record, each with its own text; the plain one carries its glyph, so that
// it stands apart without its colour; a name from the network is escaped.
TEST(ChannelTexts, ThreeStatesFromTheRecord) {
  const auto record = [](bool encrypted, const char* verified_name) {
    transfer::FileRecord file;
    file.encrypted = encrypted;
    file.verified_name = verified_name;
    return file;
  };
  const struct {
    const char* what;
    transfer::FileRecord file;
    secure::ChannelState state;
    std::string text;
  } cases[] = {
      {"verified", record(true, "Anna\x1b[2J"), secure::ChannelState::verified,
       "Encrypted \u00B7 verified: Anna\\x1b[2J"},
      {"not verified", record(true, ""), secure::ChannelState::unverified, "Encrypted \u00B7 not verified"},
      {"plain", record(false, ""), secure::ChannelState::plain,
       "\u26A0 Not encrypted \u2014 others on this network can read or change this file"},
      {"plain, a stray name", record(false, "Anna"), secure::ChannelState::plain,
       "\u26A0 Not encrypted \u2014 others on this network can read or change this file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(channel_mark(c.file), (ChannelMark{c.state, c.text}));
    EXPECT_EQ(with_channel("a.txt (1.0 B)", channel_mark(c.file)), "a.txt (1.0 B)  \u2022  " + c.text);
  }
}

TEST(ChannelTexts, AboutText) {
  const std::string about = about_text("MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U");
  EXPECT_TRUE(about.starts_with("Vantrel v"));
  EXPECT_TRUE(about.ends_with("\n\nDevice ID: MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U")) << about;
  EXPECT_EQ(about_text("").find("Device ID"), std::string::npos) << "no line without an identity";
}

}  // namespace
}  // namespace vantrel::app
