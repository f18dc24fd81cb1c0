// UTF-8 and UTF-16 conversions for the Windows backends only (included by *_windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::sys {

// `utf8` as UTF-16, the system's text form.
std::wstring wide(std::string_view utf8);
// `utf16` as UTF-8.
std::string narrow(std::wstring_view utf16);

}  // namespace vantrel::sys
