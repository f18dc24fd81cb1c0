/*
 * Builds the pairing dialog's view for each step and runs one pairing on a thread of its own. The
 * decide callback reports the code on that thread, then blocks in PairingAnswer until the UI
 * thread answers, stop() gives a No or the deadline passes. The result or the exception then
 * becomes the closing view. The stop flag and the answer are what the two threads share.
 */
#include "app/logic/pairing.h"

#include <exception>

#include "core/errors.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "core/secure/trust.h"
#include "core/text.h"

namespace vantrel::app {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

PairingView titled(PairingStep step) {
  PairingView view;
  view.step = step;
  view.title = i18n::t("pair_title");
  return view;
}

}  // namespace

PairingView pairing_connecting(const std::string& peer) {
  PairingView view = titled(PairingStep::connecting);
  view.message = i18n::t("pair_connecting", {{"peer", text::escape_for_display(peer)}});
  return view;
}

PairingView pairing_comparing(const std::string& peer, const std::string& code, bool asked_by_peer) {
  PairingView view = titled(PairingStep::comparing);
  view.message = i18n::t(asked_by_peer ? "pair_request" : "pair_compare", {{"peer", text::escape_for_display(peer)}});
  view.code = code;
  view.question = i18n::t("pair_match_question");
  view.asks = true;
  return view;
}

// Takes the comparing view by value and changes only what differs, so title, message and code stay
// as they were.
PairingView pairing_waiting(PairingView comparing) {
  comparing.step = PairingStep::waiting;
  comparing.asks = false;
  comparing.question.clear();
  return comparing;
}

PairingView pairing_ended(secure::PairingOutcome outcome, const std::string& peer) {
  if (outcome == secure::PairingOutcome::paired) {
    PairingView view = titled(PairingStep::paired);
    view.message = i18n::t("pair_done", {{"peer", text::escape_for_display(peer)}});
    return view;
  }
  PairingView view = titled(PairingStep::not_paired);
  view.message = i18n::t("pair_not_done");
  return view;
}

PairingView pairing_failed(const std::string& peer, const std::string& error) {
  PairingView view = titled(PairingStep::failed);
  view.message =
      i18n::t("pair_failed", {{"peer", text::escape_for_display(peer)}, {"error", text::escape_for_display(error)}});
  return view;
}

void PairingAnswer::give(bool same_code) {
  {
    const std::lock_guard lock(mutex_);
    // A later call changes nothing, so the No from stop() cannot take back a Yes already given;
    // the run checks stop_ for that case.
    if (answer_) return;
    answer_ = same_code;
  }
  given_.notify_all();
}

bool PairingAnswer::wait(consent::Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate tests the stored answer first, so one given before this wait began is not
  // missed.
  given_.wait_until(lock, deadline, [this] { return answer_.has_value(); });
  // An answer given at the deadline or later counts as none.
  return answer_.value_or(false) && consent::Clock::now() < deadline;
}

PairingRun::PairingRun(Pair pair, std::string peer, Reports reports) : peer_(std::move(peer)) {
  // Started in the body, once every member is constructed, because run() uses them. The callbacks
  // move into the lambda and live as long as the thread needs them.
  thread_ = std::thread([this, pair = std::move(pair), reports = std::move(reports)] { run(pair, reports); });
}

PairingRun::~PairingRun() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PairingRun::answer(bool same_code) { answer_.give(same_code); }

void PairingRun::stop() {
  // Set before the answer, so the thread that give() wakes already sees the stop and sends no
  // closing report.
  stop_ = true;
  answer_.give(false);
}

void PairingRun::run(const Pair& pair, const Reports& reports) {
  const secure::PairingDecide decide = [this, &reports](const secure::PairingQuestion& question) {
    if (stop_) return false;
    if (reports.on_code) reports.on_code(question);
    return answer_.wait(question.deadline) && !stop_;
  };
  PairingView end;
  try {
    const secure::PairingResult result = pair(decide, stop_);
    end = pairing_ended(result.outcome, peer_);
  } catch (const std::exception& e) {
    logger().warning("Pairing with %s failed: %s", peer_.c_str(), e.what());  // the log escapes it
    end = pairing_failed(peer_, e.what());
  }
  if (!stop_ && reports.on_end) reports.on_end(end);
  ended_ = true;
}

PairingRun::Pair pair_over_network(std::string host, std::uint16_t port, std::shared_ptr<secure::TlsContext> tls,
                                   std::shared_ptr<secure::DeviceStore> store, std::string name,
                                   secure::PairingLimits limits) {
  // The copies keep the context and the store alive as long as this function. The check runs on
  // the pairing's thread, where run() turns the exception into the failed view.
  return [=](const secure::PairingDecide& decide, const std::atomic<bool>& stop) {
    if (!tls || !store) throw OtherError("this device has no identity for encrypted connections");
    return secure::pair_with(host, port, *tls, *store, name, decide, limits, &stop);
  };
}

}  // namespace vantrel::app
