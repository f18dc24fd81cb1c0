#include "core/secure/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/log.h"
#include "core/net/deadline.h"
#include "core/secure/openssl.h"

namespace vantrel::secure {
namespace {

// The key exchange groups, signature schemes and cipher suites the channel offers, in order of
// preference (AES-GCM first: processors with AES instructions run it fastest).
constexpr const char* GROUPS = "X25519:P-256";
constexpr const char* SIGNATURES = "ed25519:ecdsa_secp256r1_sha256";
constexpr const char* CIPHERS = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// Names the server's sessions, which OpenSSL requires when clients present certificates.
constexpr unsigned char SESSION_CONTEXT[] = "vantrel-1";
// Bytes the library reads from the socket at most at once (a few records' worth).
constexpr std::size_t READ_BUFFER = 4 * 65536 + 512;
// Bytes of records gathered before they are sent.
constexpr std::size_t WRITE_GATHER = 4 * 65536;
// Longest wait of peer_closed() for bytes the system already said were there.
constexpr std::chrono::milliseconds LOOK_LIMIT{200};
// Bytes read from a file per write of send_file.
constexpr std::size_t FILE_CHUNK = 4 * 65536;

// Any certificate is taken at this stage: who the peer is comes from its key (the device id),
// and the handshake itself proves that the peer holds that key.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

struct TlsContext::Impl {
  Identity identity;
  SslCtxPtr client;
  SslCtxPtr server;
  std::mutex mutex;
  std::map<std::string, std::deque<SessionPtr>> sessions;  // by peer, newest last

  explicit Impl(const Identity& id) : identity(id) {}

  void keep(const std::string& peer, SSL_SESSION* session) {
    std::lock_guard lock(mutex);
    if (!sessions.contains(peer) && sessions.size() >= MAX_PEERS) sessions.erase(sessions.begin());
    auto& kept = sessions[peer];
    kept.emplace_back(session);
    while (kept.size() > MAX_SESSIONS_PER_PEER) kept.pop_front();
  }

  SessionPtr take(const std::string& peer) {
    std::lock_guard lock(mutex);
    const auto found = sessions.find(peer);
    if (found == sessions.end()) return nullptr;
    SessionPtr session = std::move(found->second.back());
    found->second.pop_back();
    if (found->second.empty()) sessions.erase(found);
    return session;
  }
};

struct TlsStream::State {
  std::shared_ptr<TlsContext::Impl> context;
  net::Socket owned;    // the socket when the stream owns it
  net::Socket* socket;  // the socket below: `owned`, or one the caller keeps
  SslPtr ssl;
  std::string peer;         // the client's name of the peer, for its sessions
  std::string already_read;  // taken from the socket before the handshake
  std::size_t already_used = 0;
  std::exception_ptr failure;              // raised by the socket inside a call of the library
  std::optional<net::Deadline> deadline;   // of the operation in progress
  std::chrono::milliseconds timeout{0};
  DeviceId peer_id;
  bool established = false;
  bool broken = false;  // a failure ended the session: no closing alert
  bool peer_said_close = false;
  bool socket_at_end = false;  // the socket read as closed (with or without the closing alert)
  bool looking = false;        // peer_closed() runs: reads take only what has arrived
  std::vector<unsigned char> file_buffer;
  std::string pending_out;  // records written by the library, not yet sent

  // Sends the records held back; a failure is kept for run() to raise.
  bool flush() {
    if (pending_out.empty()) return true;
    try {
      limit_socket();
      socket->send_all(pending_out.data(), pending_out.size());
      pending_out.clear();
      return true;
    } catch (...) {
      pending_out.clear();
      failure = std::current_exception();
      return false;
    }
  }

  // Runs one call of the library; turns its failures into the four failure kinds. Returns the
  // call's result when positive, 0 when the peer closed the session with its closing alert.
  template <typename Call>
  int run(std::chrono::milliseconds limit, Call call) {
    ERR_clear_error();
    failure = nullptr;
    deadline.emplace(limit);
    const int result = call();
    const bool sent = flush();
    deadline.reset();
    if (result > 0 && sent) return result;
    const int kind = result > 0 ? SSL_ERROR_SYSCALL : SSL_get_error(ssl.get(), result);
    if (kind == SSL_ERROR_ZERO_RETURN) {
      peer_said_close = true;
      return 0;
    }
    broken = true;
    // A protocol failure comes first: the socket may have failed after it, while the alert that
    // tells the peer was being sent to a peer already gone.
    if (kind == SSL_ERROR_SSL) {
      failure = nullptr;
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        throw ConnectionClosedError("connection closed in the middle of the TLS session");
      }
      throw FormatError("TLS: " + openssl_error("protocol failure"));
    }
    if (failure) {
      ERR_clear_error();
      std::rethrow_exception(std::exchange(failure, nullptr));
    }
    if (kind == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      throw ConnectionClosedError("connection closed in the middle of the TLS session");
    }
    throw OtherError("TLS: " + openssl_error("failure " + std::to_string(kind)));
  }

