#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "platform/single_instance_impl.h"

namespace vantrel::platform {
namespace {

// Name of the session's mutex; without a "Global\" or "Local\" prefix it lives in the logon
// session's namespace.
constexpr const wchar_t* MUTEX_NAME = L"Vantrel_SingleInstance_Mutex";
// The raise channel: an auto-reset event of the same namespace that a later launch sets.
constexpr const wchar_t* RAISE_EVENT_NAME = L"Vantrel_Raise_Event";
// The quit channel, set by the installer and the uninstaller (packaging/windows/vantrel.nsi).
constexpr const wchar_t* QUIT_EVENT_NAME = L"Vantrel_Quit_Event";
// Title of the main window, by which a later launch finds a running instance that serves no
// raise channel (an older version).
constexpr const wchar_t* WINDOW_TITLE = L"Vantrel";

// Handle owns one kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// NamedMutex keeps the handle of the session's mutex, and serves the raise and quit channels on
// a thread of its own: the window is shown by the program itself, which keeps the toolkit's idea
// of the window in step with the screen (a window shown from outside while the toolkit believes
// it hidden could no longer be hidden), and no other window that happens to be titled "Vantrel"
// (an Explorer window of the download folder) is raised instead.
class NamedMutex : public InstanceGuard::Impl {
 public:
  NamedMutex(HANDLE mutex, HANDLE raise_event, HANDLE quit_event)
      : mutex_(mutex), raise_(raise_event), quit_(quit_event) {
    if (raise_.get() != nullptr && quit_.get() != nullptr && stop_.get() != nullptr)
      listener_ = std::thread([this] { serve(); });
  }
  ~NamedMutex() override {
    if (listener_.joinable()) {
      SetEvent(stop_.get());
      listener_.join();
    }
    // Never owned, so the release fails; closing the handle (by mutex_) is what frees the name.
    ReleaseMutex(mutex_.get());
  }

  void on_raise_request(std::function<void()> handler) override {
    std::lock_guard lock(lock_);
    raise_handler_ = std::move(handler);
  }

  void on_quit_request(std::function<void()> handler) override {
    std::lock_guard lock(lock_);
    quit_handler_ = std::move(handler);
  }

 private:
  void serve() {
    const HANDLE waits[3] = {stop_.get(), raise_.get(), quit_.get()};
    for (;;) {
      const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0 + 1 && woken != WAIT_OBJECT_0 + 2) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(lock_);
        handler = woken == WAIT_OBJECT_0 + 1 ? raise_handler_ : quit_handler_;
      }
      if (!handler) continue;
      try {
        handler();
      } catch (...) {
        // Both requests are best effort; the channels go on serving.
      }
    }
  }

  Handle mutex_;
  Handle raise_;
  Handle quit_;
  Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex lock_;
  std::function<void()> raise_handler_;  // guarded by lock_
  std::function<void()> quit_handler_;   // guarded by lock_
  std::thread listener_;
};

}  // namespace

std::optional<InstanceGuard> _acquire_single_instance() {
  HANDLE handle = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
  const DWORD error = GetLastError();
  if (handle != nullptr && error == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return std::nullopt;
  }
  if (handle == nullptr) return InstanceGuard();  // run unguarded
  return InstanceGuard(std::make_unique<NamedMutex>(handle, CreateEventW(nullptr, FALSE, FALSE, RAISE_EVENT_NAME),
                                                    CreateEventW(nullptr, FALSE, FALSE, QUIT_EVENT_NAME)));
}

bool _bring_existing_to_front() {
  const Handle raise(OpenEventW(EVENT_MODIFY_STATE, FALSE, RAISE_EVENT_NAME));
  if (raise.get() != nullptr) {
    // This launch is what the user just started, so it may hand the foreground on.
    AllowSetForegroundWindow(ASFW_ANY);
    return SetEvent(raise.get()) != 0;
  }
  HWND window = FindWindowW(nullptr, WINDOW_TITLE);
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace vantrel::platform
