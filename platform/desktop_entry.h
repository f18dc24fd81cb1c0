// Freedesktop desktop entries: the autostart entry and the "Send to" entry of packaged builds.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// One argument quoted for an Exec key: in double quotes, with ", `, $ and \ escaped by a
// backslash and % doubled.
std::string exec_quoted(std::string_view argument);

// A string value for a desktop entry: \, line feed, tab and carriage return escaped.
std::string desktop_string_value(std::string_view value);

// A complete entry that runs `exec_command` (already Exec-quoted) with `exec_suffix` appended
// (e.g. " %F" to take files).
std::string desktop_entry_text(std::string_view exec_command, std::string_view exec_suffix,
                               bool hidden_from_menus);

}  // namespace vantrel::platform
