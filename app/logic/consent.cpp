/*
 * Builds the texts that ask about an incoming offer and matches open questions with their answers.
 * ConsentSlots keeps a question in a map under an id from open() until answer, answer_pairing,
 * closed or close removes it under mutex_. Whichever removes it first is the one that acts on it,
 * and calls that answer or close the question run after the mutex is released.
 */
#include "app/logic/consent.h"

#include "app/logic/channel.h"
#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"
#include "core/log.h"

namespace vantrel::app {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

}  // namespace

ConsentQuestion consent_question(const protocol::FileOffer& offer, const std::string& host,
                                 const transfer::FileRecord& file) {
  const std::string size = _format_size(static_cast<double>(offer.file_size));
  const std::string name = shown_name(offer.filename);
  const std::string addr = text::escape_for_display(host);
  ConsentQuestion q;
  q.full_name = text::escape_for_display(offer.filename);
  q.title = i18n::t("incoming_file");
  // A batch_total of 0 or 1 asks about a single file.
  if (offer.batch_total > 1) {
    q.message = i18n::t("accept_batch", {{"count", static_cast<int>(offer.batch_total)},
                                         {"addr", addr},
                                         {"filename", name},
                                         {"size", size}});
  } else {
    q.message = i18n::t("accept_single", {{"filename", name}, {"size", size}, {"addr", addr}});
  }
  q.notification_title = i18n::t("notif_incoming_file");
  q.channel = channel_mark(file);
  // Built before the channel is appended to message below; in the other order the notification
  // would carry the channel text twice.
  q.notification_message = with_channel(one_line(q.message), q.channel);
  q.message += "\n\n" + q.channel.text;
  if (file.encrypted && !file.peer_device.empty())
    q.message += "\n" + i18n::t("device_id", {{"id", text::escape_for_display(file.peer_device)}});
  return q;
}

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, so "a\r\nb" becomes "a b" with one space, while "a\n\nb"
      // gets two.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ConsentSlots::ConsentSlots(Now now) : now_(std::move(now)) {
  // Calling an empty std::function throws, so take() relies on now_ being set here.
  if (!now_) now_ = [] { return consent::Clock::now(); };
}

ConsentSlots::SlotId ConsentSlots::open(std::shared_ptr<consent::Question> question) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    // Released first so that the question is not closed under mutex_, which is not recursive and
    // which closed() locks too.
    lock.unlock();
    question->close(consent::State::withdrawn);
    return 0;
  }
  const SlotId id = next_id_++;
  slots_.emplace(id, std::move(question));
  return id;
}

std::shared_ptr<consent::Question> ConsentSlots::take(SlotId id) {
  std::shared_ptr<consent::Question> question;
  {
    const std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    question = std::move(it->second);
    // Erasing under the lock lets one caller win: a second answer for the same id finds no slot
    // and comes back Late.
    slots_.erase(it);
  }
  // The deadline is the question's own; the receiver may not have looked at it yet.
  if (now_() >= question->deadline()) {
    question->close(consent::State::timed_out);
    return nullptr;
  }
  return question;
}

ConsentSlots::AnswerResult ConsentSlots::answer(SlotId id, bool accept) {
  const std::shared_ptr<consent::Question> question = take(id);
  // Late covers two cases: take() gave nothing, or the question itself turned the answer down by
  // returning false.
  return question && question->answer(accept) ? AnswerResult::Decided : AnswerResult::Late;
}

ConsentSlots::AnswerResult ConsentSlots::answer_pairing(SlotId id, bool codes_match, const std::string& name) {
  const std::shared_ptr<consent::Question> question = take(id);
  return question && question->answer_pairing(codes_match, name) ? AnswerResult::Decided : AnswerResult::Late;
}

ConsentSlots::SlotId ConsentSlots::closed(const consent::Question& question) {
  // Checked before the lookup, so the time-out is logged even when take() has already removed the
  // slot.
  if (question.state() == consent::State::timed_out) {
    logger().info(question.pairing() ? "Pairing asked by %s timed out" : "File offer from %s timed out",
                  question.peer().host.c_str());  // the log escapes it
  }
  const std::lock_guard lock(mutex_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    // Slots are keyed by id, so the question is found by comparing addresses; it must be the same
    // object that open() received.
    if (it->second.get() == &question) {
      const SlotId id = it->first;
      slots_.erase(it);
      return id;
    }
  }
  return 0;
}

void ConsentSlots::close() {
  std::map<SlotId, std::shared_ptr<consent::Question>> open;
  {
    const std::lock_guard lock(mutex_);
    // Setting the flag and emptying the map under one lock leaves no gap: a concurrent open()
    // either has its slot swapped out here or sees closed_ and withdraws its question itself.
    closed_ = true;
    open.swap(slots_);
  }
  for (auto& [id, question] : open) question->close(consent::State::withdrawn);
}

std::size_t ConsentSlots::open_count() const {
  const std::lock_guard lock(mutex_);
  std::size_t pending = 0;
  // A question can be decided before closed() removes its slot, so the state is counted rather
  // than the map size.
  for (const auto& [id, question] : slots_) pending += question->state() == consent::State::pending ? 1 : 0;
  return pending;
}

}  // namespace vantrel::app
