// A peer named by its address: the HOST:PORT text that `vantrel-cli send` and the app's
// "Add by address…" box take, its checks, and a probe of whether something answers there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::host_port {

// HostPort is a peer given as HOST:PORT: a dotted IPv4 host and a port from 1 to 65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  // "host:port".
  std::string text() const { return host + ":" + std::to_string(port); }
  bool operator==(const HostPort&) const = default;
};

// The form alone: HOST:PORT with a dotted IPv4 host and a decimal port from 1 to 65535, nothing
// around it; anything else (a display name, a host name, IPv6) gives nothing.
std::optional<HostPort> parse_host_port(std::string_view text);

// What the checks of a typed HOST:PORT found.
enum class Check {
  ok,
  not_host_port,  // not of the form HOST:PORT (see parse_host_port)
  not_local,      // well formed, but the host is outside the networks a receiver admits
                  // (security::PRIVATE_NETWORKS: private, link-local, loopback)
};

// CheckedHostPort is the parse and its check together; `address` is set whenever the form was
// right (also for not_local, so a message can name it).
struct CheckedHostPort {
  Check check = Check::not_host_port;
  std::optional<HostPort> address;
};

// Parses `text` and checks that its host lies in a network a receiver admits: a node only takes
// files from such addresses, so a peer elsewhere would refuse this one too.
CheckedHostPort check_host_port(std::string_view text);

// How long the probe of an address may take, connect and close together.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{3000};

// Whether something answers at `address`: a TCP connection is made within `limit`. Once
// connected, a message header with a command no receiver takes (0x00) goes out before the
// close: a receiver ends such a connection without a question and without a failure report,
// where an empty one would count there as a failed transfer. Never throws.
bool probe(const HostPort& address, std::chrono::milliseconds limit = PROBE_TIMEOUT);

}  // namespace vantrel::host_port
