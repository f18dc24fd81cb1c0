// The per-session folder of the single-instance lock and its raise channel.
#pragma once

#include <filesystem>

namespace vantrel::platform {

// $XDG_RUNTIME_DIR when set and absolute; otherwise a private folder vantrel-<uid> under /tmp,
// created with mode 0700 and refused when another user owns it. Throws OtherError.
std::filesystem::path runtime_dir();

// Names inside it.
inline constexpr const char* INSTANCE_LOCK_NAME = "vantrel.lock";
inline constexpr const char* RAISE_SOCKET_NAME = "vantrel.sock";

}  // namespace vantrel::platform
