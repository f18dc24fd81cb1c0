/*
 * Decides whether an address literal lies in a private, link-local or loopback range, and finds
 * the local address the system would use for outgoing traffic. Text is parsed strictly into bytes
 * in network order, then compared bit by bit with the table's networks, which are parsed once and
 * kept. Malformed text yields an empty optional in the parsers and ends as false in is_private_ip.
 */
#include "core/security.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/net/socket.h"

namespace vantrel::security {

// Each row must be a valid address, a slash and a decimal prefix: parse_network does not check
// them.
const std::vector<PrivateNetwork> PRIVATE_NETWORKS = {
    {"10.0.0.0/8", "IPv4 private"},      {"172.16.0.0/12", "IPv4 private"}, {"192.168.0.0/16", "IPv4 private"},
    {"169.254.0.0/16", "IPv4 link-local"}, {"127.0.0.0/8", "IPv4 loopback"},  {"fe80::/10", "IPv6 link-local"},
    {"fc00::/7", "IPv6 unique local"},   {"::1/128", "IPv6 loopback"},
};

namespace {

// Address is a parsed IPv4 (4 bytes used) or IPv6 (16 bytes) address in network byte order.
struct Address {
  // Keeps the families apart in contains, since an IPv4 address also occupies the front of the
  // 16-byte array.
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Dotted quad: four decimal parts of one to three digits, each at most 255, no leading zeros
// (a leading zero reads as octal to some parsers, so such text is refused as ambiguous).
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 3;
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // its third part, "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Three digits give at most 999, so value cannot overflow before this check.
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

// Colon-separated groups of one to four hex digits; `allow_v4_tail` lets the final group be a
// dotted quad (two groups). Appends 16-bit values to `out`; false on any malformed part.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  // Lets either side of "::" be empty; wholly empty text is still refused by parse_v6, which then
  // requires eight groups.
  if (text.empty()) return true;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4_tail && group.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(group);
      if (!v4) return false;
      // Packs two bytes per group, high byte first: 192.168 becomes 0xc0a8.
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // The empty test also catches a trailing colon, as in "1:", and a third colon next to "::".
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (const char c : group) {
      const auto d = hex_digit(c);
      if (!d) return false;
      value = value * 16 + static_cast<unsigned>(*d);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  // A zone ("%eth0") names an interface, not part of the address; it must not be empty.
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos || zone.find('/') != std::string_view::npos)
      return std::nullopt;
    text = text.substr(0, percent);
  }
  // Groups before "::" go into head and those after it into tail; without "::" head must hold all
  // eight.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // At most seven written groups, so "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
  }
  // The tail is aligned to the end and the zeros between remain from the initialiser: in "fe80::1"
  // the tail has one group, so it starts at group 7 and fills bytes 14 and 15.
  const std::size_t tail_start = 8 - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    out[2 * (tail_start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
    out[2 * (tail_start + i) + 1] = static_cast<std::uint8_t>(tail[i] & 0xff);
  }
  return out;
}

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  if (auto v4 = parse_v4(text)) {
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
    return a;
  }
  // Text that is not a dotted quad and has no colon, such as a host name, is refused here without
  // any lookup.
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (auto v6 = parse_v6(text)) {
    a.v6 = true;
    a.bytes = *v6;
    return a;
  }
  return std::nullopt;
}

// Network is one row of PRIVATE_NETWORKS in parsed form.
struct Network {
  Address base;
  unsigned prefix = 0;
};

Network parse_network(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  Network n;
  n.base = *parse_address(cidr.substr(0, slash));
  for (const char c : cidr.substr(slash + 1)) n.prefix = n.prefix * 10 + static_cast<unsigned>(c - '0');
  return n;
}

bool contains(const Network& network, const Address& address) {
  if (network.base.v6 != address.v6) return false;
  unsigned bits = network.prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // The shift moves ones into the low byte and the cast drops the rest: take 4 gives 0x0ff0,
    // kept as 0xf0.
    const auto mask = static_cast<std::uint8_t>(0xff00u >> take);
    if ((network.base.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

const std::vector<Network>& parsed_networks() {
  // Built on the first call and shared afterwards; C++ makes this initialisation safe when threads
  // race to it.
  static const std::vector<Network> networks = [] {
    std::vector<Network> out;
    for (const auto& row : PRIVATE_NETWORKS) out.push_back(parse_network(row.cidr));
    return out;
  }();
  return networks;
}

// Where the route probe points: a well-known public resolver (only the route is looked up).
constexpr const char* ROUTE_PROBE_HOST = "8.8.8.8";
constexpr std::uint16_t ROUTE_PROBE_PORT = 80;

}  // namespace

bool is_private_ip(std::string_view ip_str) {
  const auto address = parse_address(ip_str);
  // False therefore also covers text that is no address, not just public addresses.
  if (!address) return false;
  for (const auto& network : parsed_networks())
    if (contains(network, *address)) return true;
  return false;
}

std::string get_local_ip() { return get_local_ip(ROUTE_PROBE_HOST); }

std::string get_local_ip(const std::string& probe_host) {
  try {
    net::Socket probe = net::Socket::udp();
    // Connecting a UDP socket sends no packet; it makes the system pick a route and with it the
    // local address read next.
    probe.connect_datagram(probe_host, ROUTE_PROBE_PORT);
    return probe.local_endpoint().host;
  } catch (const std::exception&) {
    // Any standard exception from the probe, for instance when there is no route, gives loopback,
    // so callers get an address rather than an error.
    return "127.0.0.1";
  }
}

}  // namespace vantrel::security
