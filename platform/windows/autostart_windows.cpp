/*
 * Switches starting at login on and off through a value named APP_NAME under the current user's
 * Run key. Each operation opens the key afresh through RunKey with just the access it needs, so
 * the registry is the only state.
 */
#include <windows.h>

#include "core/errors.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {
namespace {

// RunKey is the opened Run key, closed on every path.
class RunKey {
 public:
  // Opens (never creates) the key with `access`; the system's error code when it cannot.
  explicit RunKey(REGSAM access) {
    status_ = RegOpenKeyExW(HKEY_CURRENT_USER, wide(STARTUP_REG_KEY).c_str(), 0, access, &key_);
  }
  ~RunKey() {
    // key_ is a handle to close only if the open succeeded.
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  LSTATUS status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_;
};

}  // namespace

bool _is_autostart_enabled() {
  const RunKey key(KEY_READ);
  if (key.status() != ERROR_SUCCESS) return false;
  // With no buffers passed, this asks just whether the value exists; a value naming another
  // executable also counts as enabled.
  return RegQueryValueExW(key.get(), wide(APP_NAME).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void _toggle_autostart(bool wanted) {
  try {
    const RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) throw OtherError(error_text(static_cast<DWORD>(key.status())));
    const std::wstring name = wide(APP_NAME);
    if (wanted) {
      const std::wstring data = wide(_get_exe_path());
      // The registry wants the size in bytes with the terminating null included: 10 characters
      // take (10 + 1) * 2 = 22.
      const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
      const LSTATUS status =
          RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
      if (status != ERROR_SUCCESS) throw OtherError(error_text(static_cast<DWORD>(status)));
    } else {
      const LSTATUS status = RegDeleteValueW(key.get(), name.c_str());
      // A value that is already absent is the state asked for, so switching off twice succeeds.
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        throw OtherError(error_text(static_cast<DWORD>(status)));
    }
  } catch (const std::exception& e) {
    // Failures end here as a log line; a caller that needs the outcome has to ask
    // _is_autostart_enabled().
    log::Logger("vantrel.ui").error("Failed to toggle auto-start: %s", e.what());
  }
}

std::string autostart_label() { return i18n::t("start_with_windows"); }

}  // namespace vantrel::platform
