// The single-instance lock and the hand-off between real processes: this program plays the
// running instance, the probe plays later launches. All of it sits in one program because the
// Windows mutex name is shared by the whole session.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/app_info.h"
#include "platform/dropbox.h"
#include "platform/launcher.h"
#include "platform/single_instance.h"
#include "tests/platform/probe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::run_probe;
using test::ScopedEnv;
using test::TempDir;

// Exit statuses of the probe.
constexpr int LATER_LAUNCH = 0;
constexpr int ANOTHER_INSTANCE = 3;
constexpr int RAN_AS_FIRST = 10;

class InstanceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The dropbox and the session lock live in this test's own folders on either system; the
  // data folder's name has an apostrophe and non-ASCII letters, as a user name may.
  std::filesystem::path local = dir.path() / from_utf8("l\xc3\xb3" "cal o'brien \xe6\x96\x87");
  ScopedEnv local_app_data{"LOCALAPPDATA", utf8(local)};
  ScopedEnv data_home{"XDG_DATA_HOME", utf8(local)};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", utf8(dir.path())};
  std::filesystem::path dropbox = local / "Vantrel" / "pending_send.txt";

  void SetUp() override {
    // A probe of the previous test may still be leaving: under Wine the system frees a dead
    // process's mutex a little after its exit is reported. Start once the name is free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_acquire_single_instance() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::filesystem::path file(const std::string& name) {
    return std::filesystem::canonical(dir.write("files/" + name, name));
  }
};

TEST_F(InstanceTest, SecondProcessSeesTheLockUntilItIsReleased) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->holds_lock());
  EXPECT_EQ(run_probe({"check"}), ANOTHER_INSTANCE);
  guard->release();
  EXPECT_EQ(run_probe({"check"}), 0);
}

TEST_F(InstanceTest, LockHeldByAnotherProcessIsSeenHereAndFreedWhenItEnds) {
  const auto marker = dir.path() / "held";
  std::atomic<int> status{-1};
  // The probe gives up well inside its own time limit, so the thread always ends.
  std::jthread holder([&] {
    try {
      status = run_probe({"hold", utf8(marker), "30"});
    } catch (const std::exception&) {
      status = -2;
    }
  });
  // Wait for the lock to be held, or for the probe to give up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(marker) && status == -1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker)) << "probe status " << status;
  EXPECT_FALSE(_acquire_single_instance().has_value());
  std::filesystem::remove(marker);
  holder.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(_acquire_single_instance().has_value());
}

TEST_F(InstanceTest, FirstLaunchRunsTheAppAndLeavesTheDropboxAlone) {
  EXPECT_EQ(run_probe({"launch", utf8(file("a.txt"))}), RAN_AS_FIRST);
  EXPECT_FALSE(std::filesystem::exists(dropbox));
}

TEST_F(InstanceTest, LaterLaunchHandsOffItsFilesButNotFoldersOrMissingPaths) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  const auto a = file("a.txt");
  const auto b = file("r\xc3\xa9sum\xc3\xa9 o'brien.txt");
  EXPECT_EQ(run_probe({"launch", utf8(a), utf8(dir.path() / "files"), utf8(b), utf8(dir.path() / "gone.txt")}),
            LATER_LAUNCH);
  EXPECT_EQ(TempDir::read(dropbox), utf8(a) + "\r\n" + utf8(b) + "\r\n");

  // A second launch before any poll appends after the first.
  const auto c = file("c.txt");
  EXPECT_EQ(run_probe({"launch", utf8(c)}), LATER_LAUNCH);
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, (std::vector<std::filesystem::path>{a, b, c}));
}

TEST_F(InstanceTest, LaterLaunchWithoutFilesDoesNotTouchTheDropbox) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(run_probe({"launch"}), LATER_LAUNCH);
  EXPECT_FALSE(std::filesystem::exists(dropbox));
  EXPECT_FALSE(std::filesystem::exists(dropbox.parent_path()));
}

TEST_F(InstanceTest, LockIsFreedAfterTheAppEndsAndWhenItThrows) {
  LauncherSteps steps;
  std::vector<std::filesystem::path> pending;
  steps.run_app = [&](std::vector<std::filesystem::path> files, InstanceGuard& guard) {
    EXPECT_TRUE(guard.holds_lock());
    EXPECT_EQ(run_probe({"check"}), ANOTHER_INSTANCE) << "held while the app runs";
    pending = std::move(files);
  };
  const auto a = file("a.txt");
  EXPECT_EQ(run_launcher({"prog", a, a}, steps), 0);
  EXPECT_EQ(pending, (std::vector<std::filesystem::path>{a, a})) << "the first instance keeps duplicates";
  EXPECT_EQ(run_probe({"check"}), 0);

  steps.run_app = [](std::vector<std::filesystem::path>, InstanceGuard&) { throw std::runtime_error("window failed"); };
  EXPECT_THROW(run_launcher({"prog"}, steps), std::runtime_error);
  EXPECT_EQ(run_probe({"check"}), 0);
}

TEST_F(InstanceTest, ManyLaunchersRacingThePollLoseAndRepeatNoPath) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  // Launchers per thread and threads; each launcher hands off two files of its own.
  constexpr int THREADS = 4;
  constexpr int LAUNCHES_PER_THREAD = 8;
  std::vector<std::vector<std::filesystem::path>> handed(THREADS * LAUNCHES_PER_THREAD);
  for (std::size_t i = 0; i < handed.size(); ++i)
    handed[i] = {file(std::to_string(i) + "-first.txt"), file(std::to_string(i) + "-second.txt")};

  std::atomic<int> running{THREADS};
  std::mutex statuses_mutex;
  std::vector<int> statuses;
  std::vector<std::jthread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < LAUNCHES_PER_THREAD; ++k) {
        const auto& files = handed[static_cast<std::size_t>(t * LAUNCHES_PER_THREAD + k)];
        int status = -1;  // the probe could not be run: counted as a wrong status, not a crash
        try {
          status = run_probe({"launch", utf8(files[0]), utf8(files[1])});
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
        std::lock_guard lock(statuses_mutex);
        statuses.push_back(status);
      }
      --running;
    });
  }
  // Poll far more often than the program does (every millisecond, bounded by the launchers'
  // end) so that reads land between every step of the writers.
  std::vector<std::filesystem::path> received;
  int polls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    if (auto paths = claim_dropbox(dropbox)) received.insert(received.end(), paths->begin(), paths->end());
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();
  if (auto paths = claim_dropbox(dropbox)) received.insert(received.end(), paths->begin(), paths->end());

  EXPECT_EQ(statuses, std::vector<int>(handed.size(), LATER_LAUNCH));
  std::map<std::filesystem::path, int> position;
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_TRUE(position.emplace(received[i], static_cast<int>(i)).second) << "twice: " << utf8(received[i]);
  }
  EXPECT_EQ(received.size(), 2 * handed.size());
  for (const auto& files : handed) {
    ASSERT_TRUE(position.count(files[0]) && position.count(files[1])) << "lost: " << utf8(files[0]);
    EXPECT_EQ(position[files[1]], position[files[0]] + 1) << "one hand-off keeps its order";
  }
  RecordProperty("polls", polls);
}

}  // namespace
}  // namespace vantrel::platform
