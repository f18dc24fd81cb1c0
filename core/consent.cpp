/*
 * Holds questions that wait for a yes or no, and the queue that hands them to whoever answers. A
 * question leaves pending once, through decide(), which answers, pairing answers and closings
 * share: the first one wins and later ones get false. One thread can block in wait_until() while
 * another takes the question from the queue and answers it.
 */
#include "core/consent.h"

#include <utility>

namespace vantrel::consent {

Question::Question(transfer::FileRecord file, protocol::FileOffer offer, net::Endpoint peer,
                   Clock::time_point deadline)
    : file_(std::move(file)), offer_(std::move(offer)), peer_(std::move(peer)), deadline_(deadline) {}

Question::Question(Pairing pairing, net::Endpoint peer, Clock::time_point deadline)
    : peer_(std::move(peer)), deadline_(deadline), pairing_(std::move(pairing)) {}

bool Question::decide(State state) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    state_ = state;
  }
  decided_.notify_all();
  return true;
}

bool Question::answer(bool accept) { return decide(accept ? State::accepted : State::refused); }

bool Question::answer_pairing(bool codes_match, std::string name) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    // Stored before the state changes, so that a waiter woken by the decision already finds the
    // name.
    name_ = std::move(name);
  }
  return decide(codes_match ? State::accepted : State::refused);
}

std::string Question::remembered_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::optional<bool> Question::pairing_result() const {
  std::lock_guard lock(mutex_);
  return paired_;
}

void Question::set_pairing_result(bool paired) {
  std::lock_guard lock(mutex_);
  paired_ = paired;
}

bool Question::close(State why) {
  // A closing cannot pass for an answer: accepted or refused is turned down here and the state
  // stays as it was.
  if (why != State::timed_out && why != State::withdrawn) return false;
  return decide(why);
}

State Question::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

State Question::wait_until(Clock::time_point until) const {
  std::unique_lock lock(mutex_);
  // The predicate covers a decision made before the wait and spurious wakeups; if time runs out
  // first, the state returned is still pending.
  decided_.wait_until(lock, until, [this] { return state_ != State::pending; });
  return state_;
}

void QuestionQueue::push(std::shared_ptr<Question> question) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(question));
  }
  changed_.notify_all();
}

std::shared_ptr<Question> QuestionQueue::next(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return nullptr;
    while (!queue_.empty()) {
      std::shared_ptr<Question> front = std::move(queue_.front());
      queue_.pop_front();
      // A question decided while queued, for example withdrawn, is dropped and the next one tried.
      if (front->state() == State::pending) return front;
    }
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return nullptr;
  }
}

void QuestionQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The dropped questions are not decided by this; their state stays as it was.
    queue_.clear();
  }
  changed_.notify_all();
}

}  // namespace vantrel::consent
