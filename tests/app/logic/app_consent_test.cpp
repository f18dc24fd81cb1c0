/*
 * Turns an incoming offer into the texts that ask the person about it, and ties each box on screen
 * to the one question its answer may decide. A question opened in the slots gets an id, and then
 * ends once: by an answer given through that id, by its time limit, by its sender's withdrawal or
 * by the closing of the slots. The fixture's tests run on a clock set by hand, so a limit is met
 * to the millisecond without sleeping. The last test uses real threads and the real clock instead.
 */
#include "app/logic/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using consent::State;
using AnswerResult = ConsentSlots::AnswerResult;

// Written out in full rather than taken from the app's own function, so a change of the warning's
// wording fails these tests.
const std::string PLAIN = "\u26A0 Not encrypted \u2014 others on this network can read or change this file";

// A reception's record over a plain connection, or over an encrypted one from `device`.
transfer::FileRecord plain_record() { return {}; }
// The verified name stays empty here, so the record counts as encrypted but not verified until a
// test sets a name.
transfer::FileRecord encrypted_record(std::string device) {
  transfer::FileRecord file;
  file.encrypted = true;
  file.peer_device = std::move(device);
  return file;
}

// The last number of an offer is its count of files and chooses the text: 12 gives the batch
// question with the first file named, while 1 gives the single-file question even where the third
// number is set, as in 'solo.bin'. Sizes step by 1024, so 1536 bytes show as 1.5 KB.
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
    const ConsentQuestion q = consent_question(c.offer, c.host, plain_record());
    EXPECT_EQ(q.title, "Incoming File");
    // In the box the channel stands after a blank line, as a paragraph of its own.
    EXPECT_EQ(q.message, std::string(c.message) + "\n\n" + PLAIN);
    EXPECT_EQ(q.notification_title, "Incoming File");
    // A notification has one line, so the question's line break becomes a space and the channel
    // follows after a bullet.
    EXPECT_EQ(q.notification_message, one_line(c.message) + "  \u2022  " + PLAIN);
    EXPECT_EQ(q.notification_message.find('\n'), std::string::npos);
  }
  // A "\r\n" pair is one break and gives one space, not two; a lone "\r" or "\n" gives one as
  // well.
  EXPECT_EQ(one_line("a\r\nb\rc\nd"), "a b c d");
}