  // Sets the socket's time limit to what is left of the operation's.
  void limit_socket() {
    const int left = deadline ? deadline->remaining_ms() : -1;
    if (left == 0) throw TimeoutError("timed out");
    socket->set_timeout(std::chrono::milliseconds(left < 0 ? 0 : left));
  }
};

namespace {

using State = TlsStream::State;

State* state_of(BIO* bio) { return static_cast<State*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
  State& state = *state_of(bio);
  BIO_clear_retry_flags(bio);
  *got = 0;
  if (state.already_used < state.already_read.size()) {
    const std::size_t n = std::min(size, state.already_read.size() - state.already_used);
    std::memcpy(buffer, state.already_read.data() + state.already_used, n);
    state.already_used += n;
    *got = n;
    return 1;
  }
  if (!state.flush()) return 0;
  if (state.looking && !state.socket->readable_now()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  try {
    state.limit_socket();
    *got = state.socket->receive(buffer, size);
    if (*got == 0) state.socket_at_end = true;
    return *got > 0 ? 1 : 0;
  } catch (...) {
    state.failure = std::current_exception();
    return 0;
  }
}

// Records are held back and sent together (a send per record would cost a system call and a
// wake-up of the peer each 16 KiB): when enough have gathered, when the library flushes, before
// any read, and at the end of each call of the library.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* put) {
  State& state = *state_of(bio);
  BIO_clear_retry_flags(bio);
  *put = 0;
  state.pending_out.append(data, size);
  if (state.pending_out.size() >= WRITE_GATHER && !state.flush()) return 0;
  *put = size;
  return 1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return state_of(bio)->flush() ? 1 : 0;
    case BIO_CTRL_EOF: return state_of(bio)->socket_at_end ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO kind that moves TLS records through a Socket (whose waits, stop flag and failure kinds
// the channel so keeps).
const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantrel socket");
    if (m == nullptr || BIO_meth_set_read_ex(m, bio_read) != 1 || BIO_meth_set_write_ex(m, bio_write) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1) {
      throw OtherError(openssl_error("the TLS library refused the socket BIO"));
    }
    return m;
  }();
  return method;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<State*>(SSL_get_app_data(ssl));
  if (state == nullptr || state->peer.empty()) return 0;
  state->context->keep(state->peer, session);
  return 1;  // the store owns the session now
}

SslCtxPtr make_context(const Identity& identity, bool server) {
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  bool ok = ctx != nullptr;
  ok = ok && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
       SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
       SSL_CTX_set_ciphersuites(ctx.get(), CIPHERS) == 1 && SSL_CTX_set1_groups_list(ctx.get(), GROUPS) == 1 &&
       SSL_CTX_set1_sigalgs_list(ctx.get(), SIGNATURES) == 1 &&
       SSL_CTX_use_certificate(ctx.get(), identity.certificate()) == 1 &&
       SSL_CTX_use_PrivateKey(ctx.get(), identity.key()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!ok) throw OtherError(openssl_error("the TLS library refused the settings"));
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Reads take whatever the socket holds, several records at once, instead of each record's
  // header and body in two reads.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), READ_BUFFER);
  if (server) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
    if (SSL_CTX_set_session_id_context(ctx.get(), SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1) != 1) {
      throw OtherError(openssl_error("the TLS library refused the session context"));
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any_certificate);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  }
  return ctx;
}

}  // namespace

TlsContext::TlsContext(const Identity& identity) : impl_(std::make_shared<Impl>(identity)) {
  init_openssl();
  impl_->client = make_context(identity, false);
  impl_->server = make_context(identity, true);
}

TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> load_node_context(const std::filesystem::path& folder) {
  try {
    return std::make_shared<TlsContext>(Identity::load_or_create(folder));
  } catch (const std::exception& failure) {
    static const log::Logger logger("vantrel.secure");
    logger.error("No identity for encrypted transfers, sending and receiving in plain only: %s", failure.what());
    return nullptr;
  }
}

