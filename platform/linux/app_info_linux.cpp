#include <cstdlib>
#include <system_error>

#include "core/errors.h"
#include "core/fs/home.h"
#include "platform/app_info.h"
#include "platform/desktop_entry.h"

namespace vantrel::platform {

std::filesystem::path current_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string _get_exe_path() { return exec_quoted(utf8(current_executable())); }

void declare_app_id() {}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path local_data_folder() {
  // Relative values are invalid by the XDG rules and are ignored.
  if (auto data = env_path("XDG_DATA_HOME"); data && data->is_absolute()) return *data;
  if (auto home = fs::home_folder()) return *home / ".local" / "share";
  throw OtherError("neither XDG_DATA_HOME nor a home folder is known");
}

}  // namespace vantrel::platform
