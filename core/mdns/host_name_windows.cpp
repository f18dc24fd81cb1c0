#include <windows.h>

#include "core/mdns/host_name.h"

namespace vantrel::mdns {

std::string system_host_name() {
  wchar_t buffer[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), name.data(), bytes, nullptr, nullptr);
  return name;
}

}  // namespace vantrel::mdns
