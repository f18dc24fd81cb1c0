#include <atomic>
#include <thread>

#include "core/errors.h"
#include "core/mdns/transport.h"

namespace vantrel::mdns {

namespace {

constexpr std::chrono::milliseconds RECEIVE_SLICE{200};  // how soon close() is noticed
constexpr std::size_t RECEIVE_BUFFER = 9000;  // bytes: the largest multicast DNS packet

// UdpTransport is the real transport on UDP port 5353 of one interface.
class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(std::string interface_address) : interface_(std::move(interface_address)) {
    socket_ = net::Socket::udp();
    // Other responders on this host hold 5353 too; both options are needed on Linux to share it.
    socket_.set_reuse_address(true);
    socket_.set_reuse_port(true);
    socket_.bind("", MDNS_PORT);
    socket_.join_multicast(MDNS_GROUP, interface_);
    socket_.set_multicast_interface(interface_);
    socket_.set_multicast_ttl(255);
    socket_.set_unicast_ttl(255);
    socket_.set_multicast_loop(true);
    socket_.set_timeout(RECEIVE_SLICE);
    address_ = net::parse_ipv4(interface_).value_or(0);
    prefix_length_ = net::interface_prefix_length(interface_).value_or(0);
  }

  ~UdpTransport() override { close(); }

  void start(Receiver receiver) override {
    receiver_ = std::move(receiver);
    thread_ = std::thread([this] { run(); });
  }

  void send_multicast(const std::vector<std::uint8_t>& bytes) override {
    socket_.send_to(bytes.data(), bytes.size(), net::Endpoint{MDNS_GROUP, MDNS_PORT});
  }

  void send_unicast(const std::vector<std::uint8_t>& bytes, const net::Endpoint& to) override {
    socket_.send_to(bytes.data(), bytes.size(), to);
  }

  int prefix_length() const override { return prefix_length_; }

  void close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_.valid()) {
      socket_.leave_multicast(MDNS_GROUP, interface_);
      socket_.close();
    }
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
    while (!stop_) {
      net::Endpoint from;
      std::optional<std::size_t> got;
      try {
        got = socket_.receive_from(buffer.data(), buffer.size(), from);
      } catch (const TransferError&) {
        // A transient receive error (for example an ICMP error queued on the socket): go on
        // after a pause, so a lasting one does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!got) continue;
      // Only neighbours on the link speak multicast DNS (RFC 6762 section 11): a packet from
      // any other source is forged or routed in, and is dropped.
      const auto source = net::parse_ipv4(from.host);
      if (!source || !net::same_subnet(*source, address_, prefix_length_)) continue;
      receiver_(Datagram{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), from});
    }
  }

  std::string interface_;
  std::uint32_t address_ = 0;
  int prefix_length_ = 0;  // of the interface's subnet; 0 when unknown (every source is taken)
  net::Socket socket_;
  Receiver receiver_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Transport> make_udp_transport(const std::string& interface_address) {
  return std::make_unique<UdpTransport>(interface_address);
}

}  // namespace vantrel::mdns