// The question says which channel the offer came over, and over an encrypted one whose device
// sent it; the plain question names no device, whatever the record holds.
TEST(ConsentQuestion, TheChannelAndTheSendersDevice) {
  const protocol::FileOffer offer{"report.pdf", 1536, 0, 0, 1};
  const std::string asked = "Accept 'report.pdf' (1.5 KB)\nfrom 192.168.1.7?";
  transfer::FileRecord plain_with_device = plain_record();
  // Only the encrypted flag may choose the text: a device id or a verified name left in a plain
  // record must not soften the warning.
  plain_with_device.peer_device = "MFRG-GZDF";
  transfer::FileRecord plain_verified = plain_record();
  plain_verified.verified_name = "Anna's laptop";
  transfer::FileRecord verified = encrypted_record("MFRG-GZDF");
  // Left raw, the line break in the name would start a new line in the question, where its second
  // half could pass for the app's own words.
  verified.verified_name = "Anna\n's laptop";  // network text: shown escaped
  const struct {
    const char* what;
    transfer::FileRecord file;
    std::string message;
    std::string notification;
  } cases[] = {
      {"plain", plain_record(), asked + "\n\n" + PLAIN, one_line(asked) + "  \u2022  " + PLAIN},
      {"plain, a stray device id", plain_with_device, asked + "\n\n" + PLAIN, one_line(asked) + "  \u2022  " + PLAIN},
      {"plain, a stray verified name", plain_verified, asked + "\n\n" + PLAIN, one_line(asked) + "  \u2022  " + PLAIN},
      {"encrypted", encrypted_record("MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U"),
       asked + "\n\nEncrypted \u00B7 not verified\nDevice ID: MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U",
       one_line(asked) + "  \u2022  Encrypted \u00B7 not verified"},
      {"encrypted, no device id", encrypted_record(""), asked + "\n\nEncrypted \u00B7 not verified",
       one_line(asked) + "  \u2022  Encrypted \u00B7 not verified"},
      {"encrypted, verified", verified,
       asked + "\n\nEncrypted \u00B7 verified: Anna\\x0a's laptop\nDevice ID: MFRG-GZDF",
       one_line(asked) + "  \u2022  Encrypted \u00B7 verified: Anna\\x0a's laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConsentQuestion q = consent_question(offer, "192.168.1.7", c.file);
    EXPECT_EQ(q.message, c.message);
    // The device id appears in the box alone; the notification stops at the channel's state.
    EXPECT_EQ(q.notification_message, c.notification);
  }
}

class ConsentSlotsTest : public ::testing::Test {
 protected:
  const consent::Clock::time_point start = consent::Clock::now();
  // Setting this moves the slots' time. It and the start are declared before the slots, whose
  // clock reads both.
  std::atomic<consent::Clock::duration> elapsed{consent::Clock::duration::zero()};
  ConsentSlots slots{[this] { return start + elapsed.load(); }};

  // A question as the receiver makes it: its deadline 60 s after it is put.
  std::shared_ptr<consent::Question> question(const std::string& host) {
    protocol::FileOffer offer;
    offer.filename = "f.bin";
    // The limit counts from the hand-set time: a question made at 30 s runs out at 90 s, not at 60
    // s.
    return std::make_shared<consent::Question>(transfer::FileRecord{}, offer, net::Endpoint{host, 40000},
                                               start + elapsed.load() + 60s);
  }
};

TEST_F(ConsentSlotsTest, OverlappingOffersAreDecidedOnlyByTheirOwnAnswers) {
  // Both orders of answering are run, so neither the oldest nor the newest open question can be
  // what an answer falls to.
  for (const bool first_answers_first : {true, false}) {
    const auto first = question("10.0.0.1");
    const auto second = question("10.0.0.2");
    const auto first_id = slots.open(first);
    const auto second_id = slots.open(second);
    EXPECT_NE(first_id, second_id);
    // The slots live through both rounds, so a count of 2 in the second one also shows that the
    // answered questions of the first have left.
    EXPECT_EQ(slots.open_count(), 2u);
    if (first_answers_first) {
      EXPECT_EQ(slots.answer(first_id, false), AnswerResult::Decided);
      EXPECT_EQ(second->state(), State::pending) << "one box's answer must not decide the other offer";
      EXPECT_EQ(slots.answer(second_id, true), AnswerResult::Decided);
    } else {
      EXPECT_EQ(slots.answer(second_id, true), AnswerResult::Decided);
      EXPECT_EQ(first->state(), State::pending);
      EXPECT_EQ(slots.answer(first_id, false), AnswerResult::Decided);
    }
    EXPECT_EQ(first->state(), State::refused);
    EXPECT_EQ(second->state(), State::accepted);
    // The second answer contradicts the first on purpose: had it been applied, the state would
    // have turned from accepted to refused.
    EXPECT_EQ(slots.answer(second_id, false), AnswerResult::Late) << "a box answers once";
    EXPECT_EQ(second->state(), State::accepted);
  }
}

TEST_F(ConsentSlotsTest, TimedOutOfferIsRejectedAndItsLateAnswerDecidesNothing) {
  test::LogCapture log;
  const auto old_offer = question("192.168.1.7");
  const auto old_id = slots.open(old_offer);
  // The second offer comes halfway through the first one's time, so at 60 s the first is over and
  // the second has 30 s left.
  elapsed = 30s;
  const auto new_offer = question("192.168.1.8");
  const auto new_id = slots.open(new_offer);

  elapsed = 60s;  // the receiver finds the first offer's limit passed
  // The receiver ends the question itself, then tells the slots, which find its box by the
  // question and return the id to take down.
  ASSERT_TRUE(old_offer->close(State::timed_out));
  EXPECT_EQ(slots.closed(*old_offer), old_id);
  EXPECT_TRUE(log.has("vantrel.ui", "INFO", "File offer from 192.168.1.7 timed out"));

  // A yes given to a box whose offer has just run out must accept neither that offer nor the one
  // opened after it.
  EXPECT_EQ(slots.answer(old_id, true), AnswerResult::Late);
  EXPECT_EQ(old_offer->state(), State::timed_out);
  EXPECT_EQ(new_offer->state(), State::pending) << "the late answer reached the later offer";
  EXPECT_EQ(slots.open_count(), 1u);
  EXPECT_EQ(slots.answer(new_id, false), AnswerResult::Decided);
  EXPECT_EQ(new_offer->state(), State::refused);
  // An offer that was answered leaves no time-out line in the log.
  EXPECT_FALSE(log.contains("192.168.1.8 timed out"));
}

TEST_F(ConsentSlotsTest, AnswerAtExactlyTheLimitIsLate) {
  const struct {
    consent::Clock::duration answered_after;
    AnswerResult result;
    State state;
  } cases[] = {
      {0s, AnswerResult::Decided, State::accepted},
      {60s - 1ms, AnswerResult::Decided, State::accepted},
      {60s, AnswerResult::Late, State::timed_out},  // before the receiver looked at the clock
      {75s, AnswerResult::Late, State::timed_out},
  };
  for (const auto& c : cases) {
    // Back to zero before the question is made, so its limit falls at 60 s in each case.
    elapsed = 0s;
    const auto offer = question("10.0.0.1");
    const auto id = slots.open(offer);
    elapsed = c.answered_after;
    // An answer counts only before the limit: 59.999 s is in time, 60 s is late. Nobody closes the
    // question in the late cases, so the answer itself must compare the clock with the limit and
    // mark the question timed out.
    EXPECT_EQ(slots.answer(id, true), c.result) << c.answered_after.count();
    EXPECT_EQ(offer->state(), c.state) << c.answered_after.count();
  }
}

TEST_F(ConsentSlotsTest, WithdrawnOffersLeaveAndQuittingRefusesEveryOffer) {
  const auto gone = question("10.0.0.1");
  const auto staying = question("10.0.0.2");
  const auto gone_id = slots.open(gone);
  slots.open(staying);
  ASSERT_TRUE(gone->close(State::withdrawn));  // its sender closed the connection
  EXPECT_EQ(slots.closed(*gone), gone_id) << "the window takes this box down";
  EXPECT_EQ(slots.answer(gone_id, true), AnswerResult::Late);
  EXPECT_EQ(staying->state(), State::pending);

  // Closing the slots ends what is still open as withdrawn, not refused: the person gave no
  // answer.
  slots.close();
  EXPECT_EQ(staying->state(), State::withdrawn) << "quitting releases the waiting connection at once";
  const auto after_quit = question("10.0.0.3");
  // An id of 0 means that no box was opened. The question is ended in the same call, so a
  // connection that arrives during the quit does not wait out its 60 s.
  EXPECT_EQ(slots.open(after_quit), 0u) << "no box after the window quit";
  EXPECT_EQ(after_quit->state(), State::withdrawn);
  EXPECT_EQ(slots.open_count(), 0u);
}

TEST(ConsentSlotsThreads, ConnectionThreadsWaitOnTheirOwnQuestionsWhileTheUiAnswers) {
  // Connection threads put questions and wait for them as the receiver does; the UI thread
  // answers each box with its own verdict (yes for even offers).
  ConsentSlots slots;
  constexpr int OFFERS = 8;
  std::vector<std::shared_ptr<consent::Question>> questions(OFFERS);
  // Each id starts at 0, which no opened question gets, so 0 can mean that the thread has not
  // opened its question yet.
  std::vector<std::atomic<ConsentSlots::SlotId>> ids(OFFERS);
  // Plain values are enough here: each thread writes its own element, and they are read after the
  // join.
  std::vector<State> states(OFFERS, State::pending);
  std::vector<std::thread> connections;
  for (int i = 0; i < OFFERS; ++i) {
    protocol::FileOffer offer;
    offer.filename = "f" + std::to_string(i);
    // Stored before its thread starts, so the thread can read it without a lock; the vectors keep
    // their size, so no element moves meanwhile.
    questions[static_cast<std::size_t>(i)] = std::make_shared<consent::Question>(
        transfer::FileRecord{}, offer, net::Endpoint{"10.0.0.1", 1}, consent::Clock::now() + 30s);
    // The index is captured by copy, because the loop changes its own while the thread runs.
    connections.emplace_back([&, i] {
      const auto& q = questions[static_cast<std::size_t>(i)];
      ids[static_cast<std::size_t>(i)] = slots.open(q);
      states[static_cast<std::size_t>(i)] = q->wait_until(q->deadline());
    });
  }
  // Answered from the last to the first, so the answers do not simply follow the order in which
  // the threads were started.
  for (int i = OFFERS - 1; i >= 0; --i) {
    ConsentSlots::SlotId id = 0;
    while ((id = ids[static_cast<std::size_t>(i)].load()) == 0) std::this_thread::yield();
    // The answer may arrive after the question is opened but before its thread begins to wait; the
    // wait must then return the verdict already given instead of sleeping until the limit.
    EXPECT_EQ(slots.answer(id, i % 2 == 0), AnswerResult::Decided);
  }
  for (auto& t : connections) t.join();
  for (int i = 0; i < OFFERS; ++i) {
    EXPECT_EQ(states[static_cast<std::size_t>(i)], i % 2 == 0 ? State::accepted : State::refused) << i;
  }
}

}  // namespace
}  // namespace vantrel::app
