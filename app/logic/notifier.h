// Desktop notifications sent off the UI thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vantrel::app {

// How many notifications may wait while one is being sent; when more come, the oldest waiting
// ones are dropped (a batch of thousands of files must not queue thousands of notifications).
inline constexpr std::size_t NOTIFICATIONS_WAITING = 4;
// Least time between the starts of two notifications: a steady stream of ends (thousands of
// small files) raises one notification a second, the newest, instead of keeping the
// notification service and the display server busy for the whole batch (drawing a
// notification costs them more processor time than receiving the file costs this program).
inline constexpr std::chrono::milliseconds NOTIFICATION_GAP{1000};

// Notifier hands notifications to a sender of its own thread, so that the UI thread never waits
// on the notification server. notify() returns at once. The destructor lets the notification
// being sent finish, drops those still waiting and joins the thread.
class Notifier {
 public:
  using Send = std::function<void(const std::string& title, const std::string& message)>;
  explicit Notifier(Send send, std::chrono::milliseconds gap = NOTIFICATION_GAP);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify(std::string title, std::string message);

 private:
  struct Item {
    std::string title;
    std::string message;
  };
  void run();

  Send send_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> waiting_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  bool idle_ = false;         // guarded by mutex_: the sender waits for something to send
  std::thread thread_;
};

}  // namespace vantrel::app
