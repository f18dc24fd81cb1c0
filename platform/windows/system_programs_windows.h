// Helper programs of Windows itself (explorer), found by full path in the system folders, so
// that a program of the same name in the current folder (a received explorer.exe in the folder
// a "Send to" started us from) is never what runs.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel::platform {

// The full path of the program `name` ("explorer" or "explorer.exe") in the system folder or,
// failing that, the Windows folder. A name with a folder in it is taken as it is. Throws
// OtherError when neither folder holds it.
std::filesystem::path system_program(std::string_view name);

}  // namespace vantrel::platform
