// Jobs handed off the UI thread: run in order elsewhere, results posted back, nothing left
// running when the worker goes.
#include "app/logic/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// A UI thread stand-in: posts wait in a list until run_posts() runs them on the test's thread.
struct PostQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> waiting;  // guarded by mutex
  UiPost poster() {
    return [this](std::function<void()> fn) {
      const std::lock_guard lock(mutex);
      waiting.push_back(std::move(fn));
    };
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return waiting.size();
  }
  // Waits (at most 5 s) until `n` posts have come, then runs them here.
  bool run_posts(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::vector<std::function<void()>> taken;
    {
      const std::lock_guard lock(mutex);
      taken.swap(waiting);
    }
    for (auto& fn : taken) fn();
    return taken.size() == n;
  }
};

TEST(Worker, JobsRunInOrderOffTheCallerAndResultsArePostedInOrder) {
  PostQueue ui;
  std::vector<std::string> delivered;
  std::vector<std::thread::id> ran_on;
  std::mutex ran_mutex;
  {
    Worker worker(ui.poster());
    for (int i = 0; i < 20; ++i) {
      worker.run(
          [&, i] {
            const std::lock_guard lock(ran_mutex);
            ran_on.push_back(std::this_thread::get_id());
            return std::to_string(i);
          },
          [&](std::string result) { delivered.push_back(std::move(result)); });
    }
    EXPECT_TRUE(delivered.empty()) << "results reach the UI thread only through its posts";
    ASSERT_TRUE(ui.run_posts(20));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(delivered, expected);
  const std::lock_guard lock(ran_mutex);
  ASSERT_EQ(ran_on.size(), 20u);
  for (const auto& id : ran_on) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, ran_on[0]) << "one thread, one job after another";
  }
}

// The destructor waits for the job that runs, drops those not started, and a job that throws
// does not stop the ones after it.
TEST(Worker, AThrowingJobIsSkippedAndTheEndWaitsOnlyForTheRunningJob) {
  PostQueue ui;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> later_runs{0};
  std::vector<int> delivered;
  std::thread ender;
  {
    auto worker = std::make_unique<Worker>(ui.poster());
    worker->run([]() -> int { throw std::runtime_error("unreadable"); }, [&](int v) { delivered.push_back(v); });
    worker->run([] { return 7; }, [&](int v) { delivered.push_back(v); });
    ASSERT_TRUE(ui.run_posts(1));
    EXPECT_EQ(delivered, std::vector<int>{7});

    worker->run([&] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) worker->run([&] { ++later_runs; });
    std::atomic<bool> ended{false};
    ender = std::thread([&] {
      worker.reset();
      ended = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended) << "the running job was not waited for";
    release.set_value();
    ender.join();
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(later_runs, 0) << "jobs not started are dropped";
}

}  // namespace
}  // namespace vantrel::app
