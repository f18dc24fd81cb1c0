/*
 * Formats byte counts by repeated division by 1024 and shortens network names for display.
 */
#include "app/logic/format.h"

#include <array>
#include <cstdio>

#include "core/text.h"

namespace vantrel::app {

std::string _format_size(double size_bytes) {
  static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
  double value = size_bytes;
  char buffer[64];
  for (const char* unit : UNITS) {
    if (value < 1024.0) {
      std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
      return buffer;
    }
    // 5242880 goes through 5120 to 5, printed as "5.0 MB"; after five divisions PB takes whatever
    // is left, however large.
    value /= 1024.0;
  }
  std::snprintf(buffer, sizeof buffer, "%.1f PB", value);
  return buffer;
}

std::string shown_name(std::string_view network_text) {
  // Escaping comes first, so the limit counts the characters as shown.
  return text::elide_middle(text::escape_for_display(network_text), SHOWN_NAME_CHARS);
}

}  // namespace vantrel::app
