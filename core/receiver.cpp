#include "core/receiver.h"

#include <algorithm>
#include <exception>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/fs/download_mark.h"
#include "core/fs/home.h"
#include "core/fs/names.h"
#include "core/log.h"
#include "core/net/deadline.h"
#include "core/secure/messages.h"
#include "core/secure/pairing.h"
#include "core/secure/trust.h"
#include "core/security.h"
#include "core/text.h"

namespace vantrel::receiver {

// Without a known home folder, below the current folder.
const std::filesystem::path DEFAULT_DOWNLOAD_DIR =
    fs::home_folder().value_or(std::filesystem::path(".")) / "Downloads" / "Vantrel";

namespace stdfs = std::filesystem;
using protocol::FileOffer;

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.receiver");
  return instance;
}

// The peer address pair as the log lines write it: ('192.168.1.20', 50123).
std::string address_pair(const net::Endpoint& addr) {
  return "('" + addr.host + "', " + std::to_string(addr.port) + ")";
}

void send_response(net::Stream& sock, std::uint8_t command) {
  const std::string bytes = protocol::encode_response(command);
  sock.send_all(bytes.data(), bytes.size());
}

// True when anything at all, a dangling link included, sits at the path, or the path cannot
// be examined (which makes it no place to create a file either).
bool taken(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  return status.type() != stdfs::file_type::not_found;
}

// A fresh random name for the hidden file of a reception.
std::string temporary_name() {
  thread_local std::mt19937_64 random{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name(TEMP_PREFIX);
  std::uint64_t bits = random();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += DIGITS[bits & 0xF];
  name += TEMP_SUFFIX;
  return name;
}

bool is_temporary_name(const std::string& name) {
  return name.size() == TEMP_PREFIX.size() + 16 + TEMP_SUFFIX.size() && name.starts_with(TEMP_PREFIX) &&
         name.ends_with(TEMP_SUFFIX) &&
         name.find_first_not_of("0123456789abcdef", TEMP_PREFIX.size()) == name.size() - TEMP_SUFFIX.size();
}

// The text of a caught failure.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// PrefixedSource hands out a byte already taken from the connection, then reads on.
class PrefixedSource final : public protocol::ByteSource {
 public:
  PrefixedSource(char first, protocol::ByteSource& rest) : first_(first), rest_(rest) {}
  std::size_t receive(void* buffer, std::size_t size) override {
    if (size == 0) return 0;
    if (!used_) {
      used_ = true;
      *static_cast<char*>(buffer) = first_;
      return 1;
    }
    return rest_.receive(buffer, size);
  }

 private:
  char first_;
  bool used_ = false;
  protocol::ByteSource& rest_;
};

// What is left of `deadline`, at least a millisecond (zero would mean no limit at all): a wait
// that starts after the deadline ends at once as timed out, where its failure is handled.
std::chrono::milliseconds left_of(const net::Deadline& deadline) {
  const int left = deadline.remaining_ms();
  if (left < 0) return std::chrono::milliseconds(0);  // the deadline sets no limit
  return std::chrono::milliseconds(left == 0 ? 1 : left);
}

}  // namespace

// Connection is one admitted connection, served by a thread of the pool. The socket's handle is
// only closed under `socket_lock`, so that the destructor's shutdown never reaches a handle
// number the system has already given to someone else.
struct FileReceiverServer::Connection {
  net::Socket socket;
  net::Endpoint peer;
  std::mutex socket_lock;
  double opened = 0;                 // monotonic seconds when it was admitted
  std::atomic<bool> offered{false};  // the whole offer has arrived
  std::atomic<bool> answered{false};  // the offer was answered: its data is coming, or it is closing
  bool shed = false;                 // shut down to free a descriptor; under _connections_lock
  std::atomic<bool> finished{false};  // its thread is done with it
};

// SavePlan is where a name goes: the first choice (inside the download folder, through links
// resolved) and the parts of the numbered names tried when it is taken.
struct FileReceiverServer::SavePlan {
  stdfs::path first;
  bool first_absent = false;  // the planning found nothing at `first`, so it need not look again
  std::string stem;
  std::string suffix;
  std::size_t top_level_units = fs::MAX_LEVEL_UNITS;  // longest name that fits at the top
  stdfs::path numbered(const stdfs::path& folder, int n) const {
    return folder /
           fs::path_from_utf8(fs::fit_level(stem, " (" + std::to_string(n) + ")" + suffix, top_level_units));
  }
};

FileReceiverServer::FileReceiverServer(stdfs::path download_dir_, ReceiverHandlers handlers,
                                       ReceiverEnvironment environment)
    : download_dir(download_dir_.empty() ? DEFAULT_DOWNLOAD_DIR : std::move(download_dir_)),
      _handlers(std::move(handlers)),
      _env(std::move(environment)) {
  if (!_env.monotonic_seconds) {
    _env.monotonic_seconds = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!_env.free_space) _env.free_space = [](const stdfs::path& folder) { return stdfs::space(folder).available; };
  if (!_env.admits) _env.admits = [](std::string_view host) { return security::is_private_ip(host); };
  std::error_code ec;
  stdfs::create_directories(download_dir, ec);
  if (ec) throw OtherError("Cannot create the download folder " + fs::path_to_utf8(download_dir) + ": " + ec.message());
  download_dir = stdfs::absolute(download_dir);
}

