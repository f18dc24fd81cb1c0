// Consent for incoming offers as the window handles them: the question text for each offer,
// and one answer slot per open question so that overlapping offers never decide each other.
//
// The receiver makes a consent::Question per offer and decides it itself when its time limit
// passes, its sender leaves or the receiver stops. The window keeps the open ones here:
//
//   ConsentSlots slots;                                     // one for the window
//   // receiver's on_question (connection thread; returns at once):
//   if (const auto id = slots.open(question))
//     post([id, text = consent_question(question->offer(), question->peer().host, question->file())] {
//       show_box(text, id);
//     });
//   // the box (UI thread):               slots.answer(id, yes);
//   // receiver's on_question_closed:     slots.closed(question);   (INFO line on a time-out)
//   // quitting:                          slots.close();            (every open offer refused at once)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/logic/channel.h"
#include "core/consent.h"
#include "core/protocol.h"
#include "core/transfer.h"

namespace vantrel::app {

// ConsentQuestion is everything the question box and its attention step show for one offer.
struct ConsentQuestion {
  std::string title;  // box title: "Incoming File"
  // The question on two lines: "Accept 'report.pdf' (1.5 KB)\nfrom 192.168.1.7?" for a single
  // file, or "Accept 12 files from …?\nStarting with: '…' (…)" for a batch of two or more (with
  // the name and size of the file this offer carries); then, after an empty line, the channel's
  // text (see ChannelMark) and over an encrypted one a line "Device ID: …" with the sender's
  // device id.
  std::string message;
  ChannelMark channel;
  std::string notification_title;  // "Incoming File", raised when the window is in the background
  // The question on one line, then CHANNEL_SEPARATOR and the channel.
  std::string notification_message;
  // The offered name whole (escaped); the message shows a long one without its middle.
  std::string full_name;
};

// The question for `offer` from the sender at `host` over the connection of `file` (its channel
// and the sender's device id), in the current catalogue language. The offered name and the host
// are network text and are escaped. Safe on any thread.
ConsentQuestion consent_question(const protocol::FileOffer& offer, const std::string& host,
                                 const transfer::FileRecord& file);

// `message` with every line break (LF, CR LF or CR) replaced by one space.
std::string one_line(std::string_view message);

// ConsentSlots keeps the questions the window shows, each under its own slot id; ids are never
// reused, so the answer to one box can only ever reach its own question. A question takes an
// answer while its deadline has not been reached: an answer at exactly the deadline or later
// decides nothing, and the question is then closed as timed out. Thread-safe.
class ConsentSlots {
 public:
  using Now = std::function<consent::Clock::time_point()>;
  using SlotId = std::uint64_t;  // 1, 2, …; 0 means no slot

  enum class AnswerResult {
    Decided,  // the answer decided its question
    Late,     // the question had timed out, been withdrawn or answered, or is unknown
  };

  // An empty `now` means the steady clock.
  explicit ConsentSlots(Now now = {});
  ConsentSlots(const ConsentSlots&) = delete;
  ConsentSlots& operator=(const ConsentSlots&) = delete;

  // The receiver's question handler (connection thread): keeps `question` and returns its slot
  // id, for the box. After close() the question is withdrawn at once and 0 comes back: no box.
  SlotId open(std::shared_ptr<consent::Question> question);

  // Any thread (the box's answer on the UI thread): the user's answer to slot `id`.
  AnswerResult answer(SlotId id, bool accept);
  // The same for a pairing question: whether the codes match, and the name the device is
  // remembered under when both people said yes.
  AnswerResult answer_pairing(SlotId id, bool codes_match, const std::string& name);

  // The receiver's report that `question` was decided without its answer (connection thread):
  // forgets it and returns its slot id (0 when not kept), so that the window can take down the
  // box of a withdrawn question; a timed-out question's box stays until answered. A time-out
  // writes the INFO line "File offer from <host> timed out" on `vantrel.ui`.
  SlotId closed(const consent::Question& question);

  // The window quits: every kept question and every later one is withdrawn at once, so no
  // connection waits for an answer that cannot come.
  void close();

  // Questions kept and still waiting for their answer.
  std::size_t open_count() const;

 private:
  // Takes slot `id` for its answer: the question, or nothing when it is late (closing it as
  // timed out when its deadline has passed).
  std::shared_ptr<consent::Question> take(SlotId id);

  Now now_;
  mutable std::mutex mutex_;
  std::map<SlotId, std::shared_ptr<consent::Question>> slots_;  // guarded by mutex_
  SlotId next_id_ = 1;                                          // guarded by mutex_
  bool closed_ = false;                                         // guarded by mutex_
};

}  // namespace vantrel::app
