#include <windows.h>

#include "platform/single_instance.h"
#include "platform/single_instance_impl.h"

namespace vantrel::platform {
namespace {

// Name of the session's mutex; without a "Global\" or "Local\" prefix it lives in the logon
// session's namespace.
constexpr const wchar_t* MUTEX_NAME = L"Vantrel_SingleInstance_Mutex";
// Title of the main window, by which a later launch finds it.
constexpr const wchar_t* WINDOW_TITLE = L"Vantrel";

// NamedMutex keeps the handle of the session's mutex; closing it frees the name.
class NamedMutex : public InstanceGuard::Impl {
 public:
  explicit NamedMutex(HANDLE handle) : handle_(handle) {}
  ~NamedMutex() override {
    // Never owned, so the release fails; the close is what frees the name.
    ReleaseMutex(handle_);
    CloseHandle(handle_);
  }
  // The later launch finds the window by its title; nothing to serve here.
  void on_raise_request(std::function<void()>) override {}

 private:
  HANDLE handle_;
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
  return InstanceGuard(std::make_unique<NamedMutex>(handle));
}

bool _bring_existing_to_front() {
  HWND window = FindWindowW(nullptr, WINDOW_TITLE);
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace vantrel::platform
