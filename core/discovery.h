// Peer discovery: this node announces its receiver port as a `_vantrel._tcp.local.` instance
// and keeps a live table of the other instances it finds, through the embedded multicast DNS
// engine of core/mdns/.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mdns/service.h"

namespace vantrel::mdns {
class Browser;
}

namespace vantrel::discovery {

inline constexpr const char* SERVICE_TYPE = "_vantrel._tcp.local.";

// DiscoveredPeer is one peer on the LAN as the peer list shows it.
struct DiscoveredPeer {
  std::string name;      // display name
  std::string host;      // dotted IPv4: the first address resolution reported
  int port = 0;          // TCP port of the peer's receiver
  std::string platform;  // "pc", "android", or "unknown" when the peer announces none
  bool operator==(const DiscoveredPeer&) const = default;
};

// EngineFactory creates the discovery facility on the one interface with the given address.
// The default factory makes a real engine on UDP port 5353; tests pass engines on a fake network.
using EngineFactory = std::function<std::unique_ptr<mdns::Engine>(const std::string& interface_address)>;

// DiscoveryManager announces this node and browses for its peers, keeping them in a table
// ordered by first sight.
class DiscoveryManager {
 public:
  // An absent or empty device name becomes the machine's host name. Starts nothing.
  explicit DiscoveryManager(int port, std::optional<std::string> device_name = std::nullopt,
                            std::string platform = "pc");
  // The same with the facility's maker and the local-address lookup injected (empty = defaults).
  DiscoveryManager(int port, std::optional<std::string> device_name, std::string platform, EngineFactory make_engine,
                   std::function<std::string()> local_ip = {});
  // Stops what start() began.
  ~DiscoveryManager();
  DiscoveryManager(const DiscoveryManager&) = delete;
  DiscoveryManager& operator=(const DiscoveryManager&) = delete;

  // A fresh copy of the table in table order.
  std::vector<DiscoveredPeer> peers() const;

  // Announces this node and starts browsing; returns once the record is registered (after
  // probing, with the new name written into `_info` after a conflict) and browsing has begun.
  // Failures of the engine reach the caller.
  void start();
  // Cancels browsing, unregisters, closes the engine and empties the table without calling
  // back. Harmless before start() and when called twice.
  void stop();

  // Browse handler, on the engine's event thread.
  void _on_service_state_change(mdns::Engine& zeroconf, const std::string& service_type, const std::string& name,
                                mdns::ServiceStateChange state_change);
  // Removes every peer whose `name` equals the instance name of `service_name` up to its first dot.
  void _remove_peer_by_name(const std::string& service_name);

  int port;
  std::string device_name;
  std::string platform;
  std::unique_ptr<mdns::Engine> _mdns;
  std::optional<mdns::ServiceInfo> _info;
  std::unique_ptr<mdns::Browser> _browser;
  mutable std::mutex _lock;
  std::vector<DiscoveredPeer> _peers;  // keyed by `host`, in table order
  // Called with a fresh copy of the table after each change that came from the network.
  std::function<void(std::vector<DiscoveredPeer>)> on_peers_changed;

 private:
  EngineFactory make_engine_;
  std::function<std::string()> local_ip_;
};

// The machine's host name, as the default device name ("localhost" when the system gives none).
std::string machine_host_name();

}  // namespace vantrel::discovery
