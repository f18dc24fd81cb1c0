// Starting the program with the user's session: the HKCU Run value on Windows, an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/vantrel.desktop) on Linux. Its presence means on.
#pragma once
#include <string>

namespace vantrel::platform {

// True when the auto-start entry exists; false on any failure, which is not logged.
bool _is_autostart_enabled();

// Writes (wanted on) or removes (wanted off) the auto-start entry; removing a missing entry is
// fine. A failure gives the ERROR line "Failed to toggle auto-start: %s" on `vantrel.ui`.
void _toggle_autostart(bool wanted);
// The auto-start checkbox's text in the current language: it names what starts the program
// on this system (Windows; the login session elsewhere).
std::string autostart_label();

}  // namespace vantrel::platform
