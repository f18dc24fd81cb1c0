// FakeReceiver is a scripted receiving node on loopback for sender tests: it reads each offer,
// answers as its script says and keeps every data byte that follows an ACCEPT, up to the
// sender's close. Scripted by order, it takes one connection at a time; scripted by offer, it
// serves every connection at once on a thread of its own. Either way it keeps the most offers
// that waited for their answer at once: a sender that sends one file at a time never has two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/socket.h"
#include "core/protocol.h"

namespace vantrel::test {

class FakeReceiver {
 public:
  enum class Answer {
    Accept,
    Reject,
    CloseWithoutAnswer,  // closes right after reading the offer
    WrongMagic,          // answers "XXXX" 01 02
    NoAnswer,            // keeps the connection open and silent until the sender closes it
    AcceptThenReset,     // accepts, reads up to the sender's end, then resets (could not save)
    AcceptThenSilence,   // accepts, reads up to the sender's end, then neither closes nor resets
  };
  // Reply is the script for one connection. A held reply waits for release() before answering,
  // so that a test can act while the sender waits for the answer; a sender that closes the
  // connection meanwhile gets no answer, as a receiver drops its question then.
  struct Reply {
    Answer answer = Answer::Accept;
    bool hold = false;
  };
  // Connection is what one connection brought: the offer (absent when it could not be read)
  // and the bytes that followed.
  struct Connection {
    std::optional<protocol::FileOffer> offer;
    std::string data;
    bool left_while_held = false;  // the sender closed while a held reply waited
  };

  // Connections beyond the script are accepted without holding.
  explicit FakeReceiver(std::vector<Reply> script = {});
  // The reply to each offer, by the offer (a connection without one gets no answer).
  using Chooser = std::function<Reply(const protocol::FileOffer& offer)>;
  explicit FakeReceiver(Chooser choose);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits (at most 10 s) until `count` offers have been read; false when they have not.
  bool wait_for_offers(std::size_t count);
  // Lets the oldest held reply answer.
  void release();
  // Waits (at most 10 s) until `count` connections have ended and returns every ended one.
  std::vector<Connection> wait_for_connections(std::size_t count);
  // The ended connections so far.
  std::vector<Connection> connections() const;
  // Offers read so far.
  std::size_t offers() const;
  // The most offers read and not yet answered at once so far.
  std::size_t peak_unanswered() const;

 private:
  void serve();
  void handle(net::Socket& socket, std::optional<Reply> reply);

  std::vector<Reply> script_;
  Chooser choose_;
  net::Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t offers_ = 0;
  std::size_t releases_ = 0;
  std::vector<Connection> ended_;
  std::size_t unanswered_ = 0;
  std::size_t peak_ = 0;
  std::vector<std::thread> servers_;  // one per connection when scripted by offer
  std::thread thread_;
};

}  // namespace vantrel::test
