// Posting to the UI thread: order per thread, and posts after the window is gone.
#include "app/ui/ui_post_qt.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/app/ui/qt_test_app.h"

namespace vantrel::app::ui {
namespace {

TEST(UiPost, PostsFromOneThreadRunOnTheUiThreadInOrder) {
  test::qt_app();
  QObject context;
  UiPostChannel channel(&context);
  std::vector<int> seen;
  std::atomic<bool> off_thread{false};
  const auto ui_thread = std::this_thread::get_id();
  std::thread poster([post = channel.poster(), &seen, &off_thread, ui_thread] {
    for (int i = 0; i < 200; ++i)
      post([i, &seen, &off_thread, ui_thread] {
        if (std::this_thread::get_id() != ui_thread) off_thread = true;
        seen.push_back(i);
      });
  });
  poster.join();
  EXPECT_TRUE(seen.empty());  // nothing runs before the event loop does
  ASSERT_TRUE(test::process_until([&] { return seen.size() == 200; }));
  EXPECT_FALSE(off_thread);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Counts the queued calls that reach an object.
class CallCounter : public QObject {
 public:
  int calls = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    calls += event->type() == QEvent::MetaCall;
    return false;
  }
};

TEST(UiPost, ABurstReachesTheEventLoopAsFewCallsAndLetsTimersIn) {
  test::qt_app();
  QObject context;
  CallCounter counter;
  context.installEventFilter(&counter);
  UiPostChannel channel(&context);
  const UiPost post = channel.poster();
  int ran = 0;
  for (int i = 0; i < 10000; ++i) post([&ran] { ++ran; });
  ASSERT_TRUE(test::process_until([&] { return ran == 10000; }));
  EXPECT_LE(counter.calls, 10);

  // Slow posts: a timer due meanwhile fires before the last of them runs.
  int ran_when_timer_fired = -1;
  ran = 0;
  for (int i = 0; i < 50; ++i)
    post([&ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ran;
    });
  QTimer::singleShot(0, &context, [&] { ran_when_timer_fired = ran; });
  ASSERT_TRUE(test::process_until([&] { return ran == 50 && ran_when_timer_fired >= 0; }));
  EXPECT_LT(ran_when_timer_fired, 50);
}

TEST(UiPost, PostsAfterTheContextIsGoneAreDropped) {
  test::qt_app();
  auto ran = std::make_shared<std::atomic<int>>(0);
  UiPost post;
  {
    auto context = std::make_unique<QObject>();
    auto channel = std::make_unique<UiPostChannel>(context.get());
    post = channel->poster();
    // Queued before the context goes: dropped with it.
    post([ran] { ++*ran; });
    channel.reset();
    context.reset();
  }
  // Posted from another thread after the window and its channel are gone.
  std::thread late([post, ran] {
    for (int i = 0; i < 100; ++i) post([ran] { ++*ran; });
  });
  late.join();
  test::process_until([] { return false; }, 200);
  EXPECT_EQ(*ran, 0);
}

TEST(UiPost, ClosingWhileAnotherThreadPostsIsSafe) {
  test::qt_app();
  auto context = std::make_unique<QObject>();
  UiPostChannel channel(context.get());
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::thread poster([post = channel.poster(), &ran, &stop] {
    for (int i = 0; i < 100000 && !stop; ++i) post([&ran] { ++ran; });
  });
  test::process_until([&] { return ran > 10; }, 2000);
  channel.close();
  context.reset();
  stop = true;
  poster.join();
  const int after_close = ran;
  test::process_until([] { return false; }, 100);
  EXPECT_EQ(ran, after_close);
}

}  // namespace
}  // namespace vantrel::app::ui
