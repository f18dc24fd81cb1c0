// The "Send to" entry that packaged builds create for themselves at run time, once: the Explorer
// SendTo shortcut on Windows, a desktop entry in the user's applications folder on Linux. The
// installed builds get theirs from the installer or the package (resources/vantrel.desktop).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Creates the entry when packaged and missing; otherwise does nothing and logs nothing.
// Logs INFO "Created 'Send to' shortcut for MSIX at %s" once created and DEBUG "Could not create
// Send to shortcut: %s" on failure, both on `vantrel.ui`.
void _ensure_send_to_shortcut();

// Time limit of the PowerShell run that creates the Windows shortcut, in milliseconds.
inline constexpr int SHORTCUT_TIMEOUT_MS = 10000;

// `text` as a PowerShell single-quoted literal: each ' written twice.
std::string powershell_single_quoted(std::string_view text);

// The one-line PowerShell script that saves a shell link at `shortcut` pointing at `target`
// with the target's first icon.
std::string shortcut_script(std::string_view shortcut, std::string_view target);

}  // namespace vantrel::platform
