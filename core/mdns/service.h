// The values that cross the multicast DNS engine's public boundary: a service record as it is
// registered or resolved, its TXT properties, and the kinds of browse event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::mdns {

class Engine;

// TxtEntry is one DNS-SD TXT property: a key and, unless it is a boolean key, a value. Both
// are byte strings; "key" (no value) and "key=" (empty value) are different entries.
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtEntry&) const = default;
};

// ServiceInfo is one service instance: what register_service announces and resolve returns.
struct ServiceInfo {
  std::string type;                     // "_vantrel._tcp.local." (with the trailing dot)
  std::string name;                     // full name: instance label, a dot, `type`
  std::uint16_t port = 0;
  std::vector<TxtEntry> properties;     // in announcement order
  std::vector<std::string> addresses;   // dotted IPv4
  std::string server;                   // the host name the SRV record points to (resolved records)

  // The instance label: `name` without the trailing ".<type>". Dots inside it are kept.
  std::string instance() const;
};

// ServiceStateChange is the kind of one browse event.
enum class ServiceStateChange { Added, Updated, Removed };

const char* to_string(ServiceStateChange change);

// BrowseHandler receives browse events on the engine's event thread, one at a time: the
// engine, the browsed type, the instance's full name and the kind of change.
using BrowseHandler =
    std::function<void(Engine& engine, const std::string& service_type, const std::string& name, ServiceStateChange change)>;

}  // namespace vantrel::mdns
