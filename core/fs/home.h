// The current user's home (profile) folder, as the environment gives it.
#pragma once

#include <filesystem>

namespace vantrel::fs {

// HOME on Linux (the password database when unset), USERPROFILE on Windows; the current folder
// when neither says anything.
std::filesystem::path home_folder();

}  // namespace vantrel::fs
