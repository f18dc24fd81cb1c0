// Consent for incoming offers: one question per offer, answered by a front end from any thread,
// and released by the core when its time runs out, its sender leaves or the receiver stops, so
// that no thread ever waits on a person who is not there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/secure/device_id.h"
#include "core/transfer.h"

namespace vantrel::consent {

// Time a user has to answer one offer, from the moment it is put.
inline constexpr std::chrono::milliseconds ANSWER_LIMIT{60000};

// State of a question. Every state but pending is final.
enum class State {
  pending,    // waiting for the answer
  accepted,   // the user said yes
  refused,    // the user said no
  timed_out,  // no answer within the time limit: refused
  withdrawn,  // the sender left or the receiver stopped first: refused
};

using Clock = std::chrono::steady_clock;

// Question is one offer put to the user. The receiver makes one per offer that needs consent and
// hands it to the front end, which shows it and later calls answer() from whatever thread it
// likes; the receiver decides it itself when the time limit passes or the offer can no longer be
// taken. Only the first decision counts, so a late answer decides nothing, and one question's
// answer never decides another.
//
// A question may instead be about a pairing a peer asked for (pairing() is set): the person
// compares the code with the one the peer's screen shows, and a Yes names the device to remember
// (answer_pairing()).
class Question {
 public:
  // What a pairing question shows: the code, and the device id the peer's key proved.
  struct Pairing {
    std::string code;
    secure::DeviceId device;
  };

  Question(transfer::FileRecord file, protocol::FileOffer offer, net::Endpoint peer, Clock::time_point deadline);
  // A pairing question from `peer`.
  Question(Pairing pairing, net::Endpoint peer, Clock::time_point deadline);
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  // The reception the question is about (its id appears in every later report of it).
  const transfer::FileRecord& file() const { return file_; }
  // The offer as received (sanitised name, size, batch values) and who sent it.
  const protocol::FileOffer& offer() const { return offer_; }
  const net::Endpoint& peer() const { return peer_; }
  // When the question times out.
  Clock::time_point deadline() const { return deadline_; }

  // The pairing asked about; nothing for an offer.
  const std::optional<Pairing>& pairing() const { return pairing_; }

  // The user's answer: true accepts. False when the question was already decided.
  bool answer(bool accept);
  // The answer to a pairing question: Yes remembers the device under `name` (as the person knows
  // it: the name the peer announces). False when the question was already decided.
  bool answer_pairing(bool codes_match, std::string name);
  // The name given with a Yes to a pairing question.
  std::string remembered_name() const;
  // How the pairing asked about ended, once the receiver knows: true when both people said yes and
  // the device is remembered; nothing while it runs. A front end that answered shows it.
  std::optional<bool> pairing_result() const;
  void set_pairing_result(bool paired);
  // Decides the question without the user (`why` is timed_out or withdrawn). False when it was
  // already decided.
  bool close(State why);

  State state() const;
  // Waits until the question is decided or `until` passes; returns the state then.
  State wait_until(Clock::time_point until) const;

 private:
  bool decide(State state);

  const transfer::FileRecord file_;
  const protocol::FileOffer offer_;
  const net::Endpoint peer_;
  const Clock::time_point deadline_;
  const std::optional<Pairing> pairing_;
  mutable std::mutex mutex_;
  std::string name_;  // guarded by mutex_
  std::optional<bool> paired_;  // guarded by mutex_
  mutable std::condition_variable decided_;
  State state_ = State::pending;  // guarded by mutex_
};

// QuestionQueue lines questions up for a front end that puts one at a time (a terminal): in
// arrival order, each decided question dropped without being shown.
class QuestionQueue {
 public:
  // Adds a question at the end. Safe from any thread.
  void push(std::shared_ptr<Question> question);
  // The oldest question still pending, taken off the queue; waits for one until `until`. Empty
  // when the time passes first or the queue is closed.
  std::shared_ptr<Question> next(Clock::time_point until);
  // Ends every wait in next() and makes it return empty from now on. The questions themselves
  // are left to their receiver, which withdraws them when it stops.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Question>> queue_;  // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
};

}  // namespace vantrel::consent
