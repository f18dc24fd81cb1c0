// Links on POSIX systems: symbolic links.
#include <system_error>

#include "core/folder.h"

namespace vantrel::batch {

bool is_link(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) && !error;
}

}  // namespace vantrel::batch
