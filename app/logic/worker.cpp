/*
 * Feeds one background thread from a mutex-guarded queue: run() appends and wakes, loop() takes
 * jobs from the front and calls them unlocked, and the destructor sets the stop flag that ends the
 * loop.
 */
#include "app/logic/worker.h"

#include <exception>

#include "core/log.h"

namespace vantrel::app {

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::run(std::function<void()> job) {
  if (!job) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  wake_.notify_one();
}

void Worker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so run() can queue more from any thread, the job's own
    // included.
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::Logger("vantrel.ui").error("Background job failed: %s", e.what());
    }
    // Whatever the job held goes before the next one starts.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vantrel::app
