#include "app/ui/ui_post_qt.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace vantrel::app::ui {

namespace {

// One pass of the queue runs posts for at most this long before it lets the event loop paint
// and handle input; the rest run in the next pass.
constexpr auto PASS_BUDGET = std::chrono::milliseconds(8);
// Passes start at least this far apart (at most 20 a second, the rate at which progress is
// shown). Each pass that changes the window costs a repaint, and a stream of posts (a batch of
// small files ends thousands of transfers a second) would otherwise repaint the window as often
// as the loop comes round. A post after a quiet spell runs at once.
constexpr auto PASS_SPACING = std::chrono::milliseconds(50);

}  // namespace

// The posts wait in one queue, and one queued call at a time drains it: a burst of posts (a
// batch of small files ends thousands of transfers a second) costs the event loop one call
// per pass instead of one per post.
struct UiPostChannel::Target {
  std::mutex lock;
  QObject* context = nullptr;                // under lock; null once closed
  std::atomic<bool> closed{false};           // read by the draining pass between two posts
  std::deque<std::function<void()>> queue;   // under lock
  bool drain_queued = false;                 // under lock: a pass is queued or running
  std::chrono::steady_clock::time_point last_pass{};  // UI thread only

  // UI thread: the context, or null once closed (a pass may be waiting on its timer then).
  QObject* context_for_ui() {
    std::lock_guard<std::mutex> guard(lock);
    return context;
  }

  // With `lock` held and the channel open.
  void queue_drain(const std::shared_ptr<Target>& self) {
    drain_queued = true;
    QMetaObject::invokeMethod(context, [self] { self->drain(self); }, Qt::QueuedConnection);
  }

  // UI thread: runs the waiting posts in order, for at most PASS_BUDGET, once PASS_SPACING has
  // passed since the last pass began.
  void drain(const std::shared_ptr<Target>& self) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pass < PASS_SPACING) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(last_pass + PASS_SPACING - now);
      if (QObject* context_now = context_for_ui())
        QTimer::singleShot(wait, context_now, [self] { self->drain(self); });
      return;
    }
    last_pass = now;
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> guard(lock);
      taken.swap(queue);
    }
    const auto until = now + PASS_BUDGET;
    while (!taken.empty() && !closed) {
      const std::function<void()> post = std::move(taken.front());
      taken.pop_front();
      post();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (context == nullptr) return;
    // What this pass left runs before anything posted meanwhile.
    queue.insert(queue.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    drain_queued = false;
    if (!queue.empty()) queue_drain(self);
  }
};

UiPostChannel::UiPostChannel(QObject* context) : target_(std::make_shared<Target>()) { target_->context = context; }

UiPostChannel::~UiPostChannel() { close(); }

void UiPostChannel::close() {
  std::lock_guard<std::mutex> guard(target_->lock);
  target_->context = nullptr;
  target_->closed = true;
  target_->queue.clear();
}

UiPost UiPostChannel::poster() const {
  return [target = target_](std::function<void()> fn) {
    // The lock keeps the context alive while the call is queued: the window closes the channel,
    // under the same lock, before it is destroyed.
    std::lock_guard<std::mutex> guard(target->lock);
    if (target->context == nullptr || !fn) return;
    target->queue.push_back(std::move(fn));
    if (!target->drain_queued) target->queue_drain(target);
  };
}

}  // namespace vantrel::app::ui
