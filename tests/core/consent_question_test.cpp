/*
 * Checks how a question is decided and how a queue delivers it, with real threads and the real
 * clock. Each question settles once, through answer() or close(), and a waiter sees the result.
 * The queue looks at that same state when it hands a question out, so deciding one also affects
 * its place in the queue.
 */
#include "core/consent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel::consent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Question> make(const std::string& name, std::chrono::milliseconds limit = 5000ms) {
  protocol::FileOffer offer;
  offer.filename = name;
  return std::make_shared<Question>(transfer::FileRecord{}, offer, net::Endpoint{"10.0.0.1", 1}, Clock::now() + limit);
}

// Whatever decides a question first, the user's answer or the core, is final.
TEST(Question, OnlyTheFirstDecisionCounts) {
  struct Case {
    std::function<bool(Question&)> first;
    State state;
  };
  const Case cases[] = {
      {[](Question& q) { return q.answer(true); }, State::accepted},
      {[](Question& q) { return q.answer(false); }, State::refused},
      {[](Question& q) { return q.close(State::timed_out); }, State::timed_out},
      {[](Question& q) { return q.close(State::withdrawn); }, State::withdrawn},
  };
  for (const auto& c : cases) {
    const auto q = make("a");
    EXPECT_EQ(q->state(), State::pending);
    EXPECT_TRUE(c.first(*q));
    EXPECT_EQ(q->state(), c.state);
    // Both answers are tried because one of them repeats the first decision in the accepted and
    // refused cases: even a repeat returns false.
    EXPECT_FALSE(q->answer(true));
    EXPECT_FALSE(q->answer(false));
    EXPECT_FALSE(q->close(State::withdrawn));
    EXPECT_EQ(q->state(), c.state);
  }
  const auto q = make("b");
  EXPECT_FALSE(q->close(State::accepted)) << "the core never answers for the user";
  EXPECT_EQ(q->state(), State::pending);
}

TEST(Question, WaitEndsWithTheDecisionFromAnotherThread) {
  const auto q = make("a");
  // Running out of time decides nothing: the state stays pending, so the answer given below still
  // counts.
  EXPECT_EQ(q->wait_until(Clock::now() + 20ms), State::pending);
  std::thread answering([&] {
    std::this_thread::sleep_for(50ms);
    q->answer(true);
  });
  EXPECT_EQ(q->wait_until(Clock::now() + 5s), State::accepted);
  answering.join();
}

TEST(QuestionQueue, HandsOutPendingQuestionsInArrivalOrder) {
  QuestionQueue queue;
  const auto a = make("a");
  const auto b = make("b");
  const auto c = make("c");
  queue.push(a);
  queue.push(b);
  queue.push(c);
  // b is decided while already queued, so next() has to skip it between a and c.
  b->close(State::withdrawn);
  EXPECT_EQ(queue.next(Clock::now()), a);
  EXPECT_EQ(queue.next(Clock::now()), c) << "a decided question is dropped";
  EXPECT_EQ(queue.next(Clock::now() + 20ms), nullptr);

  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    queue.push(a);
  });
  EXPECT_EQ(queue.next(Clock::now() + 5s), a);
  later.join();

  // c is still pending here, so the null result comes from close() and not from dropping a decided
  // question.
  queue.push(c);
  queue.close();
  EXPECT_EQ(queue.next(Clock::now() + 5s), nullptr);
}

}  // namespace
}  // namespace vantrel::consent
