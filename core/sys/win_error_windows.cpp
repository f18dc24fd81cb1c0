/*
 * Asks Windows for the text of an error code, trims its end and puts the code in front.
 */
#include <windows.h>

#include <string>

#include "core/sys/wide.h"
#include "core/sys/win_error.h"

namespace vantrel::sys {

std::string win_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store the address of its own buffer, hence the cast of &buffer
  // and the LocalFree after the copy.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();

  std::string message = narrow(wide);
  if (message.empty()) message = "Unknown error";
  return "[WinError " + std::to_string(code) + "] " + message;
}

}  // namespace vantrel::sys
