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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/consent.h"
#include "core/fs/file.h"
#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/secure/devices.h"
#include "core/secure/tls_stream.h"
#include "core/transfer.h"
#include "core/workers.h"

namespace vantrel::receiver {

// <home>/Downloads/Vantrel, composed once when the program starts.
extern const std::filesystem::path DEFAULT_DOWNLOAD_DIR;

// Seconds after the latest offer of a batch (or the end of its latest file) after which its
// answer, a Yes or a No, no longer holds: a later offer of it asks again.
inline constexpr double BATCH_IDLE_EXPIRY = 60.0;
// A file being received is written under a hidden name of this form beside its final name,
// and takes that name only when complete: `TEMP_PREFIX`, 16 hex digits, `TEMP_SUFFIX`.
inline constexpr std::string_view TEMP_PREFIX = ".vantrel-";
inline constexpr std::string_view TEMP_SUFFIX = ".part";
// Such files left behind (by a crash or a power cut) are removed at start once this old.
inline constexpr std::chrono::hours LEFTOVER_AGE{24};
// Connections the system completes and queues until the accept thread takes them. A sender
// opens several connections at once for the files of a batch; with a queue shorter than that,
// the system drops the last ones and their senders try again only after a second.
inline constexpr int LISTEN_BACKLOG = 64;
inline constexpr std::chrono::milliseconds ACCEPT_WAIT{1000};  // longest single wait for a connection
inline constexpr std::chrono::seconds STOP_WAIT{5};            // longest wait for the accept thread in stop()
// A failed accept (out of descriptors, buffers or memory) is retried after this pause.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
// Connections served at once from one peer address, and from all peers together; more are
// closed as soon as they are accepted.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 8;
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// Seconds after running out of descriptors during which a newcomer from an address at its
// limit is closed rather than taking the place of that address's waiting connection: the
// connection it would displace frees its descriptor only once its thread has ended, and the
// spare descriptors are kept for a newcomer from elsewhere and the file it writes.
inline constexpr double DISPLACING_PAUSE_AFTER_SHORTAGE = 10.0;
// Default of ReceiverEnvironment::stale_after.
inline constexpr std::chrono::milliseconds STALE_AFTER{5000};
// Files of one accepted batch this node takes at once, as it tells its peers (never more than a
// quarter of its connection limit in all). Enough to keep a link with a round trip of 10 ms busy
// with small files: each costs two round trips (connect, then offer and answer).
inline constexpr std::size_t FILES_IN_FLIGHT = 16;
// Seconds after a file of an accepted batch came from an address during which that address may
// hold files_in_flight() connections not yet answered, where others hold at most
// max_connections_per_address: the next files of its batch are on their way.
inline constexpr double BATCH_ROOM_SECONDS = 10.0;
// Seconds between two warnings about connections turned away for those limits.
inline constexpr double LIMIT_WARNING_INTERVAL = 10.0;
inline constexpr std::string_view UNKNOWN_NAME = "unknown";    // name reported before the offer is read
// Numbered names tried after the first choice before the reception gives up.
inline constexpr int MAX_NUMBERED_NAMES = 100000;
// The first byte of a TLS handshake record: a connection that starts with it is encrypted.
inline constexpr unsigned char TLS_HANDSHAKE_BYTE = 0x16;
// Longest wait for the result message that tells an encrypted sender why its file failed.
inline constexpr std::chrono::milliseconds RESULT_LIMIT{1000};
// How often a connection that waits for the user's answer looks whether its sender is still there.
inline constexpr std::chrono::milliseconds SENDER_WATCH{100};

// ReceiverHandlers are the server's reports, fixed at construction; any may be empty. Each
// reception has its own id in its record; the record's label is its sanitised name.
struct ReceiverHandlers {
  // Puts an offer to the user: once per offer that passed the disk-space test and is not part
  // of an accepted batch. Should return without waiting for the user: the front end keeps the
  // question and answers it later from any thread (or at once, inside this call). When empty,
  // every such offer is accepted. The connection waits for the answer at most the answer limit,
  // and less when its sender leaves or the server stops (see on_question_closed).
  // A question whose pairing() is set asks whether the codes of a pairing match (answered with
  // answer_pairing()); when empty, pairings are refused. An offer from a verified device with
  // auto-accept on is taken without a question.
  std::function<void(const std::shared_ptr<consent::Question>& question)> on_question{};
  // Tells the front end that a question was decided without its answer, so that it takes the
  // question down: the answer limit passed (timed_out), or it was withdrawn because its sender
  // closed the connection or the server stopped (withdrawn). Once per such question, after
  // on_question, on the connection's thread.
  std::function<void(const consent::Question& question)> on_question_closed{};
  // "Receiving: {filename}", once per accepted file right before its data.
  transfer::StatusHandler on_status{};
  // Bytes received so far, after every write.
  transfer::ProgressHandler on_progress{};
  // Once per offer that was read, last: done (with the saved path), rejected (the user said no,
  // with no detail; or a plain offer refused for only_encrypted, with one), no_space, or the failure with its text. A connection that never completed an
  // offer (a port scan, a reachability check, a public address, another command) has no
  // ending: it goes to the log only.
  transfer::EndHandler on_end{};
};

// ReceiverEnvironment is what the server takes from its surroundings; an empty member means the
// real one (steady clock, the volume's free space, is_private_ip, the protocol's time limits).
struct ReceiverEnvironment {
  std::function<double()> monotonic_seconds{};
  // Bytes free to this user on the volume that holds the folder.
  std::function<std::uint64_t(const std::filesystem::path& folder)> free_space{};
  // Whether a connection from this peer host is admitted at all.
  std::function<bool(std::string_view host)> admits{};
  // Limit of the whole handshake (the offer from its first byte to its last), and of each
  // read of file data.
  std::chrono::milliseconds handshake_timeout = protocol::SOCKET_TIMEOUT_HANDSHAKE;
  std::chrono::milliseconds transfer_timeout = protocol::SOCKET_TIMEOUT_TRANSFER;
  std::size_t max_connections_per_address = MAX_CONNECTIONS_PER_ADDRESS;
  std::size_t max_connections = MAX_CONNECTIONS;
  // How long a connection must have waited without completing its offer before a newcomer from
  // its address at its limit may take its place: a burst from one host displaces none of its
  // own, a retry after stale attempts does.
  std::chrono::milliseconds stale_after = STALE_AFTER;
  // Time the user has for each question, from the moment it is put.
  std::chrono::milliseconds answer_limit = consent::ANSWER_LIMIT;
  // This node's TLS side: connections whose first byte starts a TLS handshake are served
  // encrypted. Null: only the plain protocol (such a connection is closed with a warning).
  std::shared_ptr<secure::TlsContext> tls{};
  // The devices this install paired with: encrypted offers from one of them (proved by the
  // connection's key) are noted as verified, and taken without a question when its auto-accept is
  // on; pairings that peers ask for are remembered here. Null: nothing is verified, no pairing
  // is taken.
  std::shared_ptr<secure::DeviceStore> devices{};
  // Asked at each offer over a plain connection: true refuses it (its sender hears a refusal,
  // the ending is `rejected` with a detail). Empty: plain offers are taken.
  std::function<bool()> only_encrypted{};
};

// FileReceiverServer listens on an ephemeral port of all IPv4 interfaces and serves each
// admitted connection on a thread of its own (kept for a moment afterwards, for the next
// connection), at most max_connections_per_address per peer address (counting only
// connections not yet answered; files_in_flight() for an address whose accepted batch is in
// progress) and max_connections in all. A newcomer from an address at its
// limit takes the place of that address's connection that has waited longest (and at least
// stale_after) without completing its offer; it is closed when there is none (or shortly after
// the system ran out of descriptors).
// When all are taken, a newcomer from
// an address holding fewer takes the place of the connection that has waited longest without
// completing its offer, from the address holding the most. The accept thread outlives every
// failure of accept(): when the system runs out of descriptors it drops such waiting
// connections in the same order. Handlers run
// on those threads, possibly several at once. The destructor stops the server (which withdraws
// open questions), shuts down connections still in progress (their failures are still
// reported) and joins every thread it started; it never waits for a person, only for an
// on_question handler that itself waits.
class FileReceiverServer {
 public:
  // An empty folder means DEFAULT_DOWNLOAD_DIR. Creates the folder; opens no listener.
  explicit FileReceiverServer(std::filesystem::path download_dir = {}, ReceiverHandlers handlers = {},
                              ReceiverEnvironment environment = {});
  ~FileReceiverServer();
  FileReceiverServer(const FileReceiverServer&) = delete;
  FileReceiverServer& operator=(const FileReceiverServer&) = delete;

