// vantrel-bench-forward: a TCP forwarder that delays each direction by a set time, for the
// latency benchmark on a link with a round trip (bench/latency/run.py; this kernel has no netem).
//
//   vantrel-bench-forward --listen HOST:PORT --to HOST:PORT --delay-ms 5 [--rate-mib 0]
//
// Every accepted connection gets its own connection to the target, opened `delay` after the
// accept (the way there); both sides are read from then on. Every piece read on one side is
// written to the other `delay` after it was read, so each direction is `delay` late and a request
// with its answer costs two delays. At most 8 MiB per direction wait in the forwarder (read and
// not yet written); its reader pauses beyond that. --rate-mib caps each direction of each
// connection to that many MiB/s (0: no cap). The end of a side's data (EOF, or a reset taken as
// one) is passed on as a half-close after the data before it; a failed write ends its direction
// at once. A connection is freed when both its directions have ended, and one whose target
// refuses it is closed. SIGTERM or SIGINT ends the forwarder with status 0, closing the
// connections still open.
//
// What the forwarder costs in processor time is taken from the programs it serves, so one thread
// serves every connection with few system calls: sockets registered once, edge-triggered, with
// what epoll last said of them kept until a read or write finds otherwise, and the wait for the
// next due piece as epoll's own time limit.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Nanos = std::int64_t;  // CLOCK_MONOTONIC, in nanoseconds

constexpr std::size_t PIECE = 256 * 1024;
constexpr std::size_t HELD_LIMIT = 8 << 20;
constexpr int BACKLOG = 128;
constexpr Nanos SECOND = 1'000'000'000;

// epoll tokens: these two, or a connection's id times two plus its side (ids start at 1).
constexpr std::uint64_t LISTENER = 0;
constexpr std::uint64_t SIGNALS = 1;
constexpr std::uint64_t CLIENT = 0;
constexpr std::uint64_t TARGET = 1;

constexpr std::uint32_t IN = EPOLLIN;
constexpr std::uint32_t OUT = EPOLLOUT;
constexpr std::uint32_t TROUBLE = EPOLLERR | EPOLLHUP;
constexpr std::uint32_t PEER_END = EPOLLRDHUP;
constexpr std::uint32_t EDGE = EPOLLET;

Nanos now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * SECOND + ts.tv_nsec;
}

// One descriptor, closed with its owner (which also takes it out of the epoll set).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// HOST:PORT, where HOST is a name, an IPv4 address or a bracketed IPv6 address (empty to listen
// on every address), to the first address it resolves to.
bool resolve(const std::string& text, bool passive, Address& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  if (found == nullptr || found->ai_addrlen > sizeof out.storage) return false;
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  return true;
}

void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A socket and what epoll last reported of it, kept until a read or write finds otherwise: with
// edge-triggered events nothing is reported again until that changes.
struct Side {
  Fd fd;
  bool readable = false;
  bool writable = false;
  bool fin = false;      // the peer's FIN has come: all it sent is in the socket
  bool trouble = false;  // an error or hang-up: the socket is read on until a read fails or ends
};

struct Piece {
  Nanos due = 0;
  std::vector<char> bytes;  // empty: the end of the data
  std::size_t written = 0;
};

// Pieces read from one side, each written to the other once its time has come.
struct Direction {
  Direction(Side& from, Side& to) : source(from), sink(to) {}
  Side& source;
  Side& sink;
  std::deque<Piece> queue;
  std::size_t held = 0;     // read and not yet written
  std::uint64_t total = 0;  // read since the start, for the rate cap
  Nanos started = 0;
  bool read_ended = false;  // nothing more is read from the source
  bool ended = false;       // the end passed on, or the sink failed
  bool reading() const { return !read_ended && held < HELD_LIMIT; }
};

enum class State { Waiting, Connecting, Open, Failed };

struct Connection {
  std::uint64_t id = 0;
  State state = State::Waiting;
  Side client;
  Side target;
  Direction there{client, target};
  Direction back{target, client};
};

enum class What { Connect, There, Back };

// A moment when something of a connection is due: its connection to the target, or a piece.
struct Due {
  Nanos at;
  std::uint64_t id;
  What what;
  bool operator>(const Due& other) const { return at > other.at; }
};

class Forwarder {
 public:
  Forwarder(const Address& target, Nanos delay, double rate) : target_(target), delay_(delay), rate_(rate) {}

