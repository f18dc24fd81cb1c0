// The Linux session lock: its folder, its fallback, and the raise channel of a later launch.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/single_instance.h"
#include "tests/platform/probe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The probe's exit status for "check" while another process holds the lock.
constexpr int ANOTHER_INSTANCE = 3;

class LinuxInstance : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one reads dir's
  // path.
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST_F(LinuxInstance, LaterLaunchRaisesTheRunningInstanceThroughItsChannel) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  // Holding the lock is not enough: a raise succeeds only once a callback is registered.
  EXPECT_FALSE(_bring_existing_to_front()) << "no window yet: nothing to bring forward";
  std::atomic<int> raised{0};
  guard->on_raise_request([&] { ++raised; });
  EXPECT_TRUE(_bring_existing_to_front());
  EXPECT_EQ(test::run_probe({"launch"}), 0);
  // One raise came from this process and one from the probe, 1 + 1 = 2. The count is read without
  // waiting, so a callback must have run before its sender returns.
  EXPECT_EQ(raised, 2);
  guard->release();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantrel.sock"));
  EXPECT_FALSE(_bring_existing_to_front()) << "nobody runs";
}

TEST_F(LinuxInstance, StaleChannelOfAnInstanceThatDiedIsReplaced) {
  // A plain file occupies the socket's name, so registering the callback has to replace it.
  dir.write("vantrel.sock", "left behind");
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  std::atomic<int> raised{0};
  guard->on_raise_request([&] { ++raised; });
  EXPECT_TRUE(_bring_existing_to_front());
  EXPECT_EQ(raised, 1);
}

TEST_F(LinuxInstance, WithoutXdgRuntimeDirAPrivateFolderUnderTmpIsUsed) {
  // Hides the fixture's value, so the lock lands outside dir, in a folder named after the user id.
  const ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->holds_lock());
  EXPECT_TRUE(std::filesystem::exists("/tmp/vantrel-" + std::to_string(getuid()) + "/vantrel.lock"));
  EXPECT_EQ(test::run_probe({"check"}), ANOTHER_INSTANCE);
}

TEST_F(LinuxInstance, UnusableRuntimeFolderRunsUnguarded) {
  // "blocker" is a regular file, so no folder can exist or be created beneath it.
  const ScopedEnv blocked("XDG_RUNTIME_DIR", (dir.write("blocker", "file") / "sub").string());
  auto first = _acquire_single_instance();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->holds_lock());
  EXPECT_TRUE(_acquire_single_instance().has_value()) << "a further launch is not recognised";
}

}  // namespace
}  // namespace vantrel::platform
