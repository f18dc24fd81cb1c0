/*
 * Detects Wine by an ntdll.dll export that Windows itself does not have.
 */
#include <windows.h>

#include "tests/support/host_system.h"

namespace vantrel::test {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vantrel::test