const Identity& TlsContext::identity() const { return impl_->identity; }

namespace {

std::unique_ptr<State> start(TlsContext::Impl& context, const std::shared_ptr<TlsContext::Impl>& shared,
                             net::Socket* borrowed, net::Socket owned, bool server) {
  auto state = std::make_unique<State>();
  state->context = shared;
  state->owned = std::move(owned);
  state->socket = borrowed != nullptr ? borrowed : &state->owned;
  state->timeout = state->socket->timeout();
  state->ssl.reset(SSL_new(server ? context.server.get() : context.client.get()));
  BIO* bio = state->ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) throw OtherError(openssl_error("no memory for a TLS session"));
  BIO_set_data(bio, state.get());
  SSL_set_bio(state->ssl.get(), bio, bio);  // the session owns the BIO
  SSL_set_app_data(state->ssl.get(), state.get());
  return state;
}

void finish_handshake(State& state) {
  X509* cert = SSL_get0_peer_certificate(state.ssl.get());
  if (cert == nullptr) {
    state.broken = true;
    throw FormatError("TLS: the peer presented no certificate");
  }
  state.peer_id = DeviceId::of_key(X509_get0_pubkey(cert));
  state.established = true;
}

}  // namespace

TlsStream TlsStream::connect(TlsContext& context, net::Socket socket, const std::string& peer,
                             std::chrono::milliseconds limit) {
  return client(start(*context.impl_, context.impl_, nullptr, std::move(socket), false), context, peer, limit);
}

TlsStream TlsStream::connect_over(TlsContext& context, net::Socket& socket, const std::string& peer,
                             std::chrono::milliseconds limit) {
  return client(start(*context.impl_, context.impl_, &socket, {}, false), context, peer, limit);
}

TlsStream TlsStream::client(std::unique_ptr<State> state, TlsContext& context, const std::string& peer,
                            std::chrono::milliseconds limit) {
  state->peer = peer;
  if (!peer.empty()) {
    if (SessionPtr session = context.impl_->take(peer)) SSL_set_session(state->ssl.get(), session.get());
  }
  SSL_set_connect_state(state->ssl.get());
  if (state->run(limit, [&] { return SSL_do_handshake(state->ssl.get()); }) == 0) {
    throw ConnectionClosedError("connection closed during the TLS handshake");
  }
  finish_handshake(*state);
  return TlsStream(std::move(state));
}

TlsStream TlsStream::accept(TlsContext& context, net::Socket socket, std::chrono::milliseconds limit,
                            std::string_view already_read) {
  return server(start(*context.impl_, context.impl_, nullptr, std::move(socket), true), limit, already_read);
}

TlsStream TlsStream::accept_over(TlsContext& context, net::Socket& socket, std::chrono::milliseconds limit,
                            std::string_view already_read) {
  return server(start(*context.impl_, context.impl_, &socket, {}, true), limit, already_read);
}

TlsStream TlsStream::server(std::unique_ptr<State> state, std::chrono::milliseconds limit,
                            std::string_view already_read) {
  state->already_read = already_read;
  SSL_set_accept_state(state->ssl.get());
  if (state->run(limit, [&] { return SSL_do_handshake(state->ssl.get()); }) == 0) {
    throw ConnectionClosedError("connection closed during the TLS handshake");
  }
  finish_handshake(*state);
  return TlsStream(std::move(state));
}

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::TlsStream(TlsStream&& other) noexcept : Stream(), state_(std::move(other.state_)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TlsStream::~TlsStream() { close(); }

const DeviceId& TlsStream::peer_id() const { return state_->peer_id; }
std::string TlsStream::export_keying_material(std::string_view label, std::size_t length) const {
  std::string out(length, '\0');
  const std::string label_text(label);
  if (SSL_export_keying_material(state_->ssl.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                 label_text.c_str(), label_text.size(), nullptr, 0, 0) != 1) {
    throw OtherError(openssl_error("the TLS library gave no keying material"));
  }
  return out;
}

bool TlsStream::resumed() const { return SSL_session_reused(state_->ssl.get()) == 1; }
net::Socket& TlsStream::socket() { return *state_->socket; }

std::size_t TlsStream::receive(void* buffer, std::size_t size) {
  State& state = *state_;
  if (size == 0 || state.peer_said_close) return 0;
  std::size_t got = 0;
  if (state.run(state.timeout, [&] { return SSL_read_ex(state.ssl.get(), buffer, size, &got); }) == 0) return 0;
  // One read of the library gives one record (16 KiB at most): the records already taken from
  // the socket follow at once, so that a caller with a large buffer gets what has arrived in one
  // call, as from a plain socket.
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < size && SSL_has_pending(state.ssl.get()) == 1) {
    std::size_t more = 0;
    state.looking = true;
    state.deadline.emplace(LOOK_LIMIT);
    ERR_clear_error();
    state.failure = nullptr;
    const int result = SSL_read_ex(state.ssl.get(), out + got, size - got, &more);
    state.looking = false;
    state.deadline.reset();
    if (result != 1) {
      // Whatever stopped it (a record not all here yet, the closing alert, a failure), the next
      // call meets it again and deals with it.
      ERR_clear_error();
      state.failure = nullptr;
      break;
    }
    got += more;
  }
  return got;
}

