/*
 * For an MSIX install, creates a 'Send to' shortcut in the user's profile when none is there, and
 * leaves an existing one untouched. Standard exceptions on the way are logged at debug level and
 * do not reach the caller.
 */
#include <system_error>

#include "core/log.h"
#include "platform/app_info.h"
#include "platform/packaged.h"
#include "platform/send_to.h"
#include "platform/windows/shell_link_windows.h"

namespace vantrel::platform {

void _ensure_send_to_shortcut() {
  if (!is_msix()) return;
  const log::Logger ui("vantrel.ui");
  try {
    const auto app_data = env_path("APPDATA");
    const auto local_app_data = env_path("LOCALAPPDATA");
    if (!app_data || !local_app_data) return;
    const std::filesystem::path shortcut = *app_data / "Microsoft" / "Windows" / "SendTo" / "Vantrel.lnk";
    // With the error_code overload a failed check reads as absent rather than throwing.
    std::error_code ec;
    if (std::filesystem::exists(shortcut, ec)) return;
    // The app execution alias survives package updates; the running executable does not.
    const std::filesystem::path alias = *local_app_data / "Microsoft" / "WindowsApps" / "Vantrel.exe";
    const std::filesystem::path target = std::filesystem::exists(alias, ec) ? alias : current_executable();
    // The target doubles as the icon source, with index 0.
    save_shell_link(shortcut, {target, target, 0});
    ui.info("Created 'Send to' shortcut for MSIX at %s", utf8(shortcut).c_str());
  } catch (const std::exception& e) {
    ui.debug("Could not create Send to shortcut: %s", e.what());
  }
}

}  // namespace vantrel::platform
