/*
 * Finds the program and its folders through /proc, the environment and the home-folder helper.
 */
#include <cstdlib>
#include <system_error>

#include "core/fs/home.h"
#include "platform/app_info.h"
#include "platform/desktop_entry.h"

namespace vantrel::platform {

// Throws filesystem_error when the link cannot be read, and so does _get_exe_path.
std::filesystem::path current_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string _get_exe_path() { return exec_quoted(utf8(current_executable())); }

void declare_app_id() {}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, which spares callers a check for an empty path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path local_data_folder() { return fs::local_data_folder(); }

}  // namespace vantrel::platform
