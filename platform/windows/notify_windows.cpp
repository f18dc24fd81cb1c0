/*
 * Routes notifications to the tray icon; the direct call shows nothing and only logs a debug line.
 */
#include "core/log.h"
#include "platform/notify.h"

namespace vantrel::platform {

NotificationRoute notification_route() { return NotificationRoute::tray_icon; }

void _notify(std::string_view, std::string_view) {
  log::Logger("vantrel.ui").debug("Notification failed: %s", "Windows shows notifications through the tray icon");
}

}  // namespace vantrel::platform
