/*
 * Names the device behind a transfer, grades how the transfer travelled, and runs the pairing that
 * lets a device be recognised. pair_with connects a socket, completes a TLS handshake over it and
 * runs the initiator on that stream; the peer is stored only on a paired outcome. verified_name
 * later looks up a peer by the same kind of device id.
 */
#include "core/secure/trust.h"

#include <chrono>

#include "core/log.h"
#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/secure/tls_stream.h"
#include "core/text.h"

namespace vantrel::secure {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.secure");
  return instance;
}

}  // namespace

ChannelState channel_state(const transfer::FileRecord& file) {
  // Encryption is tested first, so an unencrypted record is plain even if it carries a
  // verified_name.
  if (!file.encrypted) return ChannelState::plain;
  return file.verified_name.empty() ? ChannelState::unverified : ChannelState::verified;
}

std::string verified_name(const DeviceStore* store, const DeviceId& peer) {
  // No store and an unknown peer both give an empty name, which channel_state treats as unverified
  // once it is in the record.
  if (store == nullptr) return {};
  const std::optional<Device> device = store->find(peer);
  return device ? device->name : std::string();
}

PairingResult pair_with(const std::string& host, std::uint16_t port, TlsContext& context, DeviceStore& store,
                        std::string_view name, const PairingDecide& decide, PairingLimits limits,
                        const std::atomic<bool>* stop) {
  // Declared before tls and so destroyed after it: connect_over only borrows the socket.
  net::Socket socket = net::Socket::tcp();
  if (stop != nullptr) socket.set_stop_flag(stop);
  socket.set_timeout(limits.exchange);
  socket.set_nodelay(true);
  socket.connect(host, port);
  // No resumption: a pairing proves the keys of a full handshake.
  TlsStream tls = TlsStream::connect_over(context, socket, {}, limits.exchange);
  PairingResult result;
  result.peer = tls.peer_id();
  PairingInitiator initiator(tls, pairing_session(tls, context.identity().device_id()), limits);
  result.outcome = initiator.run(decide);
  result.code = initiator.code();
  if (result.outcome == PairingOutcome::paired) {
    store.remember(result.peer, name, std::chrono::system_clock::now());
    logger().info("Paired with %s (%s) at %s", text::escape_for_display(name).c_str(), result.peer.grouped().c_str(),
                  host.c_str());
  } else {
    logger().info("Pairing with %s did not complete", host.c_str());
  }
  return result;
}

}  // namespace vantrel::secure
