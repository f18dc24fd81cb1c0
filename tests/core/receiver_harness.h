// Shared pieces of the receiver tests: a recorder for the server's callbacks, a factory that
// wires a server to it, and a sending peer on a real loopback socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/receiver.h"

namespace vantrel::test {

// Events records every callback of a FileReceiverServer and lets a test wait for them.
class Events {
 public:
  struct Offered {
    protocol::FileOffer offer;
    net::Endpoint peer;
    transfer::FileRecord file;
  };
  struct Failed {
    std::string name;
    std::string message;
  };
  struct Completed {
    std::string name;
    std::filesystem::path path;
  };
  struct Progress {
    std::string name;
    std::uint64_t received;
    std::uint64_t total;
  };

  struct Ended {
    transfer::FileRecord file;
    transfer::Ending ending;
  };

  std::vector<Offered> offered;
  std::vector<Failed> failed;        // endings other than done and rejected
  std::vector<Completed> completed;  // endings done
  std::vector<Progress> progress;
  std::vector<std::string> statuses;
  std::vector<Ended> ended;          // every ending
  std::vector<transfer::FileRecord> reported;  // the record of every status, progress and ending
  std::vector<std::shared_ptr<consent::Question>> questions;  // questions kept open (holding servers)
  std::vector<consent::State> closed;  // the state of every question decided without an answer

  // Runs `change` on the records under the lock and wakes waiters.
  template <class F>
  void record(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // Waits until `ready()` (called under the lock) holds; false after `limit`.
  template <class P>
  bool wait(P ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, ready);
  }

  // Number of connections that ended (completed or failed).
  bool wait_outcomes(std::size_t count) {
    return wait([&] { return completed.size() + failed.size() >= count; });
  }

  // A copy of one list, taken under the lock.
  template <class T>
  T snapshot(const T& list) {
    std::lock_guard lock(mutex_);
    return list;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

using Consent = std::function<bool(const protocol::FileOffer&, const net::Endpoint&)>;

// Handlers that record everything in `events`, without a consent handler.
inline receiver::ReceiverHandlers recording_handlers(Events& events) {
  receiver::ReceiverHandlers handlers;
  handlers.on_question_closed = [&events](const consent::Question& question) {
    events.record([&] { events.closed.push_back(question.state()); });
  };
  handlers.on_status = [&events](const transfer::FileRecord& file, const std::string& text) {
    events.record([&] {
      events.statuses.push_back(text);
      events.reported.push_back(file);
    });
  };
  handlers.on_progress = [&events](const transfer::FileRecord& file, std::uint64_t received, std::uint64_t total) {
    events.record([&] {
      events.progress.push_back({file.name, received, total});
      events.reported.push_back(file);
    });
  };
  handlers.on_end = [&events](const transfer::FileRecord& file, const transfer::Ending& ending) {
    events.record([&] {
      if (ending.outcome == transfer::Outcome::done) {
        events.completed.push_back({file.name, ending.saved});
      } else if (ending.outcome != transfer::Outcome::rejected) {
        events.failed.push_back({file.name, ending.detail});
      }
      events.ended.push_back({file, ending});
      events.reported.push_back(file);
    });
  };
  return handlers;
}

// A server whose handlers all go to `events`; `consent` empty means no consent handler, else
// each question is answered at once with what `consent` says.
inline std::unique_ptr<receiver::FileReceiverServer> make_server(Events& events, const std::filesystem::path& folder,
                                                                 Consent consent = {},
                                                                 receiver::ReceiverEnvironment environment = {}) {
  receiver::ReceiverHandlers handlers = recording_handlers(events);
  if (consent) {
    handlers.on_question = [&events, consent](const std::shared_ptr<consent::Question>& question) {
      events.record([&] { events.offered.push_back({question->offer(), question->peer(), question->file()}); });
      question->answer(consent(question->offer(), question->peer()));
    };
  }
  return std::make_unique<receiver::FileReceiverServer>(folder, std::move(handlers), std::move(environment));
}

// A server that keeps its questions open in `events.questions` for the test to answer.
inline std::unique_ptr<receiver::FileReceiverServer> make_holding_server(
    Events& events, const std::filesystem::path& folder, receiver::ReceiverEnvironment environment = {}) {
  receiver::ReceiverHandlers handlers = recording_handlers(events);
  handlers.on_question = [&events](const std::shared_ptr<consent::Question>& question) {
    events.record([&] {
      events.offered.push_back({question->offer(), question->peer(), question->file()});
      events.questions.push_back(question);
    });
  };
  return std::make_unique<receiver::FileReceiverServer>(folder, std::move(handlers), std::move(environment));
}

// Peer is the sending side of one connection to the server under test.
class Peer {
 public:
  explicit Peer(int port, const std::string& from = "127.0.0.1") : socket_(net::Socket::tcp()) {
    socket_.set_timeout(std::chrono::seconds(10));
    if (from != "127.0.0.1") socket_.bind(from, 0);
    socket_.connect("127.0.0.1", static_cast<std::uint16_t>(port));
  }

  void send(std::string_view bytes) { socket_.send_all(bytes.data(), bytes.size()); }
  // Sends, ignoring a server that has already closed (hostile peers do not care).
  void send_quietly(std::string_view bytes) noexcept {
    try {
      send(bytes);
    } catch (const std::exception&) {
    }
  }
  std::uint8_t response() {
    protocol::SocketSource source(socket_);
    return protocol::decode_response(source);
  }
  // True when the server closed the connection without sending a single byte.
  bool closed_silently() {
    char byte = 0;
    try {
      return socket_.receive(&byte, 1) == 0;
    } catch (const ConnectionClosedError&) {
      return true;
    }
  }
  net::Endpoint local() const { return socket_.local_endpoint(); }
  net::Socket& socket() { return socket_; }
  void close() { socket_.close(); }

 private:
  net::Socket socket_;
};

inline std::string offer_bytes(std::string_view name, std::uint64_t size, std::uint32_t batch_id = 0,
                               std::uint16_t index = 0, std::uint16_t total = 1) {
  return protocol::encode_file_offer(name, size, batch_id, index, total);
}

// Content of a given length that differs at every position modulo 251.
inline std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + seed) % 251);
  return out;
}

}  // namespace vantrel::test
