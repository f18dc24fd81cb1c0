/*
 * Carries the receiver's questions to the user and the answers back. serve() takes one question at
 * a time from the queue that put() fills, and the asker turns it into Yes, No or NoAnswer; only
 * the first two settle the question. TerminalAsker waits for the typed line in short slices, so it
 * notices between them that the question was decided elsewhere.
 */
#include "cli/consent.h"

#include <algorithm>
#include <cctype>

#include "cli/terminal.h"
#include "core/log.h"

namespace vantrel::cli {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.cli");
  return instance;
}

}  // namespace

bool is_yes(const std::string& answer) {
  std::string word;
  for (char c : answer) {
    // The casts are needed because isspace and tolower are undefined for negative values, which
    // bytes of non-ASCII text can have.
    if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word == "y" || word == "yes";
}

Asker::Answer TerminalAsker::ask(const std::string& text, const consent::Question& question) {
  const std::string prompt = text + " [y/N] ";
  if (console_.live()) {
    // The question's last line stays the live line, so log lines written while the user thinks
    // go above it instead of into it.
    const auto cut = prompt.rfind('\n');
    // For a prompt "A\nB [y/N] ", A is written as an ordinary line and "B [y/N] " becomes the live
    // line.
    if (cut != std::string::npos) console_.err_line(prompt.substr(0, cut));
    console_.set_live(cut == std::string::npos ? prompt : prompt.substr(cut + 1));
  } else {
    // With standard error sent elsewhere, ask where the user can see it.
    const bool out_only = !term::is_terminal(term::Stream::Err) && term::is_terminal(term::Stream::Out);
    console_.text(out_only ? term::Stream::Out : term::Stream::Err, prompt);
  }
  // Keys pressed before the question appeared must not answer it.
  term::discard_pending_input();
  // Bounded by the question's deadline.
  while (true) {
    const auto now = consent::Clock::now();
    const consent::State state = question.state();
    if (now >= question.deadline() || state == consent::State::timed_out) {
      console_.keep_live();
      console_.err_line("No answer in time: rejected.");
      return Answer::NoAnswer;
    }
    if (state != consent::State::pending) {
      console_.keep_live();
      console_.err_line(question.pairing() ? "Pairing withdrawn." : "Offer withdrawn.");
      return Answer::NoAnswer;
    }
    // Wakes after WATCH at the latest, so a withdrawal shows without waiting for a key.
    const term::LineRead read = term::read_line(std::min(question.deadline(), now + WATCH));
    switch (read.kind) {
      case term::LineRead::Kind::Line:
        // The echo of the answer's line end has already moved the terminal to a new line.
        console_.forget_live();
        // An empty line is a No, as the capital N in the prompt says.
        return is_yes(read.text) ? Answer::Yes : Answer::No;
      case term::LineRead::Kind::TimedOut:
        continue;
      case term::LineRead::Kind::Closed:
      case term::LineRead::Kind::Interrupted:
        console_.keep_live();
        return Answer::NoAnswer;
    }
  }
}

void ConsentPrompt::closed(const consent::Question& question) {
  if (question.state() == consent::State::timed_out)
    logger().info("File offer from %s timed out", question.peer().host.c_str());
}

void ConsentPrompt::serve(const std::function<bool()>& stop) {
  while (!closed_.load() && !stop()) {
    const std::shared_ptr<consent::Question> question = queue_.next(consent::Clock::now() + POLL);
    if (!question) continue;
    const Asker::Answer answer = asker_.ask(text_(*question), *question);
    // The question is left as it is: already decided, or still open until its own deadline.
    if (answer == Asker::Answer::NoAnswer) continue;
    const bool yes = answer == Asker::Answer::Yes;
    if (!question->pairing()) {
      question->answer(yes);
    } else {
      // The name callback runs only for a Yes; a refusal, or no callback, passes the peer's host.
      question->answer_pairing(yes, yes && pairing_name_ ? pairing_name_(*question) : question->peer().host);
    }
  }
}

void ConsentPrompt::close() {
  // Set before the queue closes, so a serve() coming back from next() after that already finds it
  // and ends.
  closed_.store(true);
  queue_.close();
}

}  // namespace vantrel::cli
