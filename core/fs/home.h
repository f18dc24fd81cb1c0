// The current user's home (profile) folder, as the environment gives it.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::fs {

// HOME on Linux (the password database when unset), USERPROFILE on Windows (HOMEDRIVE and
// HOMEPATH when unset); nothing when none of them says anything.
std::optional<std::filesystem::path> home_folder();

}  // namespace vantrel::fs
