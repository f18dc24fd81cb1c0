// Where the Linux auto-start entry lives.
#pragma once

#include <filesystem>

namespace vantrel::platform {

// $XDG_CONFIG_HOME/autostart/vantrel.desktop (default ~/.config). Throws OtherError when
// neither the variable nor a home folder is known.
std::filesystem::path autostart_entry_path();

}  // namespace vantrel::platform