FileReceiverServer::~FileReceiverServer() {
  if (_running || _thread.joinable()) stop();
  // stop() gives the accept thread a bounded wait; here it must end whatever it takes.
  if (_thread.joinable()) _thread.join();
  _server_socket.reset();
  std::list<std::unique_ptr<Connection>> live;
  {
    std::lock_guard lock(_connections_lock);
    live.swap(_connections);
  }
  for (auto& connection : live) {
    std::lock_guard lock(connection->socket_lock);
    connection->socket.shutdown();  // wakes a read or write in progress; closed handles are skipped
  }
  _workers.join();
}

std::size_t FileReceiverServer::files_in_flight() const {
  // A quarter of the places in all at most: the batch's files still finishing on this side and
  // other peers keep room beside it.
  return std::max<std::size_t>(1, std::min(FILES_IN_FLIGHT, _env.max_connections / 4));
}

int FileReceiverServer::start() {
  if (_running) return port;
  if (_thread.joinable()) _thread.join();  // left by a stop() that gave up waiting
  net::Socket listener = net::Socket::tcp();
  listener.set_reuse_address(true);
  listener.bind("0.0.0.0", 0);
  listener.listen(LISTEN_BACKLOG);
  listener.set_timeout(ACCEPT_WAIT);
  port = listener.local_endpoint().port;
  _server_socket = std::move(listener);
  {
    std::lock_guard lock(_accept_state_lock);
    _accept_ended = false;
  }
  {
    std::lock_guard lock(_questions_lock);
    _questions_withdrawn = false;
  }
  _running = true;
  _thread = std::thread([this] { _accept_loop(); });
  try {
    _workers.post([this] { _remove_leftovers(); });
  } catch (const std::system_error& e) {
    logger().debug("Leftover files not looked for: %s", e.what());
  }
  logger().info("TCP server listening on port %d", port);
  return port;
}

void FileReceiverServer::stop() {
  {
    std::lock_guard lock(_accept_state_lock);
    _running = false;
  }
  _accept_ended_signal.notify_all();
  {
    // No connection may go on waiting for an answer once the server stops.
    std::lock_guard lock(_questions_lock);
    _questions_withdrawn = true;
    for (const auto& question : _questions) question->close(consent::State::withdrawn);
  }
  // Shutting the listener down wakes the accept wait at once where the system supports it;
  // elsewhere the loop notices the cleared flag within ACCEPT_WAIT. The handle is closed only
  // once the accept thread is gone, so that thread never uses a closed handle.
  if (_server_socket) _server_socket->shutdown();
  if (_thread.joinable()) {
    std::unique_lock lock(_accept_state_lock);
    if (_accept_ended_signal.wait_for(lock, STOP_WAIT, [this] { return _accept_ended; })) {
      lock.unlock();
      _thread.join();
    }
  }
  if (!_thread.joinable()) _server_socket.reset();
  logger().info("TCP server stopped");
}

void FileReceiverServer::_accept_loop() {
  std::set<std::string> failures_seen;
  while (_running) {
    std::optional<net::Accepted> accepted;
    std::exception_ptr failure;
    try {
      accepted = _server_socket->accept();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!_running) break;  // the listener was shut down by stop()
      // Out of descriptors, buffers or memory, most likely: the pending connection stays queued,
      // so free descriptors, pause and try again rather than spin or give up serving. The
      // failure is described only after the pause, when the shed connections have given their
      // descriptors back.
      _last_shortage = _env.monotonic_seconds();
      _shed_waiting_connections();
      {
        std::unique_lock lock(_accept_state_lock);
        _accept_ended_signal.wait_for(lock, ACCEPT_BACKOFF, [this] { return !_running; });
      }
      _reap_connections();
      const std::string text = describe(failure);
      if (failures_seen.insert(text).second) {
        logger().error("Accepting a connection failed: %s", text.c_str());
      } else {
        logger().debug("Accepting a connection failed: %s", text.c_str());
      }
      continue;
    }
    _reap_connections();
    if (!accepted) continue;
    if (!_env.admits(accepted->peer.host)) {
      logger().warning("Rejected connection from public IP: %s", accepted->peer.host.c_str());
      continue;  // the connection closes as `accepted` goes
    }
    _spawn(std::move(*accepted));
  }
  {
    std::lock_guard lock(_accept_state_lock);
    _accept_ended = true;
  }
  _accept_ended_signal.notify_all();
}

void FileReceiverServer::_warn_limited(const std::string& text) {
  const double now = _env.monotonic_seconds();
  if (_last_limit_warning && now - *_last_limit_warning < LIMIT_WARNING_INTERVAL) {
    ++_unwarned_limited;
    return;
  }
  if (_unwarned_limited > 0) {
    logger().warning("%s (%s more turned away since the last warning)", text.c_str(),
                     std::to_string(_unwarned_limited).c_str());
  } else {
    logger().warning("%s", text.c_str());
  }
  _last_limit_warning = now;
  _unwarned_limited = 0;
}

