#include <windows.h>
#include <shellapi.h>

#include "core/log.h"
#include "platform/app_info.h"
#include "platform/open_path.h"
#include "platform/process.h"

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

}  // namespace vantrel::platform
