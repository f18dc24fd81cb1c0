#include <windows.h>

#include <cstring>

#include "platform/packaged.h"

namespace vantrel::platform {
namespace {

// GetCurrentPackageFullName's answer for a process without a package (APPMODEL_ERROR_NO_PACKAGE).
constexpr LONG NO_PACKAGE = 15700;

using GetCurrentPackageFullNameFn = LONG(WINAPI*)(UINT32*, PWSTR);

}  // namespace

bool is_msix() {
  // Looked up at run time: older systems (and the MinGW headers) do not have it.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  const FARPROC found = GetProcAddress(kernel, "GetCurrentPackageFullName");
  if (found == nullptr) return false;
  GetCurrentPackageFullNameFn get_name = nullptr;
  static_assert(sizeof get_name == sizeof found);
  std::memcpy(&get_name, &found, sizeof get_name);
  UINT32 length = 0;
  return get_name(&length, nullptr) != NO_PACKAGE;
}

}  // namespace vantrel::platform
