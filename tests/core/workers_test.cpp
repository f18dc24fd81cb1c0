// The pool behind the receiver's connections and the sender's files in flight: threads are
// reused, run side by side when jobs overlap, end when idle, and a job may end the pool's owner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/workers.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Gate holds jobs until it is opened, and counts those that arrived.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Waits (at most 10 s) until `ready` holds.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

TEST(WorkersPool, JobsOneAfterAnotherShareOneThread) {
  workers::Pool pool(10s);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    pool.post([&] {
      seen.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The job has returned once its thread is idle again; give it that moment.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(seen.size(), 2U);  // a job may end a hair after its flag rises
  EXPECT_LE(pool.threads(), 2U);
}

TEST(WorkersPool, OverlappingJobsRunSideBySideAndIdleThreadsEnd) {
  workers::Pool pool(50ms);
  Gate gate;
  for (int i = 0; i < 8; ++i) pool.post([&] { gate.pass(); });
  // Every job is running at once: none waits for another to end.
  ASSERT_TRUE(gate.wait_arrived(8));
  EXPECT_EQ(pool.threads(), 8U);
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // An emptied pool takes jobs again.
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkersPool, JoinWaitsForJobsInProgress) {
  workers::Pool pool;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      std::this_thread::sleep_for(20ms);
      ++ended;
    });
  }
  pool.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(pool.threads(), 0U);
}

TEST(WorkersPool, AJobMayDestroyThePool) {
  // The owner goes from inside one of its jobs, as a sender destroyed from its own end report.
  auto pool = std::make_unique<workers::Pool>();
  std::atomic<bool> done{false};
  Gate gate;
  pool->post([&] { gate.pass(); });  // a job in progress elsewhere is still waited for
  ASSERT_TRUE(gate.wait_arrived(1));
  workers::Pool* raw = pool.release();
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.release();
  });
  raw->post([&] {
    delete raw;
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  opener.join();
}

}  // namespace
}  // namespace vantrel
