/*
 * Turns typed text into an address in two stages, first the form and then the network its host
 * lies in, and separately tries an address with a real TCP connection. check_host_port() builds on
 * parse_host_port(), while probe() takes a finished HostPort and reports an exception from the
 * socket as false.
 */
#include "core/host_port.h"

#include <exception>

#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/security.h"

namespace vantrel::host_port {

namespace {

// A command byte that no version of the protocol defines.
constexpr std::uint8_t PROBE_COMMAND = 0x00;

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits keep the value below 100000, so the sum cannot overflow. Leading zeros
  // count towards the length: "00080" gives 80, "000080" is refused.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long port = 0;
  for (const char digit : port_text) port = port * 10 + (digit - '0');
  if (port < 1 || port > 65535) return std::nullopt;
  if (!net::parse_ipv4(host)) return std::nullopt;
  return HostPort{host, static_cast<std::uint16_t>(port)};
}

CheckedHostPort check_host_port(std::string_view text) {
  CheckedHostPort checked;
  checked.address = parse_host_port(text);
  // Check starts as not_host_port, so a failed parse returns with the right result already in
  // place.
  if (!checked.address) return checked;
  checked.check = security::is_private_ip(checked.address->host) ? Check::ok : Check::not_local;
  return checked;
}

bool probe(const HostPort& address, std::chrono::milliseconds limit) {
  try {
    net::Socket socket = net::Socket::tcp();
    socket.set_timeout(limit);
    socket.connect(address.host, address.port);
    std::string header(protocol::MAGIC);
    header += static_cast<char>(protocol::VERSION);
    header += static_cast<char>(PROBE_COMMAND);
    try {
      socket.send_all(header.data(), header.size());
    } catch (const std::exception&) {
      // Connected is enough: something answered.
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantrel::host_port
