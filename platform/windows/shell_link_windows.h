// Shell links (.lnk files) written and read through the shell's own COM objects, so that a path
// is handed over as a parameter and never passes through a script or a command line.
#pragma once

#include <filesystem>

namespace vantrel::platform {

// ShellLink is what a link holds: the file it starts and the icon it shows.
struct ShellLink {
  std::filesystem::path target;
  std::filesystem::path icon;
  int icon_index = 0;
};

// Saves `link` as the shell link file `file`, replacing one already there. Throws OtherError
// with the system's text on failure.
void save_shell_link(const std::filesystem::path& file, const ShellLink& link);

// Reads back the shell link file `file`. Throws OtherError with the system's text on failure.
ShellLink read_shell_link(const std::filesystem::path& file);

}  // namespace vantrel::platform
