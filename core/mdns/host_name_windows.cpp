/*
 * Reads the DNS host name as UTF-16 and narrows it.
 */
#include <windows.h>

#include "core/mdns/host_name.h"
#include "core/sys/wide.h"

namespace vantrel::mdns {

std::string system_host_name() {
  wchar_t buffer[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  // On success, size holds the length without the terminating null.
  return sys::narrow(std::wstring_view(buffer, size));
}

}  // namespace vantrel::mdns
