#include "cli/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

// ScriptedAsker answers each question when the test releases it, and records how many
// questions were open at once.
class ScriptedAsker : public Asker {
 public:
  Answer ask(const std::string& question, std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(question);
    max_open_ = std::max(max_open_, ++open_);
    changed_.notify_all();
    const bool released =
        changed_.wait_until(lock, deadline, [&] { return cancelled_ || answers_.count(question) > 0; });
    --open_;
    if (!released || cancelled_) return Answer::NoAnswer;
    return answers_[question];
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  void answer(const std::string& question, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[question] = a;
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
  bool cancelled_ = false;
};

TEST(ConsentPrompt, AsksOneQuestionAtATimeAndEachAnswerDecidesOnlyItsOffer) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, 5000ms);
  auto first = std::async(std::launch::async, [&] { return prompt.decide("first?", "10.0.0.1"); });
  ASSERT_TRUE(asker.wait_asked(1));
  auto second = std::async(std::launch::async, [&] { return prompt.decide("second?", "10.0.0.2"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asker.asked().size(), 1u) << "the second question waits for the first";

  asker.answer("first?", Asker::Answer::No);
  ASSERT_TRUE(asker.wait_asked(2));
  asker.answer("second?", Asker::Answer::Yes);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(asker.max_open(), 1);
  EXPECT_EQ(asker.asked(), (std::vector<std::string>{"first?", "second?"}));
}

TEST(ConsentPrompt, NoAnswerInTimeRejectsAndLogs) {
  test::LogCapture log;
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(prompt.decide("late?", "192.168.1.7"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_TRUE(log.has("vantrel.cli", "INFO", "File offer from 192.168.1.7 timed out"));
  // A late answer to the timed-out question decides nothing later.
  asker.answer("late?", Asker::Answer::Yes);
  auto next = std::async(std::launch::async, [&] { return prompt.decide("next?", "192.168.1.7"); });
  ASSERT_TRUE(asker.wait_asked(2));
  asker.answer("next?", Asker::Answer::No);
  EXPECT_FALSE(next.get());
}

TEST(ConsentPrompt, AnOfferWaitingForItsTurnKeepsOnlyTheRestOfItsOwnTime) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, 500ms);
  auto holder = std::async(std::launch::async, [&] { return prompt.decide("holder?", "10.0.0.1"); });
  ASSERT_TRUE(asker.wait_asked(1));
  std::this_thread::sleep_for(200ms);
  // The waiter arrives while "holder?" is open and nobody answers either: it is asked once the
  // holder's time is over, and rejected when its own 500 ms from arrival are over, not 500 ms
  // after it was asked.
  const auto arrived = std::chrono::steady_clock::now();
  EXPECT_FALSE(prompt.decide("waiter?", "10.0.0.2"));
  const auto waited = std::chrono::steady_clock::now() - arrived;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 750ms);
  EXPECT_FALSE(holder.get());
  EXPECT_EQ(asker.asked(), (std::vector<std::string>{"holder?", "waiter?"}));
}

TEST(ConsentPrompt, CloseRefusesTheOpenTheWaitingAndLaterOffers) {
  ScriptedAsker asker;
  ConsentPrompt prompt(asker, 10000ms);
  auto open = std::async(std::launch::async, [&] { return prompt.decide("open?", "10.0.0.1"); });
  ASSERT_TRUE(asker.wait_asked(1));
  auto waiting = std::async(std::launch::async, [&] { return prompt.decide("waiting?", "10.0.0.2"); });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  prompt.close();
  EXPECT_FALSE(open.get());
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(prompt.decide("later?", "10.0.0.3"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(asker.asked().size(), 1u);
}

TEST(IsYes, OnlyYesAccepts) {
  for (const char* yes : {"y", "Y", "yes", "YES", " y ", "Yes\r"}) EXPECT_TRUE(is_yes(yes)) << yes;
  for (const char* no : {"", "n", "no", "N", "yess", "ja", "y y", "1"}) EXPECT_FALSE(is_yes(no)) << no;
}

}  // namespace
}  // namespace vantrel::cli
