// Termination signals become a quit request, once; the default handling comes back after it.
#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

bool default_handling(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(StopRequests, EachSignalBecomesOneRequestAndTheDefaultComesBack) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    std::promise<void> asked;
    auto asked_future = asked.get_future();
    {
      StopRequests requests([&asked] { asked.set_value(); });
      EXPECT_FALSE(default_handling(signal_number));
      ASSERT_EQ(raise(signal_number), 0);
      ASSERT_EQ(asked_future.wait_for(5s), std::future_status::ready);
      // After the first request a second one would end the program at once.
      EXPECT_TRUE(default_handling(signal_number));
    }
    EXPECT_TRUE(default_handling(signal_number));
  }
}

TEST(StopRequests, DestroyedWithoutARequestRestoresTheDefault) {
  { StopRequests requests([] { FAIL() << "no request was made"; }); }
  EXPECT_TRUE(default_handling(SIGTERM));
  EXPECT_TRUE(default_handling(SIGINT));
}

}  // namespace
}  // namespace vantrel::platform
