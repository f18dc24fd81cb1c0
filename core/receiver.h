// The receiving half of every node: a TCP server that admits only local addresses, asks for
// consent once per batch and writes accepted files safely into the download folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/fs/file.h"
#include "core/net/socket.h"
#include "core/protocol.h"

namespace vantrel::receiver {

// <home>/Downloads/Vantrel, composed once when the program starts.
extern const std::filesystem::path DEFAULT_DOWNLOAD_DIR;

inline constexpr double _BATCH_TTL = 600.0;  // seconds an accepted batch is kept once a newer one is recorded
inline constexpr int LISTEN_BACKLOG = 5;     // pending connections
inline constexpr std::chrono::milliseconds ACCEPT_WAIT{1000};  // longest single wait for a connection
inline constexpr std::chrono::seconds STOP_WAIT{5};            // longest wait for the accept thread in stop()
inline constexpr std::string_view UNKNOWN_NAME = "unknown";    // name reported before the offer is read
// Numbered names tried after the first choice before the reception gives up.
inline constexpr int MAX_NUMBERED_NAMES = 100000;

// Consent question: true accepts the offer. May block while the user decides.
using OfferCallback = std::function<bool(const protocol::FileOffer& offer, const net::Endpoint& peer)>;
using ProgressCallback = std::function<void(const std::string& filename, std::uint64_t received, std::uint64_t total)>;
using CompleteCallback = std::function<void(const std::string& filename, const std::filesystem::path& saved)>;
using ErrorCallback = std::function<void(const std::string& filename, const std::string& message)>;
using StatusCallback = std::function<void(const std::string& text)>;

// ReceiverEnvironment is what the server takes from its surroundings; an empty member means the
// real one (steady clock, the volume's free space, is_private_ip, the protocol's time limits).
struct ReceiverEnvironment {
  std::function<double()> monotonic_seconds;
  // Bytes free to this user on the volume that holds the folder.
  std::function<std::uint64_t(const std::filesystem::path& folder)> free_space;
  // Whether a connection from this peer host is admitted at all.
  std::function<bool(std::string_view host)> admits;
  std::chrono::milliseconds handshake_timeout = protocol::SOCKET_TIMEOUT_HANDSHAKE;
  std::chrono::milliseconds transfer_timeout = protocol::SOCKET_TIMEOUT_TRANSFER;
};

// FileReceiverServer listens on an ephemeral port of all IPv4 interfaces and runs one thread per
// admitted connection. Callbacks run on those threads, possibly several at once; any may be
// empty. The destructor stops the server, shuts down connections still in progress (their
// failures are still reported) and joins every thread it started; a consent callback that is
// still deciding is waited for.
class FileReceiverServer {
 public:
  explicit FileReceiverServer(std::filesystem::path download_dir = {}, OfferCallback on_file_offered = {},
                              ProgressCallback on_progress = {}, CompleteCallback on_complete = {},
                              ErrorCallback on_error = {}, StatusCallback on_status = {},
                              ReceiverEnvironment environment = {});
  ~FileReceiverServer();
  FileReceiverServer(const FileReceiverServer&) = delete;
  FileReceiverServer& operator=(const FileReceiverServer&) = delete;

  // Binds 0.0.0.0 on a port the system chooses, starts the accept thread, returns the port.
  int start();
  // Stops accepting. Connections in progress run on until they end.
  void stop();

  // The path the name would be saved under now: inside the download folder, never an existing
  // one. Creates nothing; receptions choose and create in one step.
  std::filesystem::path _unique_path(const std::string& filename) const;

  std::filesystem::path download_dir;
  OfferCallback on_file_offered;
  ProgressCallback on_progress;
  CompleteCallback on_complete;
  ErrorCallback on_error;
  StatusCallback on_status;
  int port = 0;

 private:
  struct Connection;
  struct SavePlan;

  void _accept_loop();
  void _spawn(net::Accepted accepted);
  void _reap_connections();
  void _handle_client(net::Socket& sock, const net::Endpoint& addr);
  bool _ask_consent(const protocol::FileOffer& offer, const net::Endpoint& addr);
  std::pair<std::filesystem::path, fs::File> _create_unique(const std::string& filename) const;
  void _receive_file(net::Socket& sock, fs::File& file, const protocol::FileOffer& offer);
  SavePlan _plan(const std::string& filename) const;

  ReceiverEnvironment _env;

  std::map<std::pair<std::string, std::uint32_t>, double> _accepted_batches;
  std::mutex _batch_lock;

  std::optional<net::Socket> _server_socket;
  std::atomic<bool> _running{false};
  std::thread _thread;
  std::mutex _accept_state_lock;
  std::condition_variable _accept_ended_signal;
  bool _accept_ended = true;

  std::mutex _connections_lock;
  std::list<std::unique_ptr<Connection>> _connections;
};

}  // namespace vantrel::receiver
