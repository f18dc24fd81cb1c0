/*
 * Reads the file in pieces of up to 4096 bytes and checks the limit before appending each, so the
 * content held stays within it even when the file grows during the read.
 */
#include "core/fs/private_file.h"

#include <system_error>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/fs/names.h"

namespace vantrel::fs {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as existing and goes on to
  // open_read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    if (error && error != std::errc::no_such_file_or_directory) {
      throw OtherError(error.message() + ": '" + path_to_utf8(path) + "'");
    }
    return std::nullopt;
  }
  File file = File::open_read(path);
  std::string content;
  char buffer[4096];
  while (const std::size_t n = file.read(buffer, sizeof buffer)) {
    if (content.size() + n > limit) throw OtherError("File too large: '" + path_to_utf8(path) + "'");
    content.append(buffer, n);
  }
  return content;
}

}  // namespace vantrel::fs