void FileReceiverServer::_spawn(net::Accepted accepted) {
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(accepted.socket);
  connection->peer = std::move(accepted.peer);
  connection->opened = _env.monotonic_seconds();
  Connection* c = connection.get();
  std::lock_guard lock(_connections_lock);
  std::size_t from_peer = 0;
  std::size_t live = 0;
  for (const auto& other : _connections) {
    if (other->finished || other->shed) continue;
    ++live;
    // Answered offers do not count against their address: the files of a batch come one
    // connection after another, or several at once from a sender told files_in_flight(), and a
    // busy receiver may still be finishing several of them when the next ones arrive. Only
    // connections still waiting for an answer count, and a batch holds at most
    // files_in_flight() of those at once: an address whose accepted batch is in progress may
    // hold that many.
    from_peer += other->peer.host == c->peer.host && !other->answered;
  }
  std::size_t allowed = _env.max_connections_per_address;
  const double now = _env.monotonic_seconds();
  // Entries that have run out are dropped by _note_batch_sender.
  if (const auto batch = _batch_senders.find(c->peer.host);
      batch != _batch_senders.end() && now - batch->second < BATCH_ROOM_SECONDS) {
    allowed = std::max(allowed, files_in_flight());
  }
  // The warning's start, made only when a limit is met: every other connection goes without it.
  const auto counts = [&] {
    return "Connection limit reached (" + std::to_string(from_peer) + " from this address, " + std::to_string(live) +
           " in all)";
  };
  bool admitted = from_peer < allowed;
  const bool short_of_descriptors = _last_shortage && now - *_last_shortage < DISPLACING_PAUSE_AFTER_SHORTAGE;
  if (!admitted && !short_of_descriptors) {
    // The address is at its limit: its newcomer, most likely the person retrying, takes the
    // place of its own connection that has waited longest without completing an offer. Offers
    // already complete keep theirs, and the address holds no more places than before.
    if (Connection* stale = _oldest_waiting_from(c->peer.host)) {
      _shed(*stale, counts() + ": closed the oldest waiting connection from " + stale->peer.host);
      admitted = true;
    }
  } else if (admitted && live >= _env.max_connections) {
    // Full: the newcomer takes the place of the connection that has waited longest without an
    // offer, from an address holding more such connections than the newcomer's would, so that
    // hosts holding idle connections cannot lock out one more host however many they are.
    const auto [victim, held] = _shedding_candidate();
    admitted = victim != nullptr && held > from_peer + 1;
    if (admitted) _shed(*victim, counts() + ": closed the waiting connection from " + victim->peer.host);
  }
  if (!admitted) {
    _warn_limited(counts() + ": closed connection from " + c->peer.host);
    return;  // the connection closes with `connection`
  }
  logger().info("Connection from %s:%d", c->peer.host.c_str(), c->peer.port);
  try {
    _workers.post([this, c] {
      _handle_client(*c);
      {
        std::lock_guard socket_lock(c->socket_lock);
        c->socket.close();
      }
      c->finished = true;  // the last touch: the accept thread may drop it from here on
    });
  } catch (const std::system_error& e) {
    logger().error("Error handling '%s': %s", std::string(UNKNOWN_NAME).c_str(), e.what());
    return;  // the connection closes with `connection`
  }
  _connections.push_back(std::move(connection));
}

bool FileReceiverServer::_waiting(const Connection& c) { return !c.finished && !c.offered && !c.shed; }

FileReceiverServer::Connection* FileReceiverServer::_oldest_waiting_from(const std::string& host) const {
  // The list runs from the oldest connection to the newest.
  const double stale_before =
      _env.monotonic_seconds() - std::chrono::duration<double>(_env.stale_after).count();
  for (const auto& c : _connections)
    if (_waiting(*c) && c->peer.host == host) return c->opened <= stale_before ? c.get() : nullptr;
  return nullptr;
}

std::pair<FileReceiverServer::Connection*, std::size_t> FileReceiverServer::_shedding_candidate() const {
  std::map<std::string, std::size_t> held;
  for (const auto& c : _connections)
    if (_waiting(*c)) ++held[c->peer.host];
  // The list runs from the oldest connection to the newest.
  Connection* victim = nullptr;
  for (const auto& c : _connections) {
    if (_waiting(*c) && (victim == nullptr || held[c->peer.host] > held[victim->peer.host])) victim = c.get();
  }
  return {victim, victim == nullptr ? 0 : held[victim->peer.host]};
}

void FileReceiverServer::_shed(Connection& victim, const std::string& warning) {
  victim.shed = true;
  _warn_limited(warning);
  std::lock_guard socket_lock(victim.socket_lock);
  victim.socket.shutdown();
}

void FileReceiverServer::_shed_waiting_connections() {
  std::lock_guard lock(_connections_lock);
  // Two descriptors: one for the connection waiting to be accepted, one for the file it may write
  // (a file saved into a subfolder holds one more, its folder, while it is created).
  for (int freed = 0; freed < 2; ++freed) {
    Connection* victim = _shedding_candidate().first;
    if (victim == nullptr) return;
    _shed(*victim, "Out of resources: closed the waiting connection from " + victim->peer.host);
  }
}

void FileReceiverServer::_reap_connections() {
  std::lock_guard lock(_connections_lock);
  std::erase_if(_connections, [](const std::unique_ptr<Connection>& c) { return c->finished.load(); });
}

void FileReceiverServer::_report_end(const transfer::FileRecord& file, transfer::Ending ending) const {
  if (!_handlers.on_end) return;
  try {
    _handlers.on_end(file, ending);
  } catch (const std::exception& failure) {
    logger().debug("Error callback failed: %s", failure.what());
  } catch (...) {
    logger().debug("Error callback failed: %s", "unknown failure");
  }
}

