// How a sender reaches a receiver: plain or encrypted connections, and the encrypted ones kept
// between the files of a batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/net/socket.h"
#include "core/net/stream.h"
#include "core/secure/tls_stream.h"

namespace vantrel::secure {

// Reach says which channel a sender uses toward a peer.
enum class Reach {
  plain,      // the plain protocol: peers that do not announce encryption (phones, older nodes)
  encrypted,  // TLS only: a failed handshake fails the transfer, it is never retried in plain
  probe,      // TLS when the peer answers it, else plain: a peer known only by its address
};

// Link is one connection to a receiver: the socket, and the TLS session over it when encrypted.
struct Link {
  std::unique_ptr<net::Socket> socket;
  std::unique_ptr<TlsStream> tls;  // after `socket`: it ends (sending its closing alert) first
  bool reused = false;             // it carried an earlier file

  explicit operator bool() const { return socket != nullptr; }
  bool encrypted() const { return tls != nullptr; }
  net::Stream& stream() { return tls ? static_cast<net::Stream&>(*tls) : *socket; }
};

// Connector keeps, for one sender, the encrypted links whose last file ended in step with the
// receiver (saved, or refused), so that the next file to that receiver goes over one of them
// instead of a new connection; and remembers which receivers given by address answered TLS.
// Safe to use from any thread.
class Connector {
 public:
  // Links kept per receiver at most (the most files of a batch in flight at once).
  static constexpr std::size_t MAX_KEPT_PER_PEER = 32;
  // A kept link is used within this time, well before the receiver's wait for a next offer
  // ends, or closed.
  static constexpr std::chrono::seconds KEEP_FOR{15};

  // `context` is this node's TLS side; null: plain links only (encrypted ones fail).
  explicit Connector(std::shared_ptr<TlsContext> context);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  TlsContext* context() const { return context_.get(); }

  // A kept link to host:port that is still open, or an empty one.
  Link take(const std::string& host, std::uint16_t port);
  // Keeps `link` for the next file to host:port (closes it when there is no room).
  void keep(const std::string& host, std::uint16_t port, Link link);
  // Closes every kept link, each with its closing alert.
  void close_all();

  // What a probe of host:port found: true for TLS, false for plain; nothing when not probed.
  std::optional<bool> probed(const std::string& host, std::uint16_t port) const;
  void remember_probe(const std::string& host, std::uint16_t port, bool answers_tls);

  // Whether a file of the batch was accepted over a link of this connector: its next small
  // files may be offered ahead of their answers.
  bool accepted(std::uint32_t batch_id) const;
  void note_accepted(std::uint32_t batch_id);

 private:
  struct Kept {
    Link link;
    std::chrono::steady_clock::time_point since;
  };
  using Key = std::pair<std::string, std::uint16_t>;

  const std::shared_ptr<TlsContext> context_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<Kept>> kept_;
  std::map<Key, bool> probes_;
  std::set<std::uint32_t> accepted_;
};

}  // namespace vantrel::secure
