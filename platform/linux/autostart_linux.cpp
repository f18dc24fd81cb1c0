#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/linux/autostart_entry_linux.h"
#include "platform/desktop_entry.h"

namespace vantrel::platform {

std::filesystem::path autostart_entry_path() {
  std::filesystem::path config;
  if (auto dir = env_path("XDG_CONFIG_HOME"); dir && dir->is_absolute()) {
    config = *dir;
  } else if (auto home = home_folder()) {
    config = *home / ".config";
  } else {
    throw OtherError("neither XDG_CONFIG_HOME nor a home folder is known");
  }
  return config / "autostart" / "vantrel.desktop";
}

bool _is_autostart_enabled() {
  try {
    std::error_code ec;
    return std::filesystem::exists(autostart_entry_path(), ec);
  } catch (const std::exception&) {
    return false;
  }
}

void _toggle_autostart(bool wanted) {
  try {
    const std::filesystem::path entry = autostart_entry_path();
    std::error_code ec;
    if (!wanted) {
      std::filesystem::remove(entry, ec);
      if (ec) throw OtherError("cannot remove " + utf8(entry) + ": " + ec.message());
      return;
    }
    // Unlike the Windows Run key, the autostart folder is often missing on a fresh account.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) throw OtherError("cannot create " + utf8(entry.parent_path()) + ": " + ec.message());
    const std::string text = desktop_entry_text(_get_exe_path(), "", false) + "X-GNOME-Autostart-enabled=true\n";
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    if (!out) throw OtherError("cannot open " + utf8(entry) + " for writing");
    out << text;
    out.flush();
    if (!out) throw OtherError("cannot write " + utf8(entry));
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to toggle auto-start: %s", e.what());
  }
}

}  // namespace vantrel::platform
