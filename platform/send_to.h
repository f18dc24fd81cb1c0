// The "Send to" entry that packaged builds create for themselves at run time, once: the Explorer
// SendTo shortcut on Windows, a desktop entry in the user's applications folder on Linux. The
// installed builds get theirs from the installer or the package (resources/vantrel.desktop).
#pragma once

namespace vantrel::platform {

// Creates the entry when packaged and missing; otherwise does nothing and logs nothing.
// Logs INFO "Created 'Send to' shortcut for MSIX at %s" once created and DEBUG "Could not create
// Send to shortcut: %s" on failure, both on `vantrel.ui`.
void _ensure_send_to_shortcut();

}  // namespace vantrel::platform
