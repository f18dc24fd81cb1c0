// The encrypted channel: TLS 1.3 over an already connected socket, behind the same Stream
// interface as a plain socket. Both ends present their identity's certificate; at this stage any
// certificate is taken, and the peer's device id is recorded for the caller to show or check.
// The time limits and failures are those of net::Stream: a peer that does not speak TLS, or
// bytes changed in flight, fail as FormatError (or ConnectionClosedError when the peer gave up
// first), a stalled handshake as TimeoutError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/socket.h"
#include "core/net/stream.h"
#include "core/secure/device_id.h"
#include "core/secure/identity.h"

namespace vantrel::secure {

// TlsContext is the channel's settings for one identity (TLS 1.3 only; AES-GCM or
// ChaCha20-Poly1305; X25519 or P-256; Ed25519 or ECDSA P-256 signatures) with the client side's
// store of sessions to resume, kept per peer so that a new connection to a peer seen before skips
// the signatures of a full handshake. One per process, shared by every connection; safe to use
// from any thread. The streams made with it keep what they need of it alive.
class TlsContext {
 public:
  // Resumable sessions kept per peer (each is used once), and peers kept at most.
  static constexpr std::size_t MAX_SESSIONS_PER_PEER = 4;
  static constexpr std::size_t MAX_PEERS = 256;

  // Throws OtherError when the library refuses the identity or the settings.
  explicit TlsContext(const Identity& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const Identity& identity() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class TlsStream;
};

// This install's TLS side, over the identity kept in `folder` (made there at the first start);
// null, with an ERROR in the log, when the identity can be neither read nor made: the node then
// speaks the plain protocol only.
std::shared_ptr<TlsContext> load_node_context(const std::filesystem::path& folder = Identity::default_folder());

class TlsStream final : public net::Stream {
 public:
  // Longest wait for the peer to take this side's closing alert, in milliseconds.
  static constexpr std::chrono::milliseconds CLOSE_LIMIT{1000};

  // The client's handshake over `socket`, within `limit` for the whole handshake. `peer` names
  // the peer for resuming sessions (its address and port, for example); empty: no resumption.
  static TlsStream connect(TlsContext& context, net::Socket socket, const std::string& peer,
                           std::chrono::milliseconds limit);
  // The server's handshake over `socket`, within `limit`. `already_read` holds the bytes the
  // caller has taken from the socket before (the first byte, which told it that a TLS handshake
  // starts); the handshake reads them first.
  static TlsStream accept(TlsContext& context, net::Socket socket, std::chrono::milliseconds limit,
                          std::string_view already_read = {});
  // The same over a socket that the caller keeps (and closes), which must outlive the stream: its
  // owner may shut it down from another thread to end the stream's waits. Closing the stream
  // sends the closing alert and leaves the socket open.
  static TlsStream connect_over(TlsContext& context, net::Socket& socket, const std::string& peer,
                           std::chrono::milliseconds limit);
  static TlsStream accept_over(TlsContext& context, net::Socket& socket, std::chrono::milliseconds limit,
                          std::string_view already_read = {});

  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  // Closes as close() does.
  ~TlsStream() override;

  // The device id of the key in the peer's certificate.
  const DeviceId& peer_id() const;
  // `length` bytes that only the two ends of this session can compute, bound to `label` (the
  // TLS exporter, RFC 8446 section 7.5, with no context): a man in the middle who ends one session
  // and starts another gets different bytes on each. Throws OtherError when the library refuses.
  std::string export_keying_material(std::string_view label, std::size_t length) const;
  // True when the handshake resumed an earlier session instead of a full one.
  bool resumed() const;
  // The socket below (for its address and options); reading or writing it directly breaks the
  // channel.
  net::Socket& socket();

  std::size_t receive(void* buffer, std::size_t size) override;
  void send_all(const void* data, std::size_t size) override;
  std::size_t send_file(fs::File& file, std::uint64_t offset, std::size_t count) override;
  bool peer_closed() const noexcept override;
  void set_timeout(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds timeout() const override;
  void set_stop_flag(const std::atomic<bool>* flag) override;
  void shutdown() noexcept override;
  // Sends the closing alert (waiting at most CLOSE_LIMIT) and closes the socket it owns.
  void close() noexcept override;

  struct State;

 private:
  explicit TlsStream(std::unique_ptr<State> state);
  static TlsStream client(std::unique_ptr<State> state, TlsContext& context, const std::string& peer,
                          std::chrono::milliseconds limit);
  static TlsStream server(std::unique_ptr<State> state, std::chrono::milliseconds limit,
                          std::string_view already_read);
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::secure