void TlsStream::send_all(const void* data, std::size_t size) {
  State& state = *state_;
  if (size == 0) return;
  std::size_t put = 0;
  if (state.run(state.timeout, [&] { return SSL_write_ex(state.ssl.get(), data, size, &put); }) == 0) {
    throw ConnectionClosedError("the peer closed the TLS session");
  }
}

std::size_t TlsStream::send_file(fs::File& file, std::uint64_t offset, std::size_t count) {
  State& state = *state_;
  // One time limit for the whole call, as for a socket.
  const net::Deadline whole(state.timeout);
  state.file_buffer.resize(FILE_CHUNK);
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t got = file.read_at(state.file_buffer.data(), std::min(FILE_CHUNK, count - sent), offset + sent);
    if (got == 0) break;
    const int left = whole.remaining_ms();
    if (left == 0) throw TimeoutError("timed out");
    std::size_t put = 0;
    if (state.run(std::chrono::milliseconds(left < 0 ? 0 : left),
                  [&] { return SSL_write_ex(state.ssl.get(), state.file_buffer.data(), got, &put); }) == 0) {
      throw ConnectionClosedError("the peer closed the TLS session");
    }
    sent += got;
  }
  return sent;
}

bool TlsStream::peer_closed() const noexcept {
  if (!state_) return true;
  State& state = *state_;
  if (state.peer_said_close || state.broken) return true;
  if (SSL_pending(state.ssl.get()) > 0) return false;
  if (!state.socket->readable_now()) return false;
  // Records have arrived: they are read now, without waiting for more, so that a closing alert
  // (which comes before the end of the connection) counts as the peer gone. Data stays buffered.
  state.looking = true;
  state.deadline.emplace(LOOK_LIMIT);
  ERR_clear_error();
  state.failure = nullptr;
  char byte = 0;
  std::size_t got = 0;
  const int result = SSL_peek_ex(state.ssl.get(), &byte, 1, &got);
  state.looking = false;
  state.deadline.reset();
  if (result == 1) return false;
  const int kind = SSL_get_error(state.ssl.get(), result);
  ERR_clear_error();
  state.failure = nullptr;
  if (kind == SSL_ERROR_WANT_READ) return false;
  if (kind == SSL_ERROR_ZERO_RETURN) {
    state.peer_said_close = true;
  } else {
    state.broken = true;  // the connection ended without the alert, or broke
  }
  return true;
}

void TlsStream::set_timeout(std::chrono::milliseconds limit) { state_->timeout = limit; }
std::chrono::milliseconds TlsStream::timeout() const { return state_->timeout; }
void TlsStream::set_stop_flag(const std::atomic<bool>* flag) { state_->socket->set_stop_flag(flag); }

void TlsStream::shutdown() noexcept {
  if (state_) state_->socket->shutdown();
}

void TlsStream::close() noexcept {
  if (!state_) return;
  State& state = *state_;
  if (state.established && !state.broken && state.socket->valid()) {
    ERR_clear_error();
    state.deadline.emplace(CLOSE_LIMIT);
    SSL_shutdown(state.ssl.get());  // sends this side's closing alert; the peer's is not waited for
    state.flush();
    state.deadline.reset();
    state.failure = nullptr;
    ERR_clear_error();
    state.broken = true;
  }
  // A socket the caller keeps is closed by the caller.
  state.owned.close();
}

}  // namespace vantrel::secure
