#include "app/ui/ui_post_qt.h"

#include <QMetaObject>
#include <QObject>
#include <mutex>

namespace vantrel::app::ui {

struct UiPostChannel::Target {
  std::mutex lock;
  QObject* context = nullptr;  // null once closed
};

UiPostChannel::UiPostChannel(QObject* context) : target_(std::make_shared<Target>()) { target_->context = context; }

UiPostChannel::~UiPostChannel() { close(); }

void UiPostChannel::close() {
  std::lock_guard<std::mutex> guard(target_->lock);
  target_->context = nullptr;
}

UiPost UiPostChannel::poster() const {
  return [target = target_](std::function<void()> fn) {
    // The lock keeps the context alive while the call is queued: the window closes the channel,
    // under the same lock, before it is destroyed.
    std::lock_guard<std::mutex> guard(target->lock);
    if (target->context == nullptr || !fn) return;
    QMetaObject::invokeMethod(target->context, std::move(fn), Qt::QueuedConnection);
  };
}

}  // namespace vantrel::app::ui
