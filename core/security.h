// Address tests: which peers the receiver admits, and this machine's primary LAN address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::security {

// One row of the private-network table: a network in CIDR text and its kind.
struct PrivateNetwork {
  std::string_view cidr;
  std::string_view kind;
};

// The private, link-local and loopback networks, IPv4 first.
extern const std::vector<PrivateNetwork> PRIVATE_NETWORKS;

// True when `ip_str` is an IPv4 or IPv6 address inside one of PRIVATE_NETWORKS (each address
// compared only with networks of its own family); false for anything else, never a failure.
bool is_private_ip(std::string_view ip_str);

// This machine's primary LAN IPv4 address in dotted form (the source address of the route to
// a public address; nothing is sent), or "127.0.0.1" when there is none.
std::string get_local_ip();
// The same, with the route looked up towards `probe_host` on port 80 instead of the fixed
// public address.
std::string get_local_ip(const std::string& probe_host);

}  // namespace vantrel::security
