// Consent for incoming offers on a terminal: the receiver's questions are put one at a time, in
// the order in which the offers arrived; each ends when it is answered, when its own time runs
// out or when the receiver withdraws it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cli/console.h"
#include "core/consent.h"

namespace vantrel::cli {

// Asker puts one question to the user and waits for the answer.
class Asker {
 public:
  enum class Answer { Yes, No, NoAnswer };
  virtual ~Asker() = default;
  // Puts `text` to the user and waits, at most until the question's deadline and no longer than
  // the question stays pending: one decided meanwhile (time limit, withdrawal) gives NoAnswer.
  virtual Answer ask(const std::string& text, const consent::Question& question) = 0;
};

// TerminalAsker asks on the terminal: the question with " [y/N] ", answered by a line on
// standard input; "y" or "yes" (any letter case) accepts, anything else refuses.
class TerminalAsker final : public Asker {
 public:
  // How often a question being asked looks whether it was decided elsewhere.
  static constexpr std::chrono::milliseconds WATCH{200};

  explicit TerminalAsker(Console& console) : console_(console) {}
  Answer ask(const std::string& text, const consent::Question& question) override;

 private:
  Console& console_;
};

// True for the answers that accept: "y" and "yes" in any letter case, blanks around ignored.
bool is_yes(const std::string& answer);

// ConsentPrompt puts the receiver's questions to one asker, one at a time, in arrival order. A
// question decided while it waited for its turn (its time ran out, it was withdrawn) is not
// asked; each answer decides only its own question.
class ConsentPrompt {
 public:
  // How often serve() looks at its stop condition while no question waits.
  static constexpr std::chrono::milliseconds POLL{250};
  using Text = std::function<std::string(const consent::Question&)>;
  // The name a device is remembered under when its pairing is confirmed; when empty, its address.
  using PairingName = std::function<std::string(const consent::Question&)>;

  ConsentPrompt(Asker& asker, Text text, PairingName pairing_name = {})
      : asker_(asker), text_(std::move(text)), pairing_name_(std::move(pairing_name)) {}

  // For the receiver's on_question: lines the question up and returns at once.
  void put(std::shared_ptr<consent::Question> question) { queue_.push(std::move(question)); }
  // For the receiver's on_question_closed: logs a question whose time ran out.
  static void closed(const consent::Question& question);

  // Asks the questions as they come, on the calling thread, until `stop` returns true or close()
  // is called.
  void serve(const std::function<bool()>& stop);
  // Ends serve() before its next question; later questions are left to the receiver.
  void close();

 private:
  Asker& asker_;
  const Text text_;
  const PairingName pairing_name_;
  consent::QuestionQueue queue_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::cli