void FileReceiverServer::_handle_client(Connection& connection) {
  net::Socket& sock = connection.socket;
  const net::Endpoint& addr = connection.peer;
  // The first byte says which protocol the connection speaks. The encrypted handshake and the
  // first offer come within the one handshake limit, as a plain offer does.
  const net::Deadline opening(_env.handshake_timeout);
  std::optional<secure::TlsStream> tls;
  char first = 0;
  // A failure before the offer goes to the log only, as one inside it does.
  const auto failed_early = [&](const std::exception& e) {
    sock.reset_on_close();
    if (dynamic_cast<const ConnectionClosedError*>(&e) != nullptr) {
      logger().error("Connection lost during '%s': %s", std::string(UNKNOWN_NAME).c_str(), e.what());
    } else {
      logger().error("Error handling '%s': %s", std::string(UNKNOWN_NAME).c_str(), e.what());
    }
  };
  try {
    sock.set_keepalive(true);
    sock.set_timeout(_env.handshake_timeout);
    if (sock.receive(&first, 1) == 0) throw ConnectionClosedError("Connection closed while reading data");
    if (static_cast<unsigned char>(first) == TLS_HANDSHAKE_BYTE && !_env.tls) {
      // A sender trying an encrypted connection first: it tries plain next.
      sock.reset_on_close();
      logger().warning("Encrypted connection from %s not taken: this node has no identity", address_pair(addr).c_str());
      return;
    }
    if (static_cast<unsigned char>(first) == TLS_HANDSHAKE_BYTE) {
      // Answers and results are small and follow one another: none may wait for the
      // acknowledgement of the one before.
      sock.set_nodelay(true);
      tls.emplace(secure::TlsStream::accept_over(*_env.tls, sock, left_of(opening), std::string_view(&first, 1)));
    }
  } catch (const std::exception& e) {
    failed_early(e);
    return;
  }
  if (!tls) {
    protocol::SocketSource rest(sock, left_of(opening));
    PrefixedSource source(first, rest);
    _serve_offer(connection, sock, source, nullptr, false);
    return;
  }
  logger().debug("Encrypted connection from %s, device %s", address_pair(addr).c_str(),
                 tls->peer_id().grouped().c_str());
  // An encrypted connection carries offers one after another until its sender ends it. Each
  // offer comes within the handshake limit, the first counted from the connection's start.
  for (bool first_offer = true;; first_offer = false) {
    char next = 0;
    try {
      tls->set_timeout(first_offer ? left_of(opening) : _env.handshake_timeout);
      if (tls->receive(&next, 1) == 0) return;  // the sender is done with it
    } catch (const std::exception& e) {
      // Waiting between offers is no failure of a file.
      if (first_offer) {
        failed_early(e);
      } else {
        logger().debug("Encrypted connection from %s ended: %s", address_pair(addr).c_str(), e.what());
      }
      return;
    }
    protocol::SocketSource rest(*tls, first_offer ? left_of(opening) : _env.handshake_timeout);
    PrefixedSource source(next, rest);
    if (!_serve_offer(connection, *tls, source, &*tls, first_offer)) return;
  }
}

