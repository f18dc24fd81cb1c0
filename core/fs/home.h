// The current user's home (profile) folder and local application data folder, as the
// environment gives them.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::fs {

// HOME on Linux (the password database when unset), USERPROFILE on Windows (HOMEDRIVE and
// HOMEPATH when unset); nothing when none of them says anything.
std::optional<std::filesystem::path> home_folder();

// The folder for the user's local application data: LOCALAPPDATA on Windows, XDG_DATA_HOME
// (default ~/.local/share) on Linux; the home folder when the variable is unset on Windows.
// Throws OtherError when neither is known.
std::filesystem::path local_data_folder();

}  // namespace vantrel::fs
