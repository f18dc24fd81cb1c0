// Desktop notifications: freedesktop notifications over D-Bus on Linux; on Windows the app's own
// tray icon shows them, and the shell turns them into toasts.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Display time of a notification, in milliseconds (Windows' "short" toast lasts ~7 s and the
// shell decides it there).
inline constexpr int NOTIFICATION_EXPIRY_MS = 7000;

// NotificationRoute says how the app shows a notification on this system.
enum class NotificationRoute {
  // Through _notify, to the desktop's notification service (Linux).
  service,
  // As a message of the app's tray icon, which Windows 10 and 11 show as a toast attributed to
  // the application id that declare_app_id() gives the process.
  tray_icon,
};
NotificationRoute notification_route();

// Shows a notification under the application id APP_NAME with the default sound and returns
// without waiting for the user. A failure gives the DEBUG line "Notification failed: %s" on
// `vantrel.ui`. Only for the service route; elsewhere it logs that failure.
void _notify(std::string_view title, std::string_view message);

// The body text sent to a freedesktop notification server: `message` with &, < and > written as
// entities, since servers that support markup would read them as such (Linux).
std::string notification_body(std::string_view message);

}  // namespace vantrel::platform