bool FileReceiverServer::_serve_offer(Connection& connection, net::Stream& channel, protocol::ByteSource& source,
                                      secure::TlsStream* tls, bool may_pair) {
  net::Socket& sock = connection.socket;
  const net::Endpoint& addr = connection.peer;
  transfer::FileRecord file;
  file.id = transfer::next_transfer_id();
  file.name = file.label = std::string(UNKNOWN_NAME);
  file.encrypted = tls != nullptr;
  if (tls != nullptr) {
    file.peer_device = tls->peer_id().grouped();
    // Verified only by the key this connection proved: never by name, address or announcement.
    if (const auto device = _env.devices ? _env.devices->find(tls->peer_id()) : std::nullopt) {
      file.verified_name = device->name;
      file.auto_accepted = device->auto_accept;
    }
  }
  const std::string& name = file.name;
  bool in_data = false;  // the offer was accepted: its data is coming
  using transfer::Outcome;
  // Over an encrypted connection the sender learns why its file failed; the result is sent
  // only when the connection itself still works (it is no use after the sender left).
  const auto tell_failed = [&](const std::string& reason) {
    if (tls == nullptr || !in_data) return;
    try {
      const std::string bytes = secure::encode_result({false, reason});
      channel.set_timeout(RESULT_LIMIT);
      channel.send_all(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
      logger().debug("Could not tell %s that '%s' failed: %s", addr.host.c_str(), name.c_str(), e.what());
    }
  };
  try {
    const std::uint8_t command = protocol::decode_header(source);
    if (tls != nullptr && may_pair && command == secure::CMD_PAIR_COMMIT) {
      _serve_pairing(connection, *tls, source);
      return false;
    }
    // Over an encrypted connection an offer may come with its data right behind it.
    const bool ahead = tls != nullptr && command == secure::CMD_OFFER_AHEAD;
    if (command != protocol::CMD_FILE_OFFER && !ahead) {
      logger().warning("Unexpected command 0x%02x from %s", command, address_pair(addr).c_str());
      return false;
    }
    const FileOffer offer = protocol::decode_file_offer(source);
    if (ahead && offer.file_size > secure::MAX_AHEAD_BYTES) {
      throw FormatError("Offer ahead of its answer too large: " + text::group_digits(offer.file_size) + " bytes");
    }
    // After a refusal, the data of an offer made ahead is read and dropped; true when the
    // connection is still in step for the next offer.
    const auto in_step_after_refusal = [&] {
      if (!ahead) return tls != nullptr;
      try {
        channel.set_timeout(_env.transfer_timeout);
        char scrap[16384];
        for (std::uint64_t left = offer.file_size; left > 0;) {
          const std::size_t got = channel.receive(scrap, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scrap, left)));
          if (got == 0) return false;
          left -= got;
        }
        return true;
      } catch (const std::exception& e) {
        logger().debug("Dropping the data of a refused offer from %s: %s", addr.host.c_str(), e.what());
        return false;
      }
    };
    connection.offered = true;
    channel.set_timeout(_env.handshake_timeout);  // for the answer
    file.name = file.label = offer.filename;
    file.batch_id = offer.batch_id;
    file.index = offer.batch_index;
    file.total = offer.batch_total;
    logger().info("Offer: '%s' (%s bytes) from %s%s", name.c_str(), text::group_digits(offer.file_size).c_str(),
                  addr.host.c_str(), tls != nullptr ? ", encrypted" : "");

    if (tls == nullptr && _env.only_encrypted && _env.only_encrypted()) {
      logger().info("Refused '%s' from %s: only encrypted transfers are accepted", name.c_str(), addr.host.c_str());
      connection.answered = true;
      send_response(channel, protocol::CMD_REJECT);
      _report_end(file, {Outcome::rejected, "Refused: only encrypted transfers are accepted", {}});
      return false;
    }
    const std::uint64_t free = _env.free_space(download_dir);
    if (free < offer.file_size) {
      logger().error("Insufficient disk space");
      connection.answered = true;
      send_response(channel, protocol::CMD_REJECT);
      const bool in_step = in_step_after_refusal();
      _report_end(file, {Outcome::no_space,
                         "Disk space insufficient: need " + text::group_digits(offer.file_size) + " B, have " +
                             text::group_digits(free) + " B free.",
                         {}});
      return in_step;
    }

    bool counted = false;
    const bool accepted = _ask_consent(channel, file, offer, addr, counted);
    // The batch stays alive while its file is received, and its idle time starts at the end.
    struct BatchFile {
      FileReceiverServer& server;
      const BatchKey key;
      bool counted;
      ~BatchFile() { end(); }
      void end() {
        if (counted) server._batch_file_ended(key);
        counted = false;
      }
    } batch_file{*this, BatchKey{addr.host, offer.batch_id}, counted};
    if (!accepted) {
      logger().info("User rejected: %s", name.c_str());
      connection.answered = true;
      send_response(channel, protocol::CMD_REJECT);
      const bool in_step = in_step_after_refusal();
      _report_end(file, {Outcome::rejected, {}, {}});
      return in_step;
    }
    // Marked before the answer goes out: the sender's next connection may arrive right after it.
    connection.answered = true;
    send_response(channel, protocol::CMD_ACCEPT);
    in_data = true;
    channel.set_timeout(_env.transfer_timeout);

    const SavePlan plan = _plan(name, batch_file.counted ? &batch_file.key : nullptr);
    // Removed on every way out unless it took its name.
    fs::StagedFile staged = _create_temporary(plan);
    if (_handlers.on_status) _handlers.on_status(file, "Receiving: " + name);
    _receive_file(channel, staged.file(), file, offer.file_size);
    const stdfs::path path = _move_into_place(plan, name, staged);
    in_data = false;
    if (const auto not_marked = fs::mark_as_downloaded(path))
      logger().debug("Could not mark %s as downloaded: %s", fs::path_to_utf8(path).c_str(), not_marked->c_str());
    logger().info("Saved: %s", fs::path_to_utf8(path).c_str());
    batch_file.end();
    // Over a plain connection, closing it in order after this tells the sender that the file is
    // saved; over an encrypted one the result says so. A failing handler must not turn the saved
    // file into a reset.
    bool in_step = false;
    if (tls != nullptr) {
      try {
        const std::string bytes = secure::encode_result({true, {}});
        channel.set_timeout(_env.handshake_timeout);
        channel.send_all(bytes.data(), bytes.size());
        in_step = true;
      } catch (const std::exception& e) {
        logger().warning("Saved '%s', but could not tell %s: %s", name.c_str(), addr.host.c_str(), e.what());
      }
    }
    _report_end(file, {Outcome::done, {}, path});
    return in_step;
  } catch (const ConnectionClosedError& e) {
    sock.reset_on_close();
    logger().error("Connection lost during '%s': %s", name.c_str(), e.what());
    if (connection.offered) {
      _report_end(file, {Outcome::connection_lost, std::string("Connection lost: ") + e.what(), {}});
    }
  } catch (const TimeoutError& e) {
    sock.reset_on_close();
    logger().error("Error handling '%s': %s", name.c_str(), e.what());
    if (connection.offered) _report_end(file, {Outcome::timed_out, e.what(), {}});
  } catch (const std::exception& e) {
    logger().error("Error handling '%s': %s", name.c_str(), e.what());
    // Told over an encrypted connection, which then closes in order after the result; a plain
    // one is reset, which its sender reads as the file not saved.
    if (tls != nullptr && in_data) {
      tell_failed(e.what());
    } else {
      sock.reset_on_close();
    }
    if (connection.offered) _report_end(file, {Outcome::other, e.what(), {}});
  } catch (...) {
    // Only a handler can throw something that is not an exception class.
    logger().error("Error handling '%s': %s", name.c_str(), "unknown failure");
    if (tls != nullptr && in_data) {
      tell_failed("unknown failure");
    } else {
      sock.reset_on_close();
    }
    if (connection.offered) _report_end(file, {Outcome::other, "unknown failure", {}});
  }
  return false;
}

