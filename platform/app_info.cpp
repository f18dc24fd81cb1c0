/*
 * Converts paths to and from UTF-8 text, copying code units between char and char8_t strings
 * without changing them.
 */
#include "platform/app_info.h"

namespace vantrel::platform {

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vantrel::platform
