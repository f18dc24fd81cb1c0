#include "app/logic/pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using secure::PairingOutcome;

// The dialog's texts at each step, the peer's name escaped wherever it shows.
TEST(PairingViews, TextsOfEachStep) {
  const std::string peer = "Desk\x1b[2J";
  const PairingView connecting = pairing_connecting(peer);
  EXPECT_EQ(connecting.title, "Verify a device");
  EXPECT_EQ(connecting.message, "Connecting to Desk\\x1b[2J…");
  EXPECT_FALSE(connecting.asks);
  EXPECT_EQ(connecting.code, "");

  const PairingView mine = pairing_comparing(peer, "123 456", false);
  EXPECT_EQ(mine.step, PairingStep::comparing);
  EXPECT_EQ(mine.message, "Compare this code with the one shown on Desk\\x1b[2J:");
  EXPECT_EQ(mine.code, "123 456");
  EXPECT_EQ(mine.question, "Do both screens show the same code?");
  EXPECT_TRUE(mine.asks);
  const PairingView theirs = pairing_comparing(peer, "123 456", true);
  EXPECT_EQ(theirs.message, "Desk\\x1b[2J asks to pair with this device. Compare this code with the one shown on it:");

  const PairingView waiting = pairing_waiting(mine);
  EXPECT_EQ(waiting.code, "123 456") << "the code stays while the other side answers";
  EXPECT_FALSE(waiting.asks);
  EXPECT_EQ(waiting.question, "");

  const struct {
    PairingOutcome outcome;
    PairingStep step;
    const char* message;
  } ends[] = {
      {PairingOutcome::paired, PairingStep::paired, "Paired with Desk\\x1b[2J: its transfers now show as verified."},
      {PairingOutcome::refused_here, PairingStep::not_paired, "Not paired: the code was not confirmed on both devices."},
      {PairingOutcome::unanswered, PairingStep::not_paired, "Not paired: the code was not confirmed on both devices."},
      {PairingOutcome::refused_by_peer, PairingStep::not_paired,
       "Not paired: the code was not confirmed on both devices."},
  };
  for (const auto& end : ends) {
    const PairingView view = pairing_ended(end.outcome, peer);
    EXPECT_EQ(view.step, end.step);
    EXPECT_EQ(view.message, end.message);
    EXPECT_FALSE(view.asks);
  }
  const PairingView failed = pairing_failed(peer, "Connection refused\n");
  EXPECT_EQ(failed.step, PairingStep::failed);
  EXPECT_EQ(failed.message, "Pairing with Desk\\x1b[2J failed: Connection refused\\x0a");
}

// RunWatch records a run's reports, and waits for them.
struct RunWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<secure::PairingQuestion> asked;
  std::optional<PairingView> ended;
  std::optional<bool> decided;  // what decide returned to the pairing

  PairingRun::Reports reports() {
    return {[this](const secure::PairingQuestion& question) {
              const std::lock_guard lock(mutex);
              asked = question;
              changed.notify_all();
            },
            [this](const PairingView& view) {
              const std::lock_guard lock(mutex);
              ended = view;
              changed.notify_all();
            }};
  }
  // A pairing that asks once with `code` and ends as the person's answer says.
  PairingRun::Pair pair(std::string code, consent::Clock::duration answer_time = 10s) {
    return [this, code, answer_time](const secure::PairingDecide& decide, const std::atomic<bool>&) {
      const bool yes = decide({code, {}, consent::Clock::now() + answer_time});
      {
        const std::lock_guard lock(mutex);
        decided = yes;
      }
      return secure::PairingResult{yes ? PairingOutcome::paired : PairingOutcome::refused_here, code, {}};
    };
  }
  template <class Predicate>
  bool wait(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, done);
  }
};

// The code reaches the person; "Same code" makes the pairing's decide say yes and the dialog then
// shows the pairing done, "Different" says no; an answer given twice counts once.
TEST(PairingRunTest, TheAnswerDecides) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    RunWatch watch;
    PairingRun run(watch.pair("042 917"), "Desk", watch.reports());
    ASSERT_TRUE(watch.wait([&] { return watch.asked.has_value(); }));
    EXPECT_EQ(watch.asked->code, "042 917");
    run.answer(same);
    run.answer(!same);
    ASSERT_TRUE(watch.wait([&] { return watch.ended.has_value(); }));
    EXPECT_EQ(watch.decided, same);
    EXPECT_EQ(watch.ended->step, same ? PairingStep::paired : PairingStep::not_paired);
  }
}

// No answer before the question's deadline is a No; an answer after it decides nothing.
TEST(PairingRunTest, NoAnswerInTimeIsANo) {
  RunWatch watch;
  PairingRun run(watch.pair("111 222", 50ms), "Desk", watch.reports());
  ASSERT_TRUE(watch.wait([&] { return watch.ended.has_value(); }));
  run.answer(true);
  EXPECT_EQ(watch.decided, false);
  EXPECT_EQ(watch.ended->step, PairingStep::not_paired);
}

// A failure of the connection or the exchange ends in the failed view with its text.
TEST(PairingRunTest, AFailureShowsItsText) {
  RunWatch watch;
  PairingRun run([](const secure::PairingDecide&, const std::atomic<bool>&) -> secure::PairingResult {
    throw ConnectionRefusedError("Connection refused by 10.0.0.2:5000");
  }, "Desk", watch.reports());
  ASSERT_TRUE(watch.wait([&] { return watch.ended.has_value(); }));
  EXPECT_EQ(watch.ended->step, PairingStep::failed);
  EXPECT_EQ(watch.ended->message, "Pairing with Desk failed: Connection refused by 10.0.0.2:5000");
}

// Closing the dialog stops the run while it waits for the person: the pairing hears a No at
// once, its network waits see the stop, and no report comes after the stop. The destructor
// returns without waiting for the question's time to pass.
TEST(PairingRunTest, StopEndsAWaitAtOnceWithoutAReport) {
  RunWatch watch;
  std::atomic<bool> saw_stop{false};
  const auto started = std::chrono::steady_clock::now();
  {
    PairingRun run(
        [&](const secure::PairingDecide& decide, const std::atomic<bool>& stop) {
          const bool yes = decide({"333 444", {}, consent::Clock::now() + 60s});
          saw_stop = stop.load();
          {
            const std::lock_guard lock(watch.mutex);
            watch.decided = yes;
          }
          return secure::PairingResult{yes ? PairingOutcome::paired : PairingOutcome::refused_here, "333 444", {}};
        },
        "Desk", watch.reports());
    ASSERT_TRUE(watch.wait([&] { return watch.asked.has_value(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(watch.decided, false);
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(watch.ended.has_value()) << "no report after the stop";
}

}  // namespace
}  // namespace vantrel::app
