/*
 * Runs a ConsentPrompt on a thread of its own while the test thread queues questions, answers them
 * and waits for their outcome. The prompt hands each question's text to the asker, whose ask
 * blocks until the test supplies an answer or the question is settled some other way. The text is
 * the offered file name, and the scripted answers are keyed by it, so names must differ within a
 * test. The asker must outlive the prompt, and the prompt the thread serving it.
 */
#include "cli/consent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using consent::Clock;
using consent::Question;
using consent::State;

// ScriptedAsker answers each question when the test releases it, gives up when the question is
// decided elsewhere, and records how many questions were open at once.
class ScriptedAsker : public Asker {
 public:
  // Runs on the serving thread. Closing a question does not signal changed_, so the loop wakes
  // every 10 ms to look at its state and deadline. An answer already stored wins over both;
  // without one the result is NoAnswer.
  Answer ask(const std::string& text, const Question& question) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(text);
    // The wait below releases the mutex, so a second ask could enter meanwhile and raise open_ to
    // 2; max_open_ would keep that peak.
    max_open_ = std::max(max_open_, ++open_);
    changed_.notify_all();
    // Bounded by the question's deadline.
    while (answers_.count(text) == 0 && question.state() == State::pending && Clock::now() < question.deadline())
      changed_.wait_for(lock, 10ms);
    --open_;
    return answers_.count(text) > 0 ? answers_[text] : Answer::NoAnswer;
  }
  // May be called before the question is asked: the answer stays in the map and ask then returns
  // without waiting.
  void answer(const std::string& text, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[text] = a;
    changed_.notify_all();
  }
  // Waits (at most 5 s) until `n` questions have been asked.
  bool wait_asked(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return asked_.size() >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int max_open() {
    std::lock_guard lock(mutex_);
    return max_open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  std::map<std::string, Answer> answers_;
  int open_ = 0;
  int max_open_ = 0;
};

// The deadline runs from this call, not from put(), so time spent queued counts against it. A
// limit of 0ms gives a question that is already due.
std::shared_ptr<Question> question(const std::string& name, const std::string& host,
                                   std::chrono::milliseconds limit = 5000ms) {
  protocol::FileOffer offer;
  offer.filename = name;
  return std::make_shared<Question>(transfer::FileRecord{}, offer, net::Endpoint{host, 1}, Clock::now() + limit);
}

// Serves the prompt on a thread of its own until the fixture ends.
class Serving {
 public:
  explicit Serving(ConsentPrompt& prompt) : prompt_(prompt), thread_([this] { prompt_.serve([] { return false; }); }) {}
  ~Serving() {
    // Closing must come before the join: the callback given to serve returns false each time, so
    // nothing else would end the loop and join would hang.
    prompt_.close();
    thread_.join();
  }

 private:
  ConsentPrompt& prompt_;
  std::thread thread_;
};

std::string name_of(const Question& q) { return q.offer().filename; }

TEST(ConsentPrompt, AsksOneQuestionAtATimeAndEachAnswerDecidesOnlyItsOffer) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, name_of);
  Serving serving(prompt);
  const auto first = question("first?", "10.0.0.1");
  const auto second = question("second?", "10.0.0.2");
  prompt.put(first);
  ASSERT_TRUE(asker.wait_asked(1));
  prompt.put(second);
  // Gives a prompt that wrongly asks ahead time to do so. A slow machine can hide such a mistake
  // here but cannot fail a correct prompt.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asker.asked().size(), 1u) << "the second question waits for the first";

  asker.answer("first?", Asker::Answer::No);
  ASSERT_TRUE(asker.wait_asked(2));
  asker.answer("second?", Asker::Answer::Yes);
  EXPECT_EQ(first->wait_until(Clock::now() + 5s), State::refused);
  EXPECT_EQ(second->wait_until(Clock::now() + 5s), State::accepted);
  EXPECT_EQ(asker.max_open(), 1);
  EXPECT_EQ(asker.asked(), (std::vector<std::string>{"first?", "second?"}));
}

// A question decided while it waits for its turn is never asked; one decided while it is asked
// ends its ask, and the next question follows.
TEST(ConsentPrompt, QuestionsDecidedElsewhereEndOrAreSkipped) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, name_of);
  Serving serving(prompt);
  const auto open = question("open?", "10.0.0.1");
  const auto waiting = question("waiting?", "10.0.0.2");
  const auto last = question("last?", "10.0.0.3");
  prompt.put(open);
  ASSERT_TRUE(asker.wait_asked(1));
  prompt.put(waiting);
  prompt.put(last);
  // The queued question is closed before the open one. In the other order the serving thread could
  // move on and ask it before it was withdrawn.
  waiting->close(State::withdrawn);
  open->close(State::withdrawn);  // its sender left while it was asked
  ASSERT_TRUE(asker.wait_asked(2));
  EXPECT_EQ(asker.asked(), (std::vector<std::string>{"open?", "last?"}));
  asker.answer("last?", Asker::Answer::Yes);
  EXPECT_EQ(last->wait_until(Clock::now() + 5s), State::accepted);
}

TEST(ConsentPrompt, TimeOutsAreLoggedWithdrawalsAreNot) {
  test::LogCapture log;
  const auto late = question("late?", "192.168.1.7", 0ms);
  late->close(State::timed_out);
  ConsentPrompt::closed(*late);
  const auto gone = question("gone?", "192.168.1.8");
  gone->close(State::withdrawn);
  ConsentPrompt::closed(*gone);
  EXPECT_TRUE(log.has("vantrel.cli", "INFO", "File offer from 192.168.1.7 timed out"));
  EXPECT_FALSE(log.contains("192.168.1.8"));
}

TEST(ConsentPrompt, CloseEndsServing) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, name_of);
  std::thread serving([&] { prompt.serve([] { return false; }); });
  const auto start = Clock::now();
  // May run before the new thread has entered serve(), so a close that comes first must still end
  // the serving.
  prompt.close();
  serving.join();
  EXPECT_LT(Clock::now() - start, 2s);
  prompt.put(question("later?", "10.0.0.3"));
  EXPECT_TRUE(asker.asked().empty());
}

TEST(IsYes, OnlyYesAccepts) {
  // Case and surrounding white space are ignored, including the \r left by a Windows line ending,
  // but the whole word must match: yess is a no.
  for (const char* yes : {"y", "Y", "yes", "YES", " y ", "Yes\r"}) EXPECT_TRUE(is_yes(yes)) << yes;
  for (const char* no : {"", "n", "no", "N", "yess", "ja", "y y", "1"}) EXPECT_FALSE(is_yes(no)) << no;
}

}  // namespace
}  // namespace vantrel::cli
