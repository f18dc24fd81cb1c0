// Peer discovery: this node announces its receiver port as a `_vantrel._tcp.local.` instance
// and keeps a live table of the other instances it finds, through the embedded multicast DNS
// engine of core/mdns/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
// Most peers listed at once; further ones are left out until some leave.
inline constexpr std::size_t MAX_PEERS = 256;
// The TXT key under which a node says how many files of one accepted batch it takes at once.
// Peers that do not know it ignore it; peers that do not announce it get one file at a time.
inline constexpr const char* FILES_IN_FLIGHT_KEY = "par";
// The TXT keys under which a node says that its receiver also takes encrypted connections (the
// value is the version of that extension, ENCRYPTION_VERSION) and names its device (the first
// bytes of its device id, in base32). Both are hints: nothing is trusted for them.
inline constexpr const char* ENCRYPTION_KEY = "enc";
inline constexpr const char* ENCRYPTION_VERSION = "1";
inline constexpr const char* DEVICE_ID_KEY = "id";
// Longest wait for an instance's service data and address.
inline constexpr std::chrono::milliseconds RESOLVE_TIMEOUT{3000};

// DiscoveredPeer is one peer on the LAN as the peer list shows it.
struct DiscoveredPeer {
  std::string name;      // display name
  std::string host;      // dotted IPv4: the first address resolution reported
  int port = 0;          // TCP port of the peer's receiver
  std::string platform;  // "pc", "android", or "unknown" when the peer announces none
  // Files of one accepted batch the peer takes at once (TXT key FILES_IN_FLIGHT_KEY); 1 when it
  // announces none or no number.
  std::size_t files_in_flight = 1;
  // The peer announces encrypted connections (ENCRYPTION_KEY with ENCRYPTION_VERSION).
  bool encrypted = false;
  // Its device id hint (DEVICE_ID_KEY); empty when it announces none.
  std::string device_hint{};
  bool operator==(const DiscoveredPeer&) const = default;
};

// EngineFactory creates the discovery facility on the one interface with the given address.
// The default factory makes a real engine on UDP port 5353; tests pass engines on a fake network.
using EngineFactory = std::function<std::unique_ptr<mdns::Engine>(const std::string& interface_address)>;

// Called with a fresh copy of the table after each change that came from the network, on the
// discovery facility's event thread, without any lock held (it may call peers()).
using PeersChangedHandler = std::function<void(std::vector<DiscoveredPeer> peers)>;

// What a manager does once started.
enum class Mode {
  announce_and_browse,  // announce this node's receiver and browse for peers
  browse_only,          // only browse: this node does not show up as a receiver
};

// DiscoverySettings are the manager's optional parts; empty members mean the real ones.
struct DiscoverySettings {
  Mode mode = Mode::announce_and_browse;
  EngineFactory make_engine{};              // the facility's maker
  std::function<std::string()> local_ip{};  // the interface address (get_local_ip)
  // Announced as FILES_IN_FLIGHT_KEY when above 0: the receiver's files_in_flight().
  std::size_t files_in_flight = 0;
  // When not empty: announced as DEVICE_ID_KEY, with ENCRYPTION_KEY, since this node's receiver
  // takes encrypted connections.
  std::string device_hint{};
};

// The value of a FILES_IN_FLIGHT_KEY property: a decimal number from 1 to 65535, else 1.
std::size_t parse_files_in_flight(const std::optional<std::string>& value);

// DiscoveryManager announces this node and browses for its peers, keeping them in a table
// ordered by first sight, one entry per host. Each entry remembers the instance it came from,
// and an instance that goes away takes exactly its own entries with it.
class DiscoveryManager {
 public:
  // An absent or empty device name becomes the machine's host name. Starts nothing.
  explicit DiscoveryManager(int port, std::optional<std::string> device_name = std::nullopt,
                            std::string platform = "pc", PeersChangedHandler on_peers_changed = {},
                            DiscoverySettings settings = {});
  // Stops what start() began.
  ~DiscoveryManager();
  DiscoveryManager(const DiscoveryManager&) = delete;
  DiscoveryManager& operator=(const DiscoveryManager&) = delete;

  // A fresh copy of the table in table order.
  std::vector<DiscoveredPeer> peers() const;

  // Announces this node (unless browse-only) and starts browsing; returns once the record is
  // registered (after probing, with the new name written into `_info` after a conflict) and
  // browsing has begun. Failures of the engine reach the caller.
  void start();
  // Cancels browsing, unregisters, closes the engine and empties the table without calling
  // back. Harmless before start() and when called twice. Called while start() waits on the
  // network (from another thread), it ends that start at once: start() then returns.
  void stop();

  // Browse handler, on the engine's event thread. Resolves without waiting, so that one
  // instance that never answers holds up no other.
  void _on_service_state_change(mdns::Engine& zeroconf, const std::string& service_type, const std::string& name,
                                mdns::ServiceStateChange state_change);
  // Removes the entries that came from the instance `service_name` (its full name).
  void _remove_peer_by_instance(const std::string& service_name);

  // The instance name this node is announced under, as the LAN knows it: the device name, or
  // the new name the facility chose after a conflict ("Desk (2)"). Empty before start(), after
  // stop() and in browse-only mode. Safe from any thread.
  std::string announced_name() const;
  // The answer of the resolve started for `name`'s latest event (`ticket`), on the event thread.
  void _on_resolved(const std::string& name, std::uint64_t ticket, const std::optional<mdns::ServiceInfo>& info);

  int port;
  std::string device_name;
  std::string platform;
  std::unique_ptr<mdns::Engine> _mdns;
  std::optional<mdns::ServiceInfo> _info;
  std::unique_ptr<mdns::Browser> _browser;
  mutable std::mutex _lock;

 private:
  // Entry is one row of the table and the full name of the instance it came from.
  struct Entry {
    DiscoveredPeer peer;
    std::string instance;
  };

  const PeersChangedHandler on_peers_changed_;
  const DiscoverySettings settings_;
  std::vector<Entry> _peers;     // keyed by peer.host, in table order; guarded by _lock
  std::string announced_;        // guarded by _lock
  // Instances with a resolve under way, and the ticket of the latest; event thread only.
  std::map<std::string, std::uint64_t> resolving_;
  std::uint64_t next_ticket_ = 0;
  // The host name our own records point at; written by start() before browsing begins.
  std::string own_host_;
  // A start in progress and a stop that asks it to end; under run_lock_.
  std::mutex run_lock_;
  std::condition_variable run_changed_;
  bool starting_ = false;
  bool stop_requested_ = false;
};

// The machine's host name, as the default device name ("localhost" when the system gives none).
std::string machine_host_name();

}  // namespace vantrel::discovery
