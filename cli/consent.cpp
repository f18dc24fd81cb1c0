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
    if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word == "y" || word == "yes";
}

Asker::Answer TerminalAsker::ask(const std::string& question, std::chrono::steady_clock::time_point deadline) {
  const std::string prompt = question + " [y/N] ";
  if (console_.live()) {
    // The question's last line stays the live line, so log lines written while the user thinks
    // go above it instead of into it.
    const auto cut = prompt.rfind('\n');
    if (cut != std::string::npos) console_.err_line(prompt.substr(0, cut));
    console_.set_live(cut == std::string::npos ? prompt : prompt.substr(cut + 1));
  } else {
    // With standard error sent elsewhere, ask where the user can see it.
    const bool out_only = !term::is_terminal(term::Stream::Err) && term::is_terminal(term::Stream::Out);
    console_.text(out_only ? term::Stream::Out : term::Stream::Err, prompt);
  }
  term::discard_pending_input();
  const term::LineRead read = term::read_line(deadline);
  switch (read.kind) {
    case term::LineRead::Kind::Line:
      // The echo of the answer's line end has already moved the terminal to a new line.
      console_.forget_live();
      return is_yes(read.text) ? Answer::Yes : Answer::No;
    case term::LineRead::Kind::TimedOut:
      console_.keep_live();
      console_.err_line("No answer in time: rejected.");
      return Answer::NoAnswer;
    case term::LineRead::Kind::Closed:
    case term::LineRead::Kind::Interrupted:
      console_.keep_live();
      return Answer::NoAnswer;
  }
  return Answer::NoAnswer;
}

void TerminalAsker::cancel() { term::request_interrupt(); }

bool ConsentPrompt::decide(const std::string& question, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const bool my_turn = turn_.wait_until(lock, deadline, [&] { return closed_ || queue_.front() == ticket; });
  if (closed_ || !my_turn) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    turn_.notify_all();
    if (!closed_) logger().info("File offer from %s timed out", host.c_str());
    return false;
  }
  lock.unlock();
  Asker::Answer answer = Asker::Answer::NoAnswer;
  try {
    answer = asker_.ask(question, deadline);
  } catch (...) {
    lock.lock();
    queue_.pop_front();
    turn_.notify_all();
    throw;
  }
  lock.lock();
  queue_.pop_front();
  turn_.notify_all();
  if (answer == Asker::Answer::NoAnswer && !closed_) logger().info("File offer from %s timed out", host.c_str());
  return answer == Asker::Answer::Yes && !closed_;
}

void ConsentPrompt::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  turn_.notify_all();
  asker_.cancel();
}

}  // namespace vantrel::cli