  // Binds 0.0.0.0 on a port the system chooses, starts the accept thread, returns the port.
  // Also removes, in the background, the hidden files of receptions that a crash left in the
  // download folder more than LEFTOVER_AGE ago.
  int start();
  // Stops accepting and withdraws every open question (those offers are refused). Connections
  // in progress run on until they end.
  void stop();

  // Files of one accepted batch this server takes at once from one sender: FILES_IN_FLIGHT, or
  // a quarter of the connection limit in all when that is fewer. Announced to peers.
  std::size_t files_in_flight() const;

  // The path the name would be saved under now: inside the download folder, never an existing
  // one. Creates nothing; receptions choose and create in one step (the same candidates).
  std::filesystem::path _unique_path(const std::string& filename) const;

  std::filesystem::path download_dir;
  int port = 0;

 private:
  struct Connection;
  struct SavePlan;
  using BatchKey = std::pair<std::string, std::uint32_t>;  // peer host, batch id

  // BatchAdmission is what the server holds about one batch of one host: its answer and which
  // of its files have come.
  struct BatchAdmission {
    enum class Stage { asking, accepted, refused };
    Stage stage = Stage::asking;
    std::uint16_t total = 0;     // the total it was asked about
    std::vector<bool> admitted;  // per index: a file of it was accepted
    std::size_t receiving = 0;   // files of it being received now; it never expires meanwhile
    double last_seen = 0;        // monotonic seconds of its latest offer or file end
    // Folder levels of its names that met something other than a folder, and the numbered
    // level its files go to instead.
    std::map<std::string, std::string> renamed_folders;
  };

