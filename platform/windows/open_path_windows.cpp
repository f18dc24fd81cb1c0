#include <windows.h>
#include <shellapi.h>

#include "core/log.h"
#include "platform/app_info.h"
#include "platform/open_path.h"
#include "platform/process.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {

void _open_path(const std::filesystem::path& path) {
  // ShellExecute answers a value above 32 on success.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  try {
    start_detached({"explorer", utf8(path)});
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to open path %s: %s", utf8(path).c_str(), e.what());
  }
}

void _show_in_folder(const std::filesystem::path& file) {
  // explorer parses its own command line: the whole argument is built here, the path quoted,
  // and handed over as one parameter string rather than through the runtime's quoting.
  if (const auto argument = explorer_select_argument(utf8(file))) {
    const std::wstring parameters = wide(*argument);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    if (result > 32) return;
    log::Logger("vantrel.ui").debug("explorer /select failed for %s (%d)", utf8(file).c_str(),
                                    static_cast<int>(result));
  }
  const std::filesystem::path folder = file.parent_path();
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  log::Logger("vantrel.ui").error("Failed to show path %s: %s", utf8(file).c_str(),
                                  error_text(GetLastError()).c_str());
}

}  // namespace vantrel::platform
