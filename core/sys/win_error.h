// Texts of Windows error codes, for the Windows backends only (included by *_windows.cpp).
#pragma once

#include <string>

namespace vantrel::sys {

// "[WinError <code>] <the system's message>", the message in UTF-8 without its line end.
std::string win_error_text(unsigned long code);

}  // namespace vantrel::sys
