#include "app/logic/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/log_capture.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using Outcome = ConsentSlots::Outcome;
using AnswerResult = ConsentSlots::AnswerResult;

TEST(ConsentQuestion, SingleFileAndBatchTexts) {
  const struct {
    protocol::FileOffer offer;
    const char* host;
    const char* message;
  } cases[] = {
      {{"report.pdf", 1536, 0, 0, 1}, "192.168.1.7", "Accept 'report.pdf' (1.5 KB)\nfrom 192.168.1.7?"},
      {{"empty.txt", 0, 0, 0, 1}, "10.0.0.2", "Accept 'empty.txt' (0.0 B)\nfrom 10.0.0.2?"},
      {{"docs/a.txt", 2048, 77, 0, 12}, "10.0.0.2", "Accept 12 files from 10.0.0.2?\nStarting with: 'docs/a.txt' (2.0 KB)"},
      {{"solo.bin", 1, 77, 0, 1}, "10.0.0.2", "Accept 'solo.bin' (1.0 B)\nfrom 10.0.0.2?"},  // a batch of one
      {{"a\nb\u202E.txt", 1, 0, 0, 1}, "10.0.0.2", "Accept 'a\\x0ab\\u202e.txt' (1.0 B)\nfrom 10.0.0.2?"},
  };
  for (const auto& c : cases) {
    const ConsentQuestion q = consent_question(c.offer, c.host);
    EXPECT_EQ(q.title, "Incoming File");
    EXPECT_EQ(q.message, c.message);
    EXPECT_EQ(q.notification_title, "Incoming File");
    EXPECT_EQ(q.notification_message, one_line(c.message));
    EXPECT_EQ(q.notification_message.find('\n'), std::string::npos);
  }
  EXPECT_EQ(one_line("a\r\nb\rc\nd"), "a b c d");
}

// OfferThread runs one consent handler on its own thread, as a connection thread would, and
// knows the slot id its question was posted with.
class OfferThread {
 public:
  OfferThread(ConsentSlots& slots, std::string host) {
    auto asked = asked_.get_future();
    outcome_ = std::async(std::launch::async, [this, &slots, host] {
      return slots.decide_outcome(host, [this](ConsentSlots::SlotId slot) { asked_.set_value(slot); });
    });
    id = asked.get();
  }
  // The handler's result; fails instead of hanging if the handler is still waiting.
  Outcome outcome() {
    if (!result_) {
      if (outcome_.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the consent handler is still waiting";
        return Outcome::Released;
      }
      result_ = outcome_.get();
    }
    return *result_;
  }
  bool finished() { return result_ || outcome_.wait_for(0s) == std::future_status::ready; }

  ConsentSlots::SlotId id = 0;

 private:
  std::promise<ConsentSlots::SlotId> asked_;
  std::future<Outcome> outcome_;
  std::optional<Outcome> result_;
};

class ConsentSlotsTest : public ::testing::Test {
 protected:
  std::atomic<double> now{100.0};
  ConsentSlots slots{[this] { return now.load(); }};
};

TEST_F(ConsentSlotsTest, OverlappingOffersAreDecidedOnlyByTheirOwnAnswers) {
  for (const bool first_answers_first : {true, false}) {
    OfferThread first(slots, "10.0.0.1");
    OfferThread second(slots, "10.0.0.2");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(slots.open_count(), 2u);
    if (first_answers_first) {
      EXPECT_EQ(slots.answer(first.id, false), AnswerResult::Decided);
      EXPECT_EQ(first.outcome(), Outcome::Refused);
      EXPECT_FALSE(second.finished()) << "one box's answer must not decide the other offer";
      EXPECT_EQ(slots.answer(second.id, true), AnswerResult::Decided);
    } else {
      EXPECT_EQ(slots.answer(second.id, true), AnswerResult::Decided);
      EXPECT_EQ(second.outcome(), Outcome::Accepted);
      EXPECT_FALSE(first.finished());
      EXPECT_EQ(slots.answer(first.id, false), AnswerResult::Decided);
    }
    EXPECT_EQ(first.outcome(), Outcome::Refused);
    EXPECT_EQ(second.outcome(), Outcome::Accepted);
    EXPECT_EQ(slots.answer(second.id, false), AnswerResult::Late) << "a box answers once";
  }
}

