#include "core/secure/pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/net/socket.h"
#include "core/secure/tls_stream.h"
#include "tests/support/loopback.h"

namespace vantrel::secure {
namespace {

using namespace std::chrono_literals;
using net::Socket;

constexpr std::chrono::milliseconds LIMIT = 5s;
const PairingLimits QUICK{2s, 2s};

// A loopback listener that hands out the server's ends of TLS connections.
struct Listener : test::LoopbackListener {
  Listener() : LoopbackListener(LIMIT) {}
  TlsStream take(TlsContext& context) { return TlsStream::accept(context, LoopbackListener::take(), LIMIT); }
  TlsStream connect(TlsContext& context) const {
    return TlsStream::connect(context, LoopbackListener::connect(), "", LIMIT);
  }
};

// An install: its identity and TLS side.
struct Install {
  Identity identity = Identity::generate();
  TlsContext context{identity};
  const DeviceId& id() const { return identity.device_id(); }
};

// How one side's run ended: its outcome, or the failure it raised, and what it was asked.
struct SideResult {
  std::optional<PairingOutcome> outcome;
  std::exception_ptr failure;
  std::optional<PairingQuestion> asked;
  std::string code;

  template <typename Failure>
  bool failed_with() const {
    if (!failure) return false;
    try {
      std::rethrow_exception(failure);
    } catch (const Failure&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

// A decision that records the question and answers `yes`, after `delay`.
PairingDecide answer(SideResult& result, bool yes, std::chrono::milliseconds delay = 0ms) {
  return [&result, yes, delay](const PairingQuestion& question) {
    result.asked = question;
    std::this_thread::sleep_for(delay);
    return yes;
  };
}

void run_side(PairingSide& side, const PairingDecide& decide, SideResult& result) {
  try {
    result.outcome = side.run(decide);
  } catch (...) {
    result.failure = std::current_exception();
  }
  result.code = side.code();
}

class PairingTest : public ::testing::Test {
 protected:
  Install alice;  // asks for the pairing
  Install bob;    // is asked
  Listener listener;

  // Runs alice's side on this thread, answering `alice_says` after `alice_delay`, against `peer`
  // on bob's end of the connection.
  SideResult alice_against(const std::function<void(TlsStream&)>& peer, PairingLimits limits, bool alice_says = true,
                           std::chrono::milliseconds alice_delay = 0ms) {
    SideResult result;
    std::thread server([&] {
      try {
        TlsStream stream = listener.take(bob.context);
        peer(stream);
      } catch (...) {
      }
    });
    {
      TlsStream stream = listener.connect(alice.context);
      PairingInitiator side(stream, pairing_session(stream, alice.id()), limits);
      run_side(side, answer(result, alice_says, alice_delay), result);
    }
    server.join();
    return result;
  }

  struct Both {
    SideResult alice;
    SideResult bob;
  };
  struct Answers {
    bool alice_says = true;
    bool bob_says = true;
    std::chrono::milliseconds alice_delay{0};
    std::chrono::milliseconds bob_delay{0};
  };

  // Both sides for real over one connection. `bob_reads_first`: bob's side reads the header
  // before it makes its responder, as a receiver learning what the connection carries does.
  Both pair(Answers answers, PairingLimits limits = QUICK, bool bob_reads_first = false) {
    Both both;
    both.alice = alice_against(
        [&](TlsStream& stream) {
          std::optional<PairValue> commitment;
          if (bob_reads_first) {
            protocol::SocketSource source(stream, LIMIT);
            if (protocol::decode_header(source) != CMD_PAIR_COMMIT) throw FormatError("not a pairing");
            commitment = decode_pair_commit_body(source);
          }
          PairingResponder side(stream, pairing_session(stream, bob.id()), limits, commitment);
          run_side(side, answer(both.bob, answers.bob_says, answers.bob_delay), both.bob);
        },
        limits, answers.alice_says, answers.alice_delay);
    return both;
  }
};

TEST(PairingCode, IsSixDigitsInTwoGroupsAndTakesEveryInput) {
  const std::string exporter(32, 'e');
  DeviceId first;
  DeviceId second;
  second.bytes[0] = 1;
  const PairValue a{};
  PairValue b{};
  b[31] = 1;
  const std::string code = pairing_code(exporter, first, second, a, b);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{3} [0-9]{3}"))) << code;
  // Each input changes the code (one chance in a million to collide by luck, fixed inputs here).
  EXPECT_NE(code, pairing_code(std::string(32, 'f'), first, second, a, b));
  EXPECT_NE(code, pairing_code(exporter, second, first, a, b));
  EXPECT_NE(code, pairing_code(exporter, first, second, b, a));
  EXPECT_NE(pairing_commitment(a), pairing_commitment(b));
}

TEST_F(PairingTest, BothSidesShowTheSameCodeNamingEachOther) {
  std::string first_code;
  for (const bool bob_reads_first : {false, true}) {
    SCOPED_TRACE(bob_reads_first ? "header read before" : "responder reads all");
    const Both both = pair({}, QUICK, bob_reads_first);
    ASSERT_FALSE(both.alice.failure);
    ASSERT_FALSE(both.bob.failure);
    EXPECT_EQ(both.alice.outcome, PairingOutcome::paired);
    EXPECT_EQ(both.bob.outcome, PairingOutcome::paired);
    ASSERT_TRUE(both.alice.asked && both.bob.asked);
    EXPECT_EQ(both.alice.asked->code, both.bob.asked->code);
    EXPECT_EQ(both.alice.code, both.alice.asked->code);
    EXPECT_TRUE(std::regex_match(both.alice.code, std::regex("[0-9]{3} [0-9]{3}"))) << both.alice.code;
    EXPECT_EQ(both.alice.asked->peer, bob.id());
    EXPECT_EQ(both.bob.asked->peer, alice.id());
    // Fresh values each time: the same two devices get a new code.
    if (first_code.empty()) {
      first_code = both.alice.code;
    } else {
      EXPECT_NE(both.alice.code, first_code);
    }
  }
}

TEST_F(PairingTest, PairedOnlyWhenBothSayYesInTime) {
  const PairingLimits short_answer{2s, 300ms};
  const struct Case {
    const char* what;
    Answers answers;
    PairingOutcome alice;
    PairingOutcome bob;
  } cases[] = {
      {"both yes", {true, true, 0ms, 0ms}, PairingOutcome::paired, PairingOutcome::paired},
      {"alice no", {false, true, 0ms, 0ms}, PairingOutcome::refused_here, PairingOutcome::refused_by_peer},
      {"bob no", {true, false, 0ms, 0ms}, PairingOutcome::refused_by_peer, PairingOutcome::refused_here},
      {"both no", {false, false, 0ms, 0ms}, PairingOutcome::refused_here, PairingOutcome::refused_here},
      {"bob yes too late", {true, true, 0ms, 600ms}, PairingOutcome::refused_by_peer, PairingOutcome::unanswered},
      {"alice yes too late", {true, true, 600ms, 0ms}, PairingOutcome::unanswered, PairingOutcome::refused_by_peer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Both both = pair(c.answers, short_answer);
    ASSERT_FALSE(both.alice.failure);
    ASSERT_FALSE(both.bob.failure);
    EXPECT_EQ(both.alice.outcome, c.alice);
    EXPECT_EQ(both.bob.outcome, c.bob);
  }
}

// A host in the middle ends alice's TLS session with a key of its own and starts another to bob,
// passing every pairing message on unchanged: both sides complete, and their codes differ.
TEST_F(PairingTest, AHostInTheMiddleMakesTheCodesDiffer) {
  Install mallory;
  Listener mallory_listener;
  SideResult bob_result;
  std::thread bob_thread([&] {
    try {
      TlsStream stream = listener.take(bob.context);
      PairingResponder side(stream, pairing_session(stream, bob.id()), QUICK);
      run_side(side, answer(bob_result, true), bob_result);
    } catch (...) {
      bob_result.failure = std::current_exception();
    }
  });
  std::thread mallory_thread([&] {
    try {
      TlsStream from_alice = mallory_listener.take(mallory.context);
      TlsStream to_bob = listener.connect(mallory.context);
      protocol::SocketSource alice_source(from_alice, LIMIT);
      protocol::SocketSource bob_source(to_bob, LIMIT);
      const auto pass = [](const std::string& bytes, TlsStream& to) { to.send_all(bytes.data(), bytes.size()); };
      pass(encode_pair_commit(decode_pair_commit(alice_source)), to_bob);
      pass(encode_pair_commit(decode_pair_commit(bob_source)), from_alice);
      pass(encode_pair_reveal(decode_pair_reveal(alice_source)), to_bob);
      pass(encode_pair_reveal(decode_pair_reveal(bob_source)), from_alice);
      pass(encode_pair_confirm(decode_pair_confirm(alice_source)), to_bob);
      pass(encode_pair_confirm(decode_pair_confirm(bob_source)), from_alice);
    } catch (...) {
    }
  });
  SideResult alice_result;
  {
    Socket socket = Socket::tcp();
    socket.set_timeout(LIMIT);
    socket.connect("127.0.0.1", mallory_listener.port());
    TlsStream stream = TlsStream::connect(alice.context, std::move(socket), "", LIMIT);
    PairingInitiator side(stream, pairing_session(stream, alice.id()), QUICK);
    run_side(side, answer(alice_result, true), alice_result);
  }
  mallory_thread.join();
  bob_thread.join();
  ASSERT_FALSE(alice_result.failure);
  ASSERT_FALSE(bob_result.failure);
  ASSERT_TRUE(alice_result.asked && bob_result.asked);
  EXPECT_NE(alice_result.asked->code, bob_result.asked->code);
  // Each side sees the key of the host in the middle, not the other's.
  EXPECT_EQ(alice_result.asked->peer, mallory.id());
  EXPECT_EQ(bob_result.asked->peer, mallory.id());
}

// A peer that reveals a value other than the one it committed to (as one that waited to see the
// other's value before choosing its own would): the honest side fails before asking anyone.
TEST_F(PairingTest, AValueThatDoesNotMatchItsCommitmentFails) {
  PairValue committed{};
  committed[0] = 1;
  PairValue revealed{};
  revealed[0] = 2;
  for (const bool cheat_is_responder : {true, false}) {
    SCOPED_TRACE(cheat_is_responder ? "bob cheats" : "alice cheats");
    const auto cheat = [&](TlsStream& stream) {
      protocol::SocketSource source(stream, LIMIT);
      const std::string commit = encode_pair_commit(pairing_commitment(committed));
      stream.send_all(commit.data(), commit.size());
      (void)decode_pair_commit(source);
      (void)decode_pair_reveal(source);
      const std::string reveal = encode_pair_reveal(revealed);
      stream.send_all(reveal.data(), reveal.size());
    };
    SideResult honest;
    if (cheat_is_responder) {
      honest = alice_against(cheat, QUICK);
    } else {
      std::thread bob_thread([&] {
        try {
          TlsStream stream = listener.take(bob.context);
          PairingResponder side(stream, pairing_session(stream, bob.id()), QUICK);
          run_side(side, answer(honest, true), honest);
        } catch (...) {
          honest.failure = std::current_exception();
        }
      });
      try {
        TlsStream stream = listener.connect(alice.context);
        cheat(stream);
      } catch (...) {
      }
      bob_thread.join();
    }
    EXPECT_TRUE(honest.failed_with<FormatError>());
    EXPECT_FALSE(honest.outcome);
    EXPECT_FALSE(honest.asked);
  }
}

// A peer that goes away or stalls at each step: alice fails with the kind that says so, and is
// asked only when the values were exchanged.
TEST_F(PairingTest, AValueLeavesOnlyAfterThePeersCommitment) {
  std::atomic<bool> value_came_early{true};
  const SideResult result = alice_against(
      [&](TlsStream& stream) {
        protocol::SocketSource source(stream, LIMIT);
        (void)decode_pair_commit(source);
        // Nothing more comes while this side holds back its commitment.
        protocol::SocketSource waiting(stream, 300ms);
        try {
          (void)protocol::decode_header(waiting);
        } catch (const TimeoutError&) {
          value_came_early = false;
        }
        std::this_thread::sleep_for(400ms);
      },
      {500ms, 500ms});
  EXPECT_FALSE(value_came_early);
  EXPECT_TRUE(result.failed_with<TimeoutError>());
}

TEST_F(PairingTest, AClosedOrSilentPeerPairsNothing) {
  const PairingLimits limits{400ms, 400ms};
  // Plays bob's side up to `step` messages of his (commit, reveal, yes), then closes or waits.
  const auto peer_until = [](int step, bool close) {
    return [step, close](TlsStream& stream) {
      PairValue value{};
      protocol::SocketSource source(stream, LIMIT);
      const std::string messages[] = {encode_pair_commit(pairing_commitment(value)), encode_pair_reveal(value),
                                      encode_pair_confirm(true)};
      for (int i = 0; i < step; ++i) {
        stream.send_all(messages[i].data(), messages[i].size());
        if (i == 0) (void)decode_pair_commit(source);
      }
      if (close) {
        stream.close();
      } else {
        std::this_thread::sleep_for(1500ms);
      }
    };
  };
  const struct Case {
    const char* what;
    int step;
    bool close;
    bool asked;
  } cases[] = {
      {"closes at once", 0, true, false},
      {"closes after its commitment", 1, true, false},
      {"closes before its answer", 2, true, true},
      {"silent from the start", 0, false, false},
      {"silent after its commitment", 1, false, false},
      {"silent instead of answering", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SideResult result = alice_against(peer_until(c.step, c.close), limits);
    EXPECT_FALSE(result.outcome);
    if (c.close) {
      EXPECT_TRUE(result.failed_with<ConnectionClosedError>());
    } else {
      EXPECT_TRUE(result.failed_with<TimeoutError>());
    }
    EXPECT_EQ(result.asked.has_value(), c.asked);
  }
}

}  // namespace
}  // namespace vantrel::secure