  void _accept_loop();
  void _spawn(net::Accepted accepted);
  void _reap_connections();
  void _shed_waiting_connections();
  // Under _connections_lock: the connection that has waited longest without completing its
  // offer, from the peer address holding the most such connections, and how many that address
  // holds; nothing when none waits.
  std::pair<Connection*, std::size_t> _shedding_candidate() const;
  // Under _connections_lock: whether the connection still waits for its offer to complete.
  static bool _waiting(const Connection& c);
  // Under _connections_lock: the connection from `host` that has waited longest without
  // completing its offer, when it has waited at least stale_after; nothing otherwise.
  Connection* _oldest_waiting_from(const std::string& host) const;
  // Under _connections_lock: shuts the connection down (its thread then ends), with a warning.
  void _shed(Connection& victim, const std::string& warning);
  void _warn_limited(const std::string& text);
  void _handle_client(Connection& connection);
  // Serves one offer read from `source` over `channel` (`tls` when encrypted), to its end. True
  // when the connection is still in step for a next offer: over an encrypted one, after a
  // refusal or a saved file.
  // `may_pair`: the message is the connection's first, which may start a pairing instead.
  bool _serve_offer(Connection& connection, net::Stream& channel, protocol::ByteSource& source,
                    secure::TlsStream* tls, bool may_pair);
  // Serves a pairing asked by the peer (its first message, a commitment, is read up to its
  // header): asks the person through on_question and remembers the device when both said yes.
  void _serve_pairing(Connection& connection, secure::TlsStream& tls, protocol::ByteSource& source);
  // Puts a question to the front end and waits for its answer, its time limit, or its sender
  // leaving (then throws ConnectionClosedError).
  consent::State _put_question(const net::Stream& sock, const std::shared_ptr<consent::Question>& question);
  // The consent for an offer: a question per batch (host, batch id), whose later offers wait
  // for its answer and then take it; sets `counted` when the file counts as being received
  // in its batch (_batch_file_ended() must follow).
  bool _ask_consent(const net::Stream& sock, const transfer::FileRecord& file, const protocol::FileOffer& offer,
                    const net::Endpoint& addr, bool& counted);
  void _batch_file_ended(const BatchKey& key);
  // Under _batch_lock: drops the batches idle for BATCH_IDLE_EXPIRY.
  void _expire_batches(double now);
  // Gives the address room for the files in flight of its accepted batch (see _spawn).
  void _note_batch_sender(const std::string& host);
  consent::State _ask_user(const net::Stream& sock, const transfer::FileRecord& file, const protocol::FileOffer& offer,
                           const net::Endpoint& addr);
  // Offers the save candidates of a name in order to `claim` (the first choice, then the numbered
  // names at the top of the folder), skipping taken ones, until it returns a result.
  template <class Result>
  using Claim = std::function<std::optional<Result>(const std::filesystem::path& candidate)>;
  template <class Result>
  Result _claim_first(const SavePlan& plan, const std::string& filename, const Claim<Result>& claim) const;
  // Creates the hidden file a reception writes to, beside the place the plan gives the name.
  fs::StagedFile _create_temporary(const SavePlan& plan) const;
  // Gives the complete hidden file its final name: the plan's first choice or the next free
  // numbered name, never replacing anything. Returns the final path.
  std::filesystem::path _move_into_place(const SavePlan& plan, const std::string& filename,
                                         fs::StagedFile& staged) const;
  void _receive_file(net::Stream& sock, fs::File& out, const transfer::FileRecord& file, std::uint64_t size);
  void _report_end(const transfer::FileRecord& file, transfer::Ending ending) const;
  // Where the name goes; a folder level that meets something other than a folder is replaced
  // by a numbered one, the same for every file of `batch` when given.
  SavePlan _plan(const std::string& filename, const BatchKey* batch = nullptr) const;
  std::string _numbered_folder(const std::filesystem::path& parent, const std::string& level,
                               const std::string& prefix, const BatchKey* batch) const;
  void _remove_leftovers() const;
  // The download folder with its links resolved, worked out once per folder; nothing when it
  // cannot be resolved.
  std::optional<std::filesystem::path> _resolved_download_dir() const;

