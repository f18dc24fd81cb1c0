/*
 * Answers questions about the running process on Windows: its executable's path, its application
 * id and folders taken from the environment.
 */
#include <windows.h>
// After windows.h.
#include <shobjidl.h>

#include <cstdlib>

#include "core/errors.h"
#include "core/fs/home.h"
#include "platform/app_info.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw OtherError("cannot find the executable: " + error_text(GetLastError()));
    // A truncated result fills the buffer and returns its full size, so only a smaller count is a
    // whole path. Starting at 260 characters and doubling, the eighth and last try has 33280.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  throw OtherError("the executable's path is too long");
}

std::string _get_exe_path() { return "\"" + utf8(current_executable()) + "\""; }

void declare_app_id() { (void)SetCurrentProcessExplicitAppUserModelID(wide(APP_NAME).c_str()); }

std::optional<std::filesystem::path> env_path(const char* name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  // A variable that is set but empty counts as unset.
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path local_data_folder() { return fs::local_data_folder(); }

}  // namespace vantrel::platform
