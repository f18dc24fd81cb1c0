// Whether the program runs as a packaged app (MSIX on Windows, Flatpak or Snap on Linux).
#pragma once

namespace vantrel::platform {

// True inside a package; tested anew at each call, false on any failure.
bool is_msix();

}  // namespace vantrel::platform
