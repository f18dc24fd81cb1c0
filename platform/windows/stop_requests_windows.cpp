/*
 * Turns Ctrl+C, Ctrl+Break and the closing of the console into one call of the handler given to
 * StopRequests. The handler sits in a file-wide slot under handler_lock, because the system calls
 * on_console_event on a thread of its own and passes it no context.
 */
#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/stop_requests.h"

namespace vantrel::platform {

namespace {

std::mutex handler_lock;
std::function<void()> current_handler;  // guarded by handler_lock

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> guard(handler_lock);
        // A second request gets the default handling: the program ends at once.
        handler = std::exchange(current_handler, {});
      }
      if (!handler) return FALSE;
      // Called with the lock released: handler_lock is not recursive, so a handler that led back
      // to it would deadlock.
      handler();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

class StopRequests::Impl {
 public:
  explicit Impl(std::function<void()> handler) {
    {
      std::lock_guard<std::mutex> guard(handler_lock);
      current_handler = std::move(handler);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }
  ~Impl() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard<std::mutex> guard(handler_lock);
    current_handler = {};
  }
};

StopRequests::StopRequests(std::function<void()> handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

StopRequests::~StopRequests() = default;

}  // namespace vantrel::platform
