#include "app/logic/consent.h"

#include <chrono>

#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"
#include "core/sys/clock.h"
#include "core/log.h"

namespace vantrel::app {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

}  // namespace

ConsentQuestion consent_question(const protocol::FileOffer& offer, const std::string& host) {
  const std::string size = _format_size(static_cast<double>(offer.file_size));
  const std::string name = text::escape_for_display(offer.filename);
  const std::string addr = text::escape_for_display(host);
  ConsentQuestion q;
  q.title = i18n::t("incoming_file");
  if (offer.batch_total > 1) {
    q.message = i18n::t("accept_batch", {{"count", static_cast<int>(offer.batch_total)},
                                         {"addr", addr},
                                         {"filename", name},
                                         {"size", size}});
  } else {
    q.message = i18n::t("accept_single", {{"filename", name}, {"size", size}, {"addr", addr}});
  }
  q.notification_title = i18n::t("notif_incoming_file");
  q.notification_message = one_line(q.message);
  return q;
}

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ConsentSlots::ConsentSlots(Clock clock, double limit_seconds) : clock_(std::move(clock)), limit_(limit_seconds) {
  if (!clock_) clock_ = sys::monotonic_seconds;
}

void ConsentSlots::expire_locked(Slot& slot, double now) {
  if (slot.state == State::Open && now >= slot.deadline) slot.state = State::TimedOut;
}

bool ConsentSlots::decide(const std::string& host, const std::function<void(SlotId)>& ask) {
  return decide_outcome(host, ask) == Outcome::Accepted;
}

ConsentSlots::Outcome ConsentSlots::decide_outcome(const std::string& host, const std::function<void(SlotId)>& ask) {
  std::unique_lock lock(mutex_);
  if (closed_) return Outcome::Released;
  const SlotId id = next_id_++;
  slots_.emplace(id, Slot{clock_() + limit_, State::Open});
  lock.unlock();
  try {
    if (ask) ask(id);
  } catch (...) {
    lock.lock();
    slots_.erase(id);
    throw;
  }
  lock.lock();
  State state = State::Open;
  for (;;) {
    Slot& slot = slots_.at(id);
    const double now = clock_();
    expire_locked(slot, now);
    state = slot.state;
    if (state != State::Open) break;
    changed_.wait_for(lock, std::chrono::duration<double>(slot.deadline - now));
  }
  slots_.erase(id);
  lock.unlock();
  switch (state) {
    case State::Accepted:
      return Outcome::Accepted;
    case State::Refused:
      return Outcome::Refused;
    case State::TimedOut:
      logger().info("File offer from %s timed out", host.c_str());  // the log escapes network text
      return Outcome::TimedOut;
    default:
      return Outcome::Released;
  }
}

ConsentSlots::AnswerResult ConsentSlots::answer(SlotId id, bool accept) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end()) return AnswerResult::Late;
  Slot& slot = it->second;
  expire_locked(slot, clock_());
  changed_.notify_all();
  if (slot.state != State::Open) return AnswerResult::Late;
  slot.state = accept ? State::Accepted : State::Refused;
  return AnswerResult::Decided;
}

void ConsentSlots::release(SlotId id) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.state != State::Open) return;
  it->second.state = State::Released;
  changed_.notify_all();
}

void ConsentSlots::release_all() {
  const std::lock_guard lock(mutex_);
  release_open_locked();
}

void ConsentSlots::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  release_open_locked();
}

void ConsentSlots::release_open_locked() {
  for (auto& [id, slot] : slots_) {
    if (slot.state == State::Open) slot.state = State::Released;
  }
  changed_.notify_all();
}

std::size_t ConsentSlots::open_count() const {
  const std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& [id, slot] : slots_) open += slot.state == State::Open ? 1 : 0;
  return open;
}

void ConsentSlots::recheck_deadlines() {
  const std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace vantrel::app
