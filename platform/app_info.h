// Names of the program as the operating system sees it, and where its executable lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::platform {

// The program's name: auto-start entry name, notification application id, folder names.
inline constexpr const char* APP_NAME = "Vantrel";

// Sub-key under HKEY_CURRENT_USER whose value APP_NAME starts the program at logon (Windows).
inline constexpr const char* STARTUP_REG_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The running executable's full path.
std::filesystem::path current_executable();

// The command that starts the program: the running executable's full path in double quotes
// (on Linux quoted by the desktop-entry Exec rules, which also use double quotes).
std::string _get_exe_path();

// Tells the system which application this process is, so that its windows, taskbar button and
// toasts belong to the Start-menu shortcut the installer made (Windows: the explicit application
// id APP_NAME, the id that shortcut carries). Linux names the app by its desktop entry instead,
// and nothing is done there. Failures are ignored.
void declare_app_id();

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The folder for the user's local application data: LOCALAPPDATA on Windows, XDG_DATA_HOME
// (default ~/.local/share) on Linux; the home folder when the variable is unset. Throws
// OtherError when neither is known.
std::filesystem::path local_data_folder();

// The UTF-8 text of a path, for logs and files.
std::string utf8(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path from_utf8(std::string_view text);

}  // namespace vantrel::platform
