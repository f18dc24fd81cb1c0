/*
 * Gives a packaged program a desktop entry in the user's applications folder, so that the desktop
 * can offer it for opening files. It acts only inside a package and only while no entry exists,
 * and picks a command that works from outside the sandbox where it can. Failures thrown on the way
 * are logged at debug level and do not stop the caller.
 */
#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/fs/home.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/desktop_entry.h"
#include "platform/packaged.h"
#include "platform/send_to.h"

namespace vantrel::platform {
namespace {

// The command that starts the packaged program from outside its sandbox, like the app
// execution alias of a packaged Windows app: "flatpak run <id>" or the snap's launcher in
// /snap/bin; nothing when neither applies.
std::optional<std::string> package_command() {
  if (auto id = env_path("FLATPAK_ID")) return "flatpak run " + exec_quoted(id->string());
  // The launcher must be visible from here; otherwise the result is empty and the caller falls
  // back to the executable's own path.
  if (auto name = env_path("SNAP_NAME")) {
    const auto launcher = std::filesystem::path("/snap/bin") / *name;
    std::error_code ec;
    if (std::filesystem::exists(launcher, ec)) return exec_quoted(launcher.string());
  }
  return std::nullopt;
}

}  // namespace

void _ensure_send_to_shortcut() {
  if (!is_msix()) return;
  const log::Logger ui("vantrel.ui");
  try {
    std::filesystem::path data;
    if (auto dir = env_path("XDG_DATA_HOME"); dir && dir->is_absolute()) {
      data = *dir;
    } else if (auto home = fs::home_folder()) {
      data = *home / ".local" / "share";
    } else {
      // Without a data folder or a home there is no place for the entry, so it gives up silently.
      return;
    }
    const std::filesystem::path entry = data / "applications" / "vantrel.desktop";
    std::error_code ec;
    // An existing entry is left as it is, which keeps the user's edits but also an older command.
    if (std::filesystem::exists(entry, ec)) return;
    const std::string command = package_command().value_or(_get_exe_path());
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) throw OtherError("cannot create " + utf8(entry.parent_path()) + ": " + ec.message());
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    if (!out) throw OtherError("cannot open " + utf8(entry) + " for writing");
    // %F is the desktop entry code for a list of files, so several selected files arrive as
    // separate arguments of one start.
    out << desktop_entry_text(command, " %F", false);
    out.flush();
    if (!out) throw OtherError("cannot write " + utf8(entry));
    ui.info("Created 'Send to' shortcut for MSIX at %s", utf8(entry).c_str());
  } catch (const std::exception& e) {
    ui.debug("Could not create Send to shortcut: %s", e.what());
  }
}

}  // namespace vantrel::platform