void FileReceiverServer::_serve_pairing(Connection& connection, secure::TlsStream& tls, protocol::ByteSource& source) {
  const net::Endpoint& addr = connection.peer;
  // Past its opening: a pairing waits for people, as a question does.
  connection.offered = true;
  std::shared_ptr<consent::Question> asked;
  try {
    const secure::PairValue commitment = secure::decode_pair_commit_body(source);
    if (!_env.devices || !_handlers.on_question) {
      logger().info("Pairing asked by %s: this node takes no pairings", address_pair(addr).c_str());
      return;
    }
    logger().info("Pairing asked by %s, device %s", address_pair(addr).c_str(), tls.peer_id().grouped().c_str());
    secure::PairingResponder responder(tls, secure::pairing_session(tls, _env.tls->identity().device_id()),
                                       {.exchange = _env.handshake_timeout, .answer = _env.answer_limit}, commitment);
    const secure::PairingOutcome outcome = responder.run([&](const secure::PairingQuestion& question) {
      asked = std::make_shared<consent::Question>(consent::Question::Pairing{question.code, question.peer},
                                                  addr, question.deadline);
      return _put_question(tls, asked) == consent::State::accepted;
    });
    connection.answered = true;
    if (outcome != secure::PairingOutcome::paired) {
      logger().info("Pairing with %s did not complete", address_pair(addr).c_str());
      asked->set_pairing_result(false);
      return;
    }
    std::string name = asked->remembered_name();
    if (name.empty()) name = addr.host;
    _env.devices->remember(tls.peer_id(), name, std::chrono::system_clock::now());
    logger().info("Paired with %s (%s)", text::escape_for_display(name).c_str(), tls.peer_id().grouped().c_str());
    asked->set_pairing_result(true);
  } catch (const std::exception& e) {
    connection.socket.reset_on_close();
    logger().warning("Pairing with %s failed: %s", address_pair(addr).c_str(), e.what());
    // The person who answered learns that it ended (a store that could not be written included).
    if (asked) asked->set_pairing_result(false);
  }
}

bool FileReceiverServer::_ask_consent(const net::Stream& sock, const transfer::FileRecord& file, const FileOffer& offer,
                                      const net::Endpoint& addr, bool& counted) {
  using consent::State;
  using Stage = BatchAdmission::Stage;
  counted = false;
  if (offer.batch_id == 0 || offer.batch_total <= 1 || offer.batch_index >= offer.batch_total)
    return _ask_user(sock, file, offer, addr) == State::accepted;

  const BatchKey key{addr.host, offer.batch_id};
  std::unique_lock lock(_batch_lock);
  // Later offers of a batch whose question is open wait for its answer; offers of other
  // batches and hosts never do. The question ends within the answer limit.
  for (auto it = _batches.find(key); it != _batches.end() && it->second.stage == Stage::asking;
       it = _batches.find(key)) {
    _batch_answered.wait_for(lock, SENDER_WATCH);
    if (sock.peer_closed()) throw ConnectionClosedError("Connection closed while waiting for the answer");
  }
  const double now = _env.monotonic_seconds();
  _expire_batches(now);
  if (const auto it = _batches.find(key); it != _batches.end()) {
    BatchAdmission& batch = it->second;
    batch.last_seen = now;
    if (batch.stage == Stage::refused) {
      logger().info("Refused batch file %d/%d without asking again: %s", offer.batch_index + 1,
                    static_cast<int>(offer.batch_total), offer.filename.c_str());
      return false;
    }
    if (offer.batch_total == batch.total && !batch.admitted[offer.batch_index]) {
      batch.admitted[offer.batch_index] = true;
      ++batch.receiving;
      counted = true;
      lock.unlock();
      logger().info("Auto-accepted batch file %d/%d: %s", offer.batch_index + 1, static_cast<int>(offer.batch_total),
                    offer.filename.c_str());
      _note_batch_sender(addr.host);
      return true;
    }
    lock.unlock();
    // The Yes covered each file of the batch once, with the total it was asked about.
    logger().warning("Offer %d/%d from %s is outside its accepted batch: asked on its own", offer.batch_index + 1,
                     static_cast<int>(offer.batch_total), addr.host.c_str());
    return _ask_user(sock, file, offer, addr) == State::accepted;
  }

  BatchAdmission& asking = _batches[key];
  asking.total = offer.batch_total;
  asking.admitted.assign(offer.batch_total, false);
  asking.last_seen = now;
  lock.unlock();
  // Whatever ends the question (an answer, its time, its sender leaving, a failure), the offers
  // waiting for it go on.
  struct Settle {
    FileReceiverServer& server;
    const BatchKey& key;
    std::uint16_t index;
    State state = State::withdrawn;
    ~Settle() {
      {
        std::lock_guard lock(server._batch_lock);
        const auto it = server._batches.find(key);
        BatchAdmission& batch = it->second;
        batch.last_seen = server._env.monotonic_seconds();
        if (state == State::accepted) {
          batch.stage = Stage::accepted;
          batch.admitted[index] = true;
          ++batch.receiving;
        } else if (state == State::refused || state == State::timed_out) {
          batch.stage = Stage::refused;  // the question was about the whole batch
        } else {
          server._batches.erase(it);  // withdrawn: nothing was decided
        }
      }
      server._batch_answered.notify_all();
    }
  };
  {
    Settle settle{*this, key, offer.batch_index};
    settle.state = _ask_user(sock, file, offer, addr);
    counted = settle.state == State::accepted;
  }
  if (counted) _note_batch_sender(addr.host);
  return counted;
}

void FileReceiverServer::_batch_file_ended(const BatchKey& key) {
  std::lock_guard lock(_batch_lock);
  if (const auto it = _batches.find(key); it != _batches.end()) {
    --it->second.receiving;
    it->second.last_seen = _env.monotonic_seconds();
  }
}

void FileReceiverServer::_expire_batches(double now) {
  std::erase_if(_batches, [now](const auto& entry) {
    const BatchAdmission& batch = entry.second;
    return batch.stage != BatchAdmission::Stage::asking && batch.receiving == 0 &&
           now - batch.last_seen >= BATCH_IDLE_EXPIRY;
  });
}

