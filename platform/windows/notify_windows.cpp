#include "core/log.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace vantrel::platform {

void _notify(std::string_view title, std::string_view message) {
  // PowerShell reaches the WinRT toast API without a WinRT projection in this build; it runs on
  // its own, so the caller never waits for it.
  try {
    start_detached({"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command", toast_script(title, message)});
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").debug("Notification failed: %s", e.what());
  }
}

}  // namespace vantrel::platform
