// File-name rules of Linux file systems: any byte but '/' and NUL, 255 bytes per level,
// names compared byte for byte.
#include <climits>

#include "core/fs/names.h"

namespace vantrel::fs {

const std::size_t MAX_LEVEL_UNITS = 255;               // bytes (NAME_MAX)
const std::size_t MAX_PATH_UNITS = PATH_MAX - 1;       // bytes, without the terminating NUL

std::size_t name_units(std::string_view utf8) { return utf8.size(); }

std::string replace_unsafe(std::string_view level) {
  std::string out(level);
  // Control characters are legal here but turn up in listings and terminals as traps.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

bool same_level(std::string_view a, std::string_view b) { return a == b; }

}  // namespace vantrel::fs