TEST_F(ConsentSlotsTest, TimedOutOfferIsRejectedAndItsLateAnswerDecidesNothing) {
  test::LogCapture log;
  OfferThread old_offer(slots, "192.168.1.7");
  now = 130.0;
  OfferThread new_offer(slots, "192.168.1.8");

  now = 160.0;  // the first offer's 60 s have passed, the second has 30 s left
  slots.recheck_deadlines();
  EXPECT_EQ(old_offer.outcome(), Outcome::TimedOut);
  EXPECT_TRUE(log.has("vantrel.ui", "INFO", "File offer from 192.168.1.7 timed out"));

  EXPECT_EQ(slots.answer(old_offer.id, true), AnswerResult::Late);
  EXPECT_FALSE(new_offer.finished()) << "the late answer reached the later offer";
  EXPECT_EQ(slots.open_count(), 1u);
  EXPECT_EQ(slots.answer(new_offer.id, false), AnswerResult::Decided);
  EXPECT_EQ(new_offer.outcome(), Outcome::Refused);
  EXPECT_FALSE(log.contains("192.168.1.8 timed out"));
}

TEST_F(ConsentSlotsTest, AnswerAtExactlyTheLimitIsLate) {
  const struct {
    double answered_after;
    AnswerResult result;
    Outcome outcome;
  } cases[] = {
      {0.0, AnswerResult::Decided, Outcome::Accepted},
      {59.5, AnswerResult::Decided, Outcome::Accepted},
      {60.0, AnswerResult::Late, Outcome::TimedOut},
      {75.0, AnswerResult::Late, Outcome::TimedOut},
  };
  for (const auto& c : cases) {
    now = 100.0;
    OfferThread offer(slots, "10.0.0.1");
    now = 100.0 + c.answered_after;
    // No recheck: the answer itself finds the limit passed and ends the wait.
    EXPECT_EQ(slots.answer(offer.id, true), c.result) << c.answered_after;
    EXPECT_EQ(offer.outcome(), c.outcome) << c.answered_after;
  }
}

TEST_F(ConsentSlotsTest, ReleasedOffersAreRejectedAtOnce) {
  OfferThread gone(slots, "10.0.0.1");
  OfferThread staying(slots, "10.0.0.2");
  slots.release(gone.id);
  EXPECT_EQ(gone.outcome(), Outcome::Released);
  EXPECT_FALSE(staying.finished());
  EXPECT_EQ(slots.answer(gone.id, true), AnswerResult::Late);

  slots.release_all();
  EXPECT_EQ(staying.outcome(), Outcome::Released);
  OfferThread after_release(slots, "10.0.0.3");  // the receiver may be started again: still asked
  EXPECT_EQ(slots.answer(after_release.id, true), AnswerResult::Decided);
  EXPECT_EQ(after_release.outcome(), Outcome::Accepted);

  OfferThread open_at_quit(slots, "10.0.0.4");
  slots.close();
  EXPECT_EQ(open_at_quit.outcome(), Outcome::Released);
  bool asked = false;
  EXPECT_FALSE(slots.decide("10.0.0.5", [&](ConsentSlots::SlotId) { asked = true; }));
  EXPECT_FALSE(asked) << "no question after the window quit";
  EXPECT_EQ(slots.open_count(), 0u);
}

TEST(ConsentSlotsRealClock, TheLimitEndsTheWaitWithoutAnyAnswer) {
  ConsentSlots slots({}, 0.05);
  ConsentSlots::SlotId asked = 0;
  EXPECT_EQ(slots.decide_outcome("10.0.0.1", [&](ConsentSlots::SlotId id) { asked = id; }), Outcome::TimedOut);
  EXPECT_EQ(slots.answer(asked, true), AnswerResult::Late);
}

}  // namespace
}  // namespace vantrel::app
