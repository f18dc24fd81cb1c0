// Notifications leave the caller at once and a burst does not pile up.
#include "app/logic/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// Message 0 is held in flight while 1 to 100 arrive behind it. At most NOTIFICATIONS_WAITING of
// those are kept, so 1 + NOTIFICATIONS_WAITING are sent in all, and 100 must be the last of them.
TEST(Notifier, ABurstSendsTheFirstAndTheNewestWithoutBlockingTheCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> sent;
  std::promise<void> first_started;
  std::atomic<bool> first{true};
  {
    // Lives in its own block, inside the lifetime of everything the callback captures by
    // reference, and is gone before sent is read without the lock.
    Notifier notifier([&](const std::string& title, const std::string& message) {
      // True for one call only, so just the first one blocks.
      if (first.exchange(false)) {
        first_started.set_value();
        released.wait();  // a slow notification server
      }
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(title + ": " + message);
    });
    notifier.notify("File Received", "0");
    // Message 0 must be in flight before the burst, or it would be one of those waiting and could
    // be dropped.
    first_started.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i) notifier.notify("File Received", std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the caller never waited for the server
    release.set_value();
    // Waits up to about 5 s for the rest to go out; this has to happen before the block ends,
    // because destruction drops what waits.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (sent.size() == 1 + NOTIFICATIONS_WAITING) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(sent.size(), 1 + NOTIFICATIONS_WAITING);
  EXPECT_EQ(sent.front(), "File Received: 0");
  EXPECT_EQ(sent.back(), "File Received: 100");
}

TEST(Notifier, AStreamIsPacedAndEndsWithTheNewest) {
  constexpr auto gap = 50ms;
  std::mutex mutex;
  std::vector<std::string> sent;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration streamed{};
  {
    Notifier notifier(
        [&](const std::string&, const std::string& message) {
          std::lock_guard<std::mutex> lock(mutex);
          sent.push_back(message);
        },
        gap);
    for (int i = 0; i < 300; ++i) {
      notifier.notify("File Received", std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
    // Measured, since sleep_for may take longer than asked. At 1 ms each the stream lasts at least
    // 300 ms, six gaps of 50 ms, and the limit below grows with the real time.
    streamed = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!sent.empty() && sent.back() == "299") break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "0");
  EXPECT_EQ(sent.back(), "299");
  // One start per gap while the stream lasted, then what still waited.
  EXPECT_LE(sent.size(), static_cast<std::size_t>(streamed / gap) + 2 + NOTIFICATIONS_WAITING);
}

TEST(Notifier, DestructionDropsWhatWaitsAndEndsPromptly) {
  std::atomic<int> sent{0};
  std::promise<void> in_flight;
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  auto notifier = std::make_unique<Notifier>([&](const std::string&, const std::string&) {
    // Counts calls as they begin, so one for "2" or "3" would show even if it never finished.
    if (sent++ == 0) {
      in_flight.set_value();
      finished.wait();
    }
  });
  notifier->notify("a", "1");
  in_flight.get_future().wait();
  notifier->notify("a", "2");
  notifier->notify("a", "3");
  // Runs on another thread because destruction may have to wait for the call in flight, which ends
  // only once finish is set below.
  auto destroyed = std::async(std::launch::async, [&] { notifier.reset(); });
  // Gives the destruction time to begin while "1" is still held; released earlier, the notifier
  // could go on to "2" first.
  std::this_thread::sleep_for(50ms);
  finish.set_value();
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace vantrel::app
