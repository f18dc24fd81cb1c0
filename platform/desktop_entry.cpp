/*
 * Builds desktop entry text with two layers of escaping: exec_quoted protects one argument within
 * the command, then desktop_entry_text escapes the whole command again as a string value.
 */
#include "platform/desktop_entry.h"

namespace vantrel::platform {

std::string exec_quoted(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    // For example, a$b becomes "a\$b" here, and desktop_string_value later doubles the backslash,
    // so the file holds "a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string desktop_string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(std::string_view exec_command, std::string_view exec_suffix, bool hidden_from_menus) {
  std::string exec(exec_command);
  // Added after the quoting, so the % of a field code such as %F stays single.
  exec += exec_suffix;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Vantrel\n"
      "Comment=Send files to devices on this network\n"
      "Exec=" +
      desktop_string_value(exec) +
      "\n"
      "Icon=vantrel\n"
      "Terminal=false\n"
      "Categories=Network;FileTransfer;\n"
      "MimeType=application/octet-stream;\n";
  if (hidden_from_menus) text += "NoDisplay=true\n";
  return text;
}

}  // namespace vantrel::platform
