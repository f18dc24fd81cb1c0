/*
 * Both functions take a value from the environment first and treat an empty variable like an unset
 * one; local_data_folder() rests on home_folder() and throws once that has nothing either.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/errors.h"
#include "core/fs/home.h"

namespace vantrel::fs {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when the user has no entry, so `found` decides. pw_dir points into
  // `buffer`, which must live until the path has copied it.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path local_data_folder() {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    if (std::filesystem::path path(data); path.is_absolute()) return path;
  }
  if (auto home = home_folder()) return *home / ".local" / "share";
  throw OtherError("neither XDG_DATA_HOME nor a home folder is known");
}

}  // namespace vantrel::fs
