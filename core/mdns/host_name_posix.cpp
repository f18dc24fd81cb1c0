/*
 * Reads the host name through gethostname.
 */
#include <unistd.h>

#include <climits>

#include "core/mdns/host_name.h"

namespace vantrel::mdns {

std::string system_host_name() {
  char buffer[256] = {};
  // The zeroed last byte still terminates a truncated name.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

}  // namespace vantrel::mdns