  // Serves until SIGTERM or SIGINT (0), or fails to start (1).
  int run(const Address& listen, const std::string& description) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return fail("sigprocmask");
    // Wake-ups as close to the pieces' times as the kernel allows, not up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    signals_ = Fd(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    listener_ = Fd(socket(listen.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!signals_.valid() || !epoll_.valid() || !listener_.valid()) return fail("setup");
    const int on = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener_.get(), listen.get(), listen.length) != 0) return fail("bind");
    if (::listen(listener_.get(), BACKLOG) != 0) return fail("listen");
    if (!watch(signals_, SIGNALS, IN) || !watch(listener_, LISTENER, IN)) return fail("epoll_ctl");
    std::printf("forwarding %s\n", description.c_str());
    std::fflush(stdout);

    std::vector<epoll_event> events(256);
    for (;;) {
      run_due();
      timespec wait{};
      if (!timers_.empty()) {
        const Nanos left = std::max<Nanos>(0, timers_.top().at - now());
        wait.tv_sec = left / SECOND;
        wait.tv_nsec = left % SECOND;
      }
      const int n = epoll_pwait2(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                 timers_.empty() ? nullptr : &wait, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("epoll_pwait2");
      }
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<std::size_t>(i)];
        if (ev.data.u64 == SIGNALS) return 0;  // the connections close with the forwarder
        if (ev.data.u64 == LISTENER) {
          accept_one();
        } else {
          on_socket(ev.data.u64, ev.events);
        }
      }
    }
  }

 private:
  static int fail(const char* what) {
    std::fprintf(stderr, "vantrel-bench-forward: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

  bool watch(const Fd& fd, std::uint64_t token, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) == 0;
  }

  // One connection per report of the (level-triggered) listener: a backlog is reported again.
  void accept_one() {
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the listener rests until a connection is freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_listener(true);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->client.fd = Fd(fd);
    no_delay(fd);
    if (!watch(c->client.fd, (c->id << 1) | CLIENT, IN | OUT | PEER_END | EDGE)) return;
    timers_.push(Due{now() + delay_, c->id, What::Connect});
    connections_.emplace(c->id, std::move(c));
  }

  void pause_listener(bool paused) {
    if (paused == listener_paused_) return;
    if (paused) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    } else {
      watch(listener_, LISTENER, IN);
    }
    listener_paused_ = paused;
  }

  // The connection to the target, `delay` after the accept.
  void open_target(Connection& c) {
    c.state = State::Failed;
    c.target.fd = Fd(socket(target_.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.target.fd.valid()) return;
    no_delay(c.target.fd.get());
    const bool connected = connect(c.target.fd.get(), target_.get(), target_.length) == 0;
    if (!connected && errno != EINPROGRESS) return;
    if (!watch(c.target.fd, (c.id << 1) | TARGET, IN | OUT | PEER_END | EDGE)) return;
    c.state = State::Connecting;
    if (connected) start(c);
  }

  void start(Connection& c) {
    c.state = State::Open;
    c.there.started = c.back.started = now();
    pump(c, c.there);
    pump(c, c.back);
  }

  void on_socket(std::uint64_t token, std::uint32_t events) {
    const auto found = connections_.find(token >> 1);
    if (found == connections_.end()) return;  // freed earlier in this round
    Connection& c = *found->second;
    const bool target = (token & 1) == TARGET;
    Side& side = target ? c.target : c.client;
    if ((events & (IN | TROUBLE)) != 0) side.readable = true;
    if ((events & (OUT | TROUBLE)) != 0) side.writable = true;
    if ((events & PEER_END) != 0) side.fin = true;
    if ((events & TROUBLE) != 0) side.trouble = true;
    if (c.state == State::Connecting && target) {
      if ((events & TROUBLE) != 0) {
        c.state = State::Failed;
      } else if ((events & OUT) != 0) {
        start(c);
      }
    } else if (c.state == State::Open) {
      pump(c, c.there);
      pump(c, c.back);
    }
    settle(c);
  }

  // Moves a direction on as far as it can now: the pieces that are due out, new pieces in.
  void pump(Connection& c, Direction& d) {
    flush(c, d, now());
    if (!d.source.readable || !d.reading()) return;
    read_from(c, d);
    flush(c, d, now());  // without a delay, what was read goes out at once
  }

  // Reads pieces until the source is empty or the direction holds its limit.
  void read_from(Connection& c, Direction& d) {
    while (d.source.readable && d.reading()) {
      const ssize_t n = recv(d.source.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        d.source.readable = false;
        return;
      }
      if (n <= 0) {
        add(c, d, {});  // EOF, or an error such as a reset, passed on as an EOF
        return;
      }
      add(c, d, std::vector<char>(buffer_.data(), buffer_.data() + n));
      if (static_cast<std::size_t>(n) == buffer_.size()) continue;
      // A short read emptied the socket: after a FIN that was all, else what comes next is reported.
      if (d.source.fin) {
        add(c, d, {});
      } else if (!d.source.trouble) {
        d.source.readable = false;
      }
    }
  }

  // A piece read now, due `delay` later (or later still under the rate cap), with its timer entry.
  void add(Connection& c, Direction& d, std::vector<char> bytes) {
    if (bytes.empty()) d.read_ended = true;
    d.held += bytes.size();
    d.total += bytes.size();
    Nanos due = now() + delay_;
    if (rate_ > 0) {
      const double seconds = static_cast<double>(d.total) / rate_;
      due = std::max(due, d.started + static_cast<Nanos>(seconds * static_cast<double>(SECOND)));
    }
    timers_.push(Due{due, c.id, &d == &c.there ? What::There : What::Back});
    d.queue.push_back(Piece{due, std::move(bytes), 0});
  }

  // Writes the pieces that are due until the sink is full; the end of the data as a half-close.
  void flush(Connection& c, Direction& d, Nanos t) {
    while (!d.ended && d.sink.writable && !d.queue.empty() && d.queue.front().due <= t) {
      Piece& piece = d.queue.front();
      if (piece.bytes.empty()) {
        // After the other direction the connection closes at once, which passes the end on too.
        const Direction& other = &d == &c.there ? c.back : c.there;
        if (!other.ended) shutdown(d.sink.fd.get(), SHUT_WR);
        d.queue.clear();
        d.ended = true;
        return;
      }
      const ssize_t n = send(d.sink.fd.get(), piece.bytes.data() + piece.written,
                             piece.bytes.size() - piece.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.sink.writable = false;
          return;
        }
        // The sink is gone: nothing more of this direction can arrive, so its source rests.
        d.queue.clear();
        d.held = 0;
        d.read_ended = d.ended = true;
        return;
      }
      piece.written += static_cast<std::size_t>(n);
      d.held -= static_cast<std::size_t>(n);
      if (piece.written < piece.bytes.size()) {
        d.sink.writable = false;  // full: the room it gets is reported
        return;
      }
      d.queue.pop_front();
    }
  }

  // What has come due: connections to open, pieces to write. A piece written earlier along with
  // others leaves an entry that finds nothing to do.
  void run_due() {
    const Nanos t = now();
    while (!timers_.empty() && timers_.top().at <= t) {
      const Due due = timers_.top();
      timers_.pop();
      const auto found = connections_.find(due.id);
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      if (due.what == What::Connect) {
        open_target(c);
      } else if (c.state == State::Open) {
        pump(c, due.what == What::There ? c.there : c.back);
      }
      settle(c);
    }
  }

  // Frees a connection that has failed or whose directions have both ended.
  void settle(Connection& c) {
    if (c.state == State::Failed || (c.there.ended && c.back.ended)) {
      connections_.erase(c.id);
      pause_listener(false);
    }
  }

  const Address target_;
  const Nanos delay_;
  const double rate_;  // bytes per second, 0 for no cap
  Fd signals_, epoll_, listener_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers_;
  bool listener_paused_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<char> buffer_ = std::vector<char>(PIECE);
};

