// UTF-8 and UTF-16 conversions and system error texts for the Windows backend.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vantrel::platform {

std::wstring wide(std::string_view utf8_text);
std::string narrow(std::wstring_view wide_text);

// The system's message for an error code, with the code.
std::string error_text(DWORD code);

}  // namespace vantrel::platform