  const ReceiverHandlers _handlers;
  ReceiverEnvironment _env;

  mutable std::map<BatchKey, BatchAdmission> _batches;  // guarded by _batch_lock
  mutable std::mutex _batch_lock;
  std::condition_variable _batch_answered;  // an asking batch got its answer (or gave up)

  std::optional<net::Socket> _server_socket;
  std::atomic<bool> _running{false};
  std::thread _thread;
  std::mutex _accept_state_lock;
  std::condition_variable _accept_ended_signal;  // also wakes the accept thread's pause on stop()
  bool _accept_ended = true;
  std::optional<double> _last_limit_warning;  // accept thread only
  std::size_t _unwarned_limited = 0;          // accept thread only
  std::optional<double> _last_shortage;       // the last failed accept; accept thread only

  std::mutex _connections_lock;
  std::list<std::unique_ptr<Connection>> _connections;
  workers::Pool _workers;  // the connections' threads
  // Address -> monotonic seconds when a file of an accepted batch from it was last accepted;
  // guarded by _connections_lock.
  std::map<std::string, double> _batch_senders;

  mutable std::mutex _resolved_lock;
  // download_dir and its resolved form; guarded by _resolved_lock.
  mutable std::optional<std::pair<std::filesystem::path, std::filesystem::path>> _resolved;

  std::mutex _questions_lock;
  std::set<std::shared_ptr<consent::Question>> _questions;  // open questions; guarded by _questions_lock
  bool _questions_withdrawn = false;  // set by stop(): new questions are withdrawn at once; guarded likewise
};

}  // namespace vantrel::receiver
