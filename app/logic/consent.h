// Consent for incoming offers: the question put to the user, and one answer slot per offer so
// that overlapping offers never decide each other.
//
//   ConsentSlots slots;                                   // one for the window
//   // receiver's connection thread (the consent handler):
//   const ConsentQuestion question = consent_question(offer, peer.host);
//   return slots.decide(peer.host, [&](ConsentSlots::SlotId id) {
//     post([=] { show_question_box(question, id); });     // the box answers slots.answer(id, yes)
//   });
//   // quitting: slots.close();  every offer still waiting is rejected at once
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace vantrel::app {

// How long an offer waits for the user's answer, in seconds, from the moment it is asked.
inline constexpr double CONSENT_LIMIT_SECONDS = 60.0;

// ConsentQuestion is everything the question box and its attention step show for one offer.
struct ConsentQuestion {
  std::string title;    // box title: "Incoming File"
  // Two lines: "Accept 'report.pdf' (1.5 KB)\nfrom 192.168.1.7?" for a single file, or
  // "Accept 12 files from …?\nStarting with: '…' (…)" for a batch of two or more (with the
  // name and size of the file this offer carries).
  std::string message;
  std::string notification_title;    // "Incoming File", raised when the window is in the background
  std::string notification_message;  // the message on one line
};

// The question for `offer` from the sender at `host`, in the current catalogue language. The
// offered name and the host are network text and are escaped. Safe on any thread.
ConsentQuestion consent_question(const protocol::FileOffer& offer, const std::string& host);

// `message` with every line break (LF, CR LF or CR) replaced by one space.
std::string one_line(std::string_view message);

// ConsentSlots gives each offer its own answer slot with its own time limit. A slot is decided
// once, by the first of: the answer to its own box, its own limit passing, or a release; what
// comes later changes nothing, and slot ids are never reused, so a late answer can never reach
// another offer. An offer takes answers while less than the limit has passed since it was
// asked; an answer at exactly the limit is late and the offer is rejected.
//
// Thread-safe. The object must outlive every decide() call: quit with close(), then stop the
// receiver (which joins its connection threads), then destroy it.
class ConsentSlots {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  using SlotId = std::uint64_t;           // 1, 2, …; never reused

  enum class Outcome { Accepted, Refused, TimedOut, Released };
  enum class AnswerResult {
    Decided,  // the answer decided its offer
    Late,     // the offer had timed out, been released, or is unknown: the answer decides nothing
  };

  // An empty clock means the steady clock.
  explicit ConsentSlots(Clock clock = {}, double limit_seconds = CONSENT_LIMIT_SECONDS);
  ConsentSlots(const ConsentSlots&) = delete;
  ConsentSlots& operator=(const ConsentSlots&) = delete;

  // Connection thread. Opens a slot for an offer from `host`, hands its id to `ask` (which
  // puts the question to the user, normally by posting the box to the UI thread; it is called
  // without any lock held) and blocks until the slot is decided. True only for a yes in time.
  // A time-out writes the INFO line "File offer from <host> timed out" on `vantrel.ui`. After
  // close() it returns false at once without calling `ask`.
  bool decide(const std::string& host, const std::function<void(SlotId)>& ask);
  // The same, telling the four endings apart.
  Outcome decide_outcome(const std::string& host, const std::function<void(SlotId)>& ask);

  // Any thread (the box's answer on the UI thread): the user's answer to slot `id`.
  AnswerResult answer(SlotId id, bool accept);

  // Rejects the open offer `id` at once (its sender went away); no effect on a decided one.
  void release(SlotId id);
  // Rejects every open offer at once (the receiver is stopping). Later offers are asked.
  void release_all();
  // Rejects every open offer at once and every later one without asking (the window quits).
  void close();

  // Offers waiting for their answer now.
  std::size_t open_count() const;
  // Wakes the waiting connection threads to compare their limits with the clock again; only
  // needed with a clock that does not move with real time.
  void recheck_deadlines();

 private:
  enum class State { Open, Accepted, Refused, TimedOut, Released };
  struct Slot {
    double deadline = 0.0;
    State state = State::Open;
  };
  void expire_locked(Slot& slot, double now);
  void release_open_locked();

  Clock clock_;
  const double limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<SlotId, Slot> slots_;  // guarded by mutex_: the offers whose decide() is running
  SlotId next_id_ = 1;            // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
};

}  // namespace vantrel::app