int usage() {
  std::fprintf(stderr,
               "usage: vantrel-bench-forward --listen HOST:PORT --to HOST:PORT --delay-ms D [--rate-mib R]\n");
  return 2;
}

bool number(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && std::isfinite(out) && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text;
  std::string to_text;
  double delay_ms = 0;
  double rate_mib = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[i + 1];
    if (name == "--listen") {
      listen_text = value;
    } else if (name == "--to") {
      to_text = value;
    } else if (name == "--delay-ms") {
      if (!number(value, delay_ms)) return usage();
    } else if (name == "--rate-mib") {
      if (!number(value, rate_mib)) return usage();
    } else {
      return usage();
    }
  }
  if (listen_text.empty() || to_text.empty()) return usage();
  Address listen;
  Address target;
  if (!resolve(listen_text, true, listen) || !resolve(to_text, false, target)) {
    std::fprintf(stderr, "vantrel-bench-forward: cannot resolve %s or %s\n", listen_text.c_str(), to_text.c_str());
    return 2;
  }
  char description[512];
  std::snprintf(description, sizeof description, "%s -> %s, %.1f ms each way", listen_text.c_str(), to_text.c_str(),
                delay_ms);
  Forwarder forwarder(target, static_cast<Nanos>(std::llround(delay_ms * 1e6)), rate_mib * 1048576.0);
  return forwarder.run(listen, description);
}
