/*
 * Plays the receiving end of transfers on a background thread. serve() accepts connections and
 * handle() takes each through its life: read the offer, count it, perhaps hold, answer, collect
 * the data, file the result. With a script, handle() runs on the accepting thread, so connections
 * queue; with a chooser each gets its own thread. The counters and results are shared under
 * mutex_, and changed_ wakes the waiting tests and held replies.
 */
#include "tests/support/fake_receiver.h"

#include <algorithm>
#include <chrono>

#include "core/errors.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 10s;          // longest wait of a test for the fake
constexpr auto POLL = 50ms;               // accept and read slice, so that stopping is noticed
constexpr std::size_t MAX_KEPT = 64 << 20;  // bytes kept per connection, a bound on runaway senders

}  // namespace

// The delegated constructor has already started the thread, but a test learns the port only once
// this one returns.
FakeReceiver::FakeReceiver(Chooser choose) : FakeReceiver(std::vector<Reply>{}) {
  // Set before the first connection can be served: serve() reads it under the lock.
  std::lock_guard lock(mutex_);
  choose_ = std::move(choose);
}

FakeReceiver::FakeReceiver(std::vector<Reply> script) : script_(std::move(script)) {
  listener_ = net::Socket::tcp();
  listener_.set_reuse_address(true);
  // Port 0 lets the system pick a free port, which is read back below. The thread starts last,
  // when all it uses is ready.
  listener_.bind("127.0.0.1", 0);
  listener_.listen(8);
  listener_.set_timeout(POLL);
  port_ = listener_.local_endpoint().port;
  thread_ = std::thread([this] { serve(); });
}

FakeReceiver::~FakeReceiver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The accepting thread is joined first because it adds to servers_; after that the list no
  // longer changes.
  thread_.join();
  for (auto& server : servers_) server.join();
}

std::size_t FakeReceiver::offers() const {
  std::lock_guard lock(mutex_);
  return offers_;
}

std::size_t FakeReceiver::peak_unanswered() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool FakeReceiver::wait_for_offers(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count is a total since construction, not the number of new offers.
  return changed_.wait_for(lock, WAIT_LIMIT, [&] { return offers_ >= count; });
}

void FakeReceiver::release() {
  {
    std::lock_guard lock(mutex_);
    // Releases are counted, so one made before a reply is held is not lost: the count goes to 1,
    // and the next held reply takes it back to 0 and answers at once.
    ++releases_;
  }
  changed_.notify_all();
}

std::vector<FakeReceiver::Connection> FakeReceiver::wait_for_connections(std::size_t count) {
  std::unique_lock lock(mutex_);
  // When time runs out, the result is simply shorter than asked, so callers should check its size.
  // The order is that of ending, not of connecting.
  changed_.wait_for(lock, WAIT_LIMIT, [&] { return ended_.size() >= count; });
  return ended_;
}

std::vector<FakeReceiver::Connection> FakeReceiver::connections() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void FakeReceiver::serve() {
  std::size_t index = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::optional<net::Accepted> accepted;
    try {
      accepted = listener_.accept();
    } catch (const std::exception&) {
      continue;
    }
    // Nothing came within the 50 ms slice, so the loop looks at stopping_ again.
    if (!accepted) continue;
    bool by_offer = false;
    {
      std::lock_guard lock(mutex_);
      by_offer = static_cast<bool>(choose_);
    }
    if (by_offer) {
      servers_.emplace_back([this, socket = std::move(accepted->socket)]() mutable { handle(socket, std::nullopt); });
      continue;
    }
    // A connection uses up its script entry even if no offer can be read from it.
    const Reply reply = index < script_.size() ? script_[index] : Reply{};
    ++index;
    handle(accepted->socket, reply);
  }
}

void FakeReceiver::handle(net::Socket& socket, std::optional<Reply> chosen) {
  Connection connection;
  socket.set_timeout(WAIT_LIMIT);
  try {
    protocol::SocketSource source(socket);
    if (protocol::decode_header(source) == protocol::CMD_FILE_OFFER) connection.offer = protocol::decode_file_offer(source);
  } catch (const std::exception&) {
  }
  // The chooser is called without the lock and possibly from several threads at once. It must not
  // throw, since no handler surrounds this call.
  if (!chosen) chosen = connection.offer ? choose_(*connection.offer) : Reply{Answer::CloseWithoutAnswer};
  const Reply& reply = *chosen;
  {
    std::unique_lock lock(mutex_);
    if (connection.offer) {
      ++offers_;
      peak_ = std::max(peak_, ++unanswered_);
    }
    // Sent before the hold begins, so that wait_for_offers() returns while the sender is still
    // waiting.
    changed_.notify_all();
    if (reply.hold) {
      const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
      // A sender's close does not signal changed_, so it is polled for in slices; each wait frees
      // the lock for release() and other connections. At the deadline the reply goes out even
      // without a release.
      while (!stopping_ && releases_ == 0 && std::chrono::steady_clock::now() < deadline) {
        if (socket.peer_closed()) {
          connection.left_while_held = true;
          break;
        }
        changed_.wait_for(lock, POLL);
      }
      // A sender that left uses up no release; it stays for the next held reply.
      if (releases_ > 0 && !connection.left_while_held) --releases_;
    }
  }
  // Counted as answered a moment early, so that a sender that reads the answer never finds
  // the count behind it.
  if (connection.offer) {
    std::lock_guard lock(mutex_);
    --unanswered_;
  }
  try {
    std::string answer;
    switch (reply.answer) {
      case Answer::Accept:
      case Answer::AcceptThenReset:
      case Answer::AcceptThenSilence: answer = protocol::encode_response(protocol::CMD_ACCEPT); break;
      case Answer::Reject: answer = protocol::encode_response(protocol::CMD_REJECT); break;
      case Answer::WrongMagic: answer = std::string("XXXX\x01\x02", 6); break;
      case Answer::CloseWithoutAnswer:
      case Answer::NoAnswer: break;
    }
    // A sender that left gets no answer; what follows reads its close.
    if (!answer.empty() && !connection.left_while_held) socket.send_all(answer.data(), answer.size());
    if (reply.answer != Answer::Reject && reply.answer != Answer::WrongMagic &&
        reply.answer != Answer::CloseWithoutAnswer) {
      // Reads up to the sender's close (bounded in time and size), so that extra bytes show.
      socket.set_timeout(POLL);
      const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
      char buffer[65536];
      // The size is checked before each read, so the data can pass MAX_KEPT by less than one
      // buffer.
      while (std::chrono::steady_clock::now() < deadline && connection.data.size() < MAX_KEPT) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        std::size_t got = 0;
        try {
          got = socket.receive(buffer, sizeof buffer);
        } catch (const TimeoutError&) {
          continue;
        }
        // Zero bytes mean that the sender has ended its side, whereas a timeout only means a quiet
        // slice.
        if (got == 0) break;
        connection.data.append(buffer, got);
      }
    }
    if (reply.answer == Answer::AcceptThenSilence) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, WAIT_LIMIT, [this] { return stopping_; });
    }
  } catch (const std::exception&) {
  }
  // Has to be set before the close, which then resets the connection instead of ending it
  // normally.
  if (reply.answer == Answer::AcceptThenReset) socket.reset_on_close();
  socket.close();
  {
    std::lock_guard lock(mutex_);
    // Filed only after the close, so a test that sees the connection here knows its socket is
    // closed.
    ended_.push_back(std::move(connection));
  }
  changed_.notify_all();
}

}  // namespace vantrel::test