void FileReceiverServer::_note_batch_sender(const std::string& host) {
  const double now = _env.monotonic_seconds();
  std::lock_guard lock(_connections_lock);
  _batch_senders[host] = now;
  std::erase_if(_batch_senders, [now](const auto& entry) { return now - entry.second >= BATCH_ROOM_SECONDS; });
}

consent::State FileReceiverServer::_ask_user(const net::Stream& sock, const transfer::FileRecord& file,
                                             const FileOffer& offer, const net::Endpoint& addr) {
  using consent::State;
  if (file.auto_accepted) {
    logger().info("Accepted automatically from %s (verified): %s", text::escape_for_display(file.verified_name).c_str(),
                  file.name.c_str());
    return State::accepted;
  }
  if (!_handlers.on_question) return State::accepted;
  return _put_question(sock, std::make_shared<consent::Question>(file, offer, addr,
                                                                 consent::Clock::now() + _env.answer_limit));
}

consent::State FileReceiverServer::_put_question(const net::Stream& sock,
                                                 const std::shared_ptr<consent::Question>& question) {
  using consent::State;
  {
    std::lock_guard lock(_questions_lock);
    if (_questions_withdrawn) return State::withdrawn;  // stopped: refused without asking
    _questions.insert(question);
  }
  struct Unlist {
    FileReceiverServer& server;
    const std::shared_ptr<consent::Question>& question;
    ~Unlist() {
      std::lock_guard lock(server._questions_lock);
      server._questions.erase(question);
    }
  } unlist{*this, question};

  _handlers.on_question(question);
  // Waits for the answer; meanwhile the sender sends nothing, so a connection that turns
  // readable has been closed (or is misbehaving, which the data phase will find).
  bool sender_left = false;
  State state = State::pending;
  while ((state = question->wait_until(std::min(question->deadline(), consent::Clock::now() + SENDER_WATCH))) ==
         State::pending) {
    if (consent::Clock::now() >= question->deadline()) {
      question->close(State::timed_out);
    } else if (sock.peer_closed() && question->close(State::withdrawn)) {
      sender_left = true;
    }
  }
  if (state == State::timed_out || state == State::withdrawn) {
    if (_handlers.on_question_closed) {
      try {
        _handlers.on_question_closed(*question);
      } catch (const std::exception& failure) {
        logger().debug("Question handler failed: %s", failure.what());
      } catch (...) {
        logger().debug("Question handler failed: %s", "unknown failure");
      }
    }
  }
  if (sender_left) throw ConnectionClosedError("Connection closed while waiting for the answer");
  return state;
}

std::optional<stdfs::path> FileReceiverServer::_resolved_download_dir() const {
  std::lock_guard lock(_resolved_lock);
  if (!_resolved || _resolved->first != download_dir) {
    std::error_code ec;
    stdfs::path root = stdfs::weakly_canonical(download_dir, ec);
    if (ec) return std::nullopt;
    _resolved.emplace(download_dir, std::move(root));
  }
  return _resolved->second;
}

FileReceiverServer::SavePlan FileReceiverServer::_plan(const std::string& filename, const BatchKey* batch) const {
  std::vector<std::string> levels;
  std::string_view rest = filename;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view level = rest.substr(0, slash);
    // "." names the folder it is in; dropping it keeps the file from landing on a folder.
    if (!level.empty() && level != "." && level != "..") levels.push_back(fs::safe_level(level));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (levels.empty()) levels.push_back("unnamed_file");

  SavePlan plan;
  const auto below = [&](const stdfs::path& top) {
    stdfs::path path = top;
    for (const auto& level : levels) path /= fs::path_from_utf8(level);
    return path;
  };

  const auto units = [](const stdfs::path& p) { return fs::name_units(fs::path_to_utf8(p)); };
  const std::optional<stdfs::path> root = _resolved_download_dir();
  const bool root_known = root.has_value();
  bool contained = root_known;
  if (contained) {
    // Below the download folder only a link can lead a name elsewhere: the levels are looked at
    // one by one, and resolved in full only when one of them is a link.
    bool through_link = false;
    stdfs::path at = download_dir;
    std::string prefix;  // the levels walked so far, "/" between them
    for (std::size_t i = 0; i < levels.size(); ++i) {
      stdfs::path next = at / fs::path_from_utf8(levels[i]);
      std::error_code absent;
      auto type = stdfs::symlink_status(next, absent).type();
      if (i + 1 < levels.size() && type != stdfs::file_type::directory && type != stdfs::file_type::symlink &&
          type != stdfs::file_type::not_found) {
        // A folder of the name meets a file: the name goes into a numbered folder beside it.
        levels[i] = _numbered_folder(at, levels[i], prefix + levels[i], batch);
        next = at / fs::path_from_utf8(levels[i]);
        type = stdfs::symlink_status(next, absent).type();
      }
      prefix += levels[i] + "/";
      at = std::move(next);
      if (type == stdfs::file_type::symlink) {
        through_link = true;
        break;
      }
      if (type != stdfs::file_type::directory) {
        plan.first_absent = type == stdfs::file_type::not_found;  // a missing level: nothing below it
        break;  // nothing below it to resolve
      }
    }
    plan.first = below(download_dir);
    std::error_code ec;
    const stdfs::path resolved = through_link ? stdfs::weakly_canonical(plan.first, ec) : below(*root);
    contained = !ec && fs::is_inside(*root, resolved) && units(resolved) <= fs::MAX_PATH_UNITS &&
                units(plan.first) <= fs::MAX_PATH_UNITS;
  }
  // A name at the top must also fit into the longest path the system takes.
  const std::size_t folder_units = std::max(units(download_dir), root_known ? units(*root) : 0) + 1;
  const std::size_t room = fs::MAX_PATH_UNITS > folder_units ? fs::MAX_PATH_UNITS - folder_units : 0;
  plan.top_level_units = std::clamp<std::size_t>(room, 16, fs::MAX_LEVEL_UNITS);
  if (!contained) {
    levels.back() = fs::safe_level(levels.back(), plan.top_level_units);
    plan.first = download_dir / fs::path_from_utf8(levels.back());
    plan.first_absent = false;
  }
  std::tie(plan.stem, plan.suffix) = fs::split_suffix(levels.back());
  return plan;
}

