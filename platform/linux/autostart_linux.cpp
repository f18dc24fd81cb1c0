/*
 * Turns start at login on and off by writing or deleting one desktop entry, whose presence is also
 * the only state read back. Both directions and the query take the place from
 * autostart_entry_path, which may throw; the query then answers false and the toggle logs an
 * error, so neither lets a standard exception out.
 */
#include <fstream>
#include <string_view>
#include <utility>
#include <system_error>

#include "core/errors.h"
#include "core/fs/home.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/linux/autostart_entry_linux.h"
#include "platform/desktop_entry.h"

namespace vantrel::platform {

namespace {

// The checkbox text by language; the catalogue's own text names Windows.
constexpr std::pair<std::string_view, std::string_view> AUTOSTART_LABELS[] = {
    {"en", "Start when I log in"},
    {"es", "Iniciar al iniciar sesión"},
    {"fr", "Lancer à l'ouverture de session"},
    {"zh", "登录时启动"},
    {"ko", "로그인할 때 시작"},
    {"ja", "ログイン時に起動"},
    {"pt", "Iniciar ao entrar na sessão"},
    {"de", "Beim Anmelden starten"},
};

}  // namespace

std::string autostart_label() {
  const std::string_view language = i18n::current_locale();
  // The code must match exactly: "pt" finds its row, while "pt-BR" would fall through to the
  // English first row.
  for (const auto& [code, text] : AUTOSTART_LABELS)
    if (code == language) return std::string(text);
  return std::string(AUTOSTART_LABELS[0].second);
}

std::filesystem::path autostart_entry_path() {
  std::filesystem::path config;
  // A relative value is ignored, as the XDG rules ask, since it would depend on the working
  // directory.
  if (auto dir = env_path("XDG_CONFIG_HOME"); dir && dir->is_absolute()) {
    config = *dir;
  } else if (auto home = fs::home_folder()) {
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
      // Removing a missing file sets no error, so switching off twice succeeds.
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
    // Flushing brings a late failure such as a full disk into the stream's state before the check
    // below; the destructor would swallow it.
    out.flush();
    if (!out) throw OtherError("cannot write " + utf8(entry));
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to toggle auto-start: %s", e.what());
  }
}

}  // namespace vantrel::platform
