#include <unistd.h>

#include "platform/app_info.h"
#include "platform/packaged.h"

namespace vantrel::platform {

bool is_msix() {
  // Flatpak puts /.flatpak-info into every sandbox and sets FLATPAK_ID; snapd sets SNAP.
  return env_path("FLATPAK_ID").has_value() || access("/.flatpak-info", F_OK) == 0 || env_path("SNAP").has_value();
}

}  // namespace vantrel::platform
