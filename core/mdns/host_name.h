// The machine's host name as the operating system reports it.
#pragma once

#include <string>

namespace vantrel::mdns {

// The host name in UTF-8, or empty when the system gives none.
std::string system_host_name();

}  // namespace vantrel::mdns
