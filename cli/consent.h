// Consent for incoming offers on a terminal: one question at a time, each offer rejected when
// its own answer time runs out, and every question refused once the front end shuts down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "cli/console.h"

namespace vantrel::cli {

// Asker puts one question to the user and waits for the answer, at most until the deadline.
class Asker {
 public:
  enum class Answer { Yes, No, NoAnswer };
  virtual ~Asker() = default;
  virtual Answer ask(const std::string& question, std::chrono::steady_clock::time_point deadline) = 0;
  // Makes a running ask() return soon with NoAnswer; called when the front end shuts down.
  virtual void cancel() {}
};

// TerminalAsker asks on the terminal: the question with " [y/N] ", answered by a line on
// standard input; "y" or "yes" (any letter case) accepts, anything else refuses.
class TerminalAsker final : public Asker {
 public:
  explicit TerminalAsker(Console& console) : console_(console) {}
  Answer ask(const std::string& question, std::chrono::steady_clock::time_point deadline) override;
  void cancel() override;

 private:
  Console& console_;
};

// True for the answers that accept: "y" and "yes" in any letter case, blanks around ignored.
bool is_yes(const std::string& answer);

// ConsentPrompt serialises the questions of concurrent offers. Each offer waits for its turn
// and for its answer within one time limit that starts when the offer arrives, so an offer that
// waited behind another has less time left, and one whose time ran out while waiting is
// rejected without being asked.
class ConsentPrompt {
 public:
  // Time the user has for an answer from the moment an offer arrives.
  static constexpr std::chrono::milliseconds ANSWER_LIMIT{60000};

  explicit ConsentPrompt(Asker& asker, std::chrono::milliseconds limit = ANSWER_LIMIT)
      : asker_(asker), limit_(limit) {}

  // Blocks until the question for `host`'s offer is answered; true accepts. Safe to call from
  // several threads at once.
  bool decide(const std::string& question, const std::string& host);

  // Refuses every waiting and every later offer and ends the running question.
  void close();

 private:
  Asker& asker_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<std::uint64_t> queue_;  // guarded by mutex_: offers in arrival order, the front one is asked
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
};

}  // namespace vantrel::cli
