/*
 * Runs real sh and sleep processes through the process functions, and compares what comes back: an
 * exit status, no value, or an exception.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/errors.h"

namespace vantrel::platform {
namespace {

TEST(Process, ChildrenGetNoneOfOurDescriptors) {
  // Opened the way the C++ streams open files: without close-on-exec.
  const int fd = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which a child has anyway, so only a higher number
  // proves anything.
  ASSERT_GE(fd, 3);
  // $$ is the shell's own process id, so it exits 0 only when this number is not open in the
  // child.
  const std::vector<std::string> check = {"sh", "-c", "[ ! -e /proc/$$/fd/" + std::to_string(fd) + " ]"};
  EXPECT_EQ(run_process(check, std::chrono::seconds(10)), 0);
  EXPECT_EQ(start_and_wait_briefly(check, std::chrono::seconds(10)), std::optional<int>(0));
  close(fd);
}

TEST(Process, StatusTimeLimitAndStartFailures) {
  EXPECT_EQ(run_process({"sh", "-c", "exit 7"}, std::chrono::seconds(10)), 7);
  EXPECT_EQ(start_and_wait_briefly({"sh", "-c", "exit 4"}, std::chrono::seconds(10)), std::optional<int>(4));
  EXPECT_EQ(start_and_wait_briefly({"sleep", "5"}, std::chrono::milliseconds(50)), std::nullopt) << "still running";
  // The same command and limit as above, but here running out of time is an error.
  EXPECT_THROW(run_process({"sleep", "5"}, std::chrono::milliseconds(50)), TimeoutError);
  EXPECT_THROW(run_process({"no-such-program-here"}, std::chrono::seconds(1)), OtherError);
  EXPECT_THROW(start_and_wait_briefly({"no-such-program-here"}, std::chrono::seconds(1)), OtherError);
  EXPECT_THROW(start_detached({}), OtherError);
}

}  // namespace
}  // namespace vantrel::platform
