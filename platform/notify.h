// Desktop notifications: Windows toasts, freedesktop notifications over D-Bus on Linux.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Display time of a notification on Linux, in milliseconds (Windows' "short" toast lasts ~7 s).
inline constexpr int NOTIFICATION_EXPIRY_MS = 7000;

// Shows a notification under the application id APP_NAME with the default sound and returns
// without waiting for the user. A failure gives the DEBUG line "Notification failed: %s" on
// `vantrel.ui`.
void _notify(std::string_view title, std::string_view message);

// The body text sent to a freedesktop notification server: `message` with &, < and > written as
// entities, since servers that support markup would read them as such (Linux).
std::string notification_body(std::string_view message);
// The PowerShell script that shows a Windows toast (pure, for tests).
std::string toast_script(std::string_view title, std::string_view message);

}  // namespace vantrel::platform
