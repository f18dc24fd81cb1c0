#include "app/logic/notifier.h"

namespace vantrel::app {

Notifier::Notifier(Send send, std::chrono::milliseconds gap)
    : send_(std::move(send)), gap_(gap), thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::notify(std::string title, std::string message) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (waiting_.size() >= NOTIFICATIONS_WAITING) waiting_.pop_front();
    waiting_.push_back({std::move(title), std::move(message)});
    // While the sender sends or keeps its gap, it looks at the list again by itself.
    wake = idle_;
  }
  if (wake) wake_.notify_one();
}

void Notifier::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    idle_ = false;
    if (stopping_) return;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    if (send_) send_(item.title, item.message);
    lock.lock();
    // Meanwhile newer notifications replace the oldest waiting ones.
    wake_.wait_until(lock, started + gap_, [this] { return stopping_; });
  }
}

}  // namespace vantrel::app
