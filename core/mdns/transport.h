// How the engine sends and receives datagrams, behind an interface so that tests can connect
// several engines through memory instead of sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/socket.h"

namespace vantrel::mdns {

inline constexpr const char* MDNS_GROUP = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;
// Largest datagram payload we send, in bytes (a 1500-byte Ethernet frame less IP and UDP).
inline constexpr std::size_t MAX_PACKET = 1472;

// Datagram is one received packet with its source.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  net::Endpoint source;
};

// Transport carries the engine's datagrams on one IPv4 interface.
class Transport {
 public:
  using Receiver = std::function<void(Datagram)>;
  virtual ~Transport() = default;
  // Begins delivering received datagrams to `receiver`, from a thread of the transport's own.
  virtual void start(Receiver receiver) = 0;
  // Sends to the multicast group (port 5353) on the interface.
  virtual void send_multicast(const std::vector<std::uint8_t>& bytes) = 0;
  // Sends to one endpoint (unicast replies).
  virtual void send_unicast(const std::vector<std::uint8_t>& bytes, const net::Endpoint& to) = 0;
  // Stops delivering; when it returns the receiver is not running and will not run again.
  virtual void close() = 0;
  // Bits of the prefix of the interface's subnet (24 for a /24); 0 when unknown.
  virtual int prefix_length() const { return 0; }
};

// The real transport: UDP port 5353 shared with other responders on the host (SO_REUSEADDR and
// SO_REUSEPORT), group 224.0.0.251 joined on `interface_address` only, IP_MULTICAST_IF that
// address, multicast and unicast TTL 255, multicast loop on.
std::unique_ptr<Transport> make_udp_transport(const std::string& interface_address);

}  // namespace vantrel::mdns