std::string FileReceiverServer::_numbered_folder(const stdfs::path& parent, const std::string& level,
                                                 const std::string& prefix, const BatchKey* batch) const {
  // Under the batch lock, so that files of one batch in flight at once agree on it.
  std::unique_lock lock(_batch_lock, std::defer_lock);
  BatchAdmission* admission = nullptr;
  if (batch != nullptr) {
    lock.lock();
    if (const auto it = _batches.find(*batch); it != _batches.end()) admission = &it->second;
    if (admission != nullptr) {
      if (const auto chosen = admission->renamed_folders.find(prefix); chosen != admission->renamed_folders.end())
        return chosen->second;
    }
  }
  // The first numbered folder that is free, or a folder already (where such names went before).
  for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
    std::string candidate = fs::fit_level(level, " (" + std::to_string(n) + ")");
    std::error_code absent;
    const auto type = stdfs::symlink_status(parent / fs::path_from_utf8(candidate), absent).type();
    if (type != stdfs::file_type::not_found && type != stdfs::file_type::directory) continue;
    if (admission != nullptr) admission->renamed_folders.emplace(prefix, candidate);
    return candidate;
  }
  throw OtherError("No free folder name for '" + prefix + "' in " + fs::path_to_utf8(parent));
}

template <class Result>
Result FileReceiverServer::_claim_first(const SavePlan& plan, const std::string& filename,
                                        const Claim<Result>& claim) const {
  if (plan.first_absent || !taken(plan.first)) {
    if (auto claimed = claim(plan.first)) return std::move(*claimed);
  }
  for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
    stdfs::path candidate = plan.numbered(download_dir, n);
    if (taken(candidate)) continue;
    // Another connection may take the name between the test and here; then try the next one.
    if (auto claimed = claim(candidate)) return std::move(*claimed);
  }
  throw OtherError("No free name for '" + filename + "' in " + fs::path_to_utf8(download_dir));
}

stdfs::path FileReceiverServer::_unique_path(const std::string& filename) const {
  return _claim_first<stdfs::path>(_plan(filename), filename,
                                   [](const stdfs::path& path) { return std::optional(path); });
}

fs::StagedFile FileReceiverServer::_create_temporary(const SavePlan& plan) const {
  // Every place lies below the download folder. Its folders are made and entered one level at
  // a time and never through a link, so a link swapped in after the name was chosen cannot lead
  // out; with a link on the way the file is written at the top instead.
  constexpr int ATTEMPTS = 8;  // random names tried before giving up; a clash is already rare
  stdfs::create_directories(download_dir);
  const stdfs::path folder = plan.first.parent_path().lexically_relative(download_dir);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const stdfs::path name = fs::path_from_utf8(temporary_name());
    for (const stdfs::path& place : {folder / name, stdfs::path(name)}) {
      const stdfs::path relative = place.lexically_normal();
      if (auto staged = fs::StagedFile::create_below(download_dir, relative)) return std::move(*staged);
      if (relative == place.filename()) break;  // at the top already
    }
  }
  throw OtherError("Cannot create a file to receive into in " + fs::path_to_utf8(download_dir / folder));
}

stdfs::path FileReceiverServer::_move_into_place(const SavePlan& plan, const std::string& filename,
                                                 fs::StagedFile& staged) const {
  return _claim_first<stdfs::path>(plan, filename, [&](const stdfs::path& path) -> std::optional<stdfs::path> {
    if (staged.place_below(download_dir, path.lexically_relative(download_dir))) return path;
    return std::nullopt;
  });
}

void FileReceiverServer::_remove_leftovers() const {
  const auto too_old = stdfs::file_time_type::clock::now() - LEFTOVER_AGE;
  std::error_code ec;
  // Links are not followed: only files of this folder's own tree are ours.
  stdfs::recursive_directory_iterator it(download_dir, stdfs::directory_options::skip_permission_denied, ec);
  std::size_t removed = 0;
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_temporary_name(fs::path_to_utf8(it->path().filename()))) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || written > too_old) continue;
    if (stdfs::remove(it->path(), entry_ec)) ++removed;
  }
  if (removed > 0) {
    logger().info("Removed %s unfinished file(s) left by an earlier run", std::to_string(removed).c_str());
  }
}

void FileReceiverServer::_receive_file(net::Stream& sock, fs::File& out, const transfer::FileRecord& file,
                                       std::uint64_t size) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(protocol::CHUNK_SIZE);
  std::uint64_t received = 0;
  while (received < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(protocol::CHUNK_SIZE, size - received));
    const std::size_t got = sock.receive(buffer.get(), want);
    if (got == 0) {
      throw ConnectionClosedError("Connection closed at " + text::group_digits(received) + "/" +
                                  text::group_digits(size) + " bytes");
    }
    out.write_all(buffer.get(), got);
    received += got;
    if (_handlers.on_progress) _handlers.on_progress(file, received, size);
  }
}

}  // namespace vantrel::receiver
