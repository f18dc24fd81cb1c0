// UTF-8 and UTF-16 conversions and system error texts for the Windows backend: the core's own,
// under the names the platform code uses.
#pragma once

#include <windows.h>

#include <string>

#include "core/sys/wide.h"
#include "core/sys/win_error.h"

namespace vantrel::platform {

using sys::narrow;
using sys::wide;

// "[WinError <code>] <the system's message>".
inline std::string error_text(DWORD code) { return sys::win_error_text(code); }

}  // namespace vantrel::platform
