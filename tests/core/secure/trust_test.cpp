// What this install trusts, between the real receiver and sender on loopback: pairings asked of
// the receiver, keys pinned for paired devices, auto-accept, and the only-encrypted settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/batch.h"
#include "core/i18n/i18n.h"
#include "core/receiver.h"
#include "core/secure/devices.h"
#include "core/secure/identity.h"
#include "core/secure/tls_stream.h"
#include "core/secure/trust.h"
#include "core/sender.h"
#include "tests/core/receiver_harness.h"
#include "tests/support/relay.h"
#include "tests/support/sent_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel::secure {
namespace {

using namespace std::chrono_literals;
using transfer::Outcome;
namespace stdfs = std::filesystem;

// One node's side: its TLS identity and its store of paired devices in a folder of its own.
struct Node {
  std::shared_ptr<TlsContext> tls = std::make_shared<TlsContext>(Identity::generate());
  test::TempDir folder;
  std::shared_ptr<DeviceStore> devices = DeviceStore::load_shared(folder.path());

  const DeviceId& id() const { return tls->identity().device_id(); }
};

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }

  Node here;   // the receiving node
  Node other;  // the sending (or pairing) node
  test::TempDir source;
  test::TempDir downloads;
  test::Events events;

  // A receiver that keeps its questions open for the test to answer.
  std::unique_ptr<receiver::FileReceiverServer> start_receiver(receiver::ReceiverEnvironment environment = {}) {
    environment.tls = here.tls;
    environment.devices = here.devices;
    if (environment.answer_limit == consent::ANSWER_LIMIT) environment.answer_limit = 5s;
    auto server = test::make_holding_server(events, downloads.path(), std::move(environment));
    server->start();
    return server;
  }

  // A receiver whose person says yes to every offer at once.
  std::unique_ptr<receiver::FileReceiverServer> start_accepting_receiver() {
    auto server = test::make_server(events, downloads.path(), [](const auto&, const auto&) { return true; },
                                    {.tls = here.tls, .devices = here.devices});
    server->start();
    return server;
  }

  std::shared_ptr<consent::Question> next_question() {
    std::shared_ptr<consent::Question> found;
    events.wait([&] {
      if (events.questions.empty()) return false;
      found = events.questions.back();
      return true;
    });
    return found;
  }

  std::vector<std::string> visible_files() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(downloads.path())) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(receiver::TEMP_PREFIX))
        names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Sends one file from `from` and returns its end report.
  std::pair<transfer::FileRecord, transfer::Ending> send(const Node& from, std::uint16_t port,
                                                         sender::SenderSettings settings) {
    settings.tls = from.tls;
    settings.devices = from.devices;
    test::SentFiles sent;
    {
      sender::FileSender sender({.on_end = sent.handler()}, std::move(settings));
      sender.send_file_now("127.0.0.1", port, source.write("note.txt", "for the paired device only"));
    }
    const auto ends = sent.all();
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? std::pair<transfer::FileRecord, transfer::Ending>{} : ends.front();
  }
};

// A pairing asked of the receiver: both people see the same code, and each side remembers the
// other only when both said yes; a No on either side pairs nothing on the side that said it.
TEST_F(TrustTest, PairingAskedOfTheReceiverShowsOneCodeAndPairsOnlyOnTwoYeses) {
  const struct Case {
    bool initiator_yes;
    bool responder_yes;
    PairingOutcome outcome;  // as the initiator sees it
    bool responder_remembers;
  } cases[] = {
      {true, true, PairingOutcome::paired, true},
      {true, false, PairingOutcome::refused_by_peer, false},
      {false, true, PairingOutcome::refused_here, false},
  };
  auto server = start_receiver();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("initiator ") + (c.initiator_yes ? "yes" : "no") + ", responder " +
                 (c.responder_yes ? "yes" : "no"));
    for (const Device& d : here.devices->all()) here.devices->forget(d.id);
    for (const Device& d : other.devices->all()) other.devices->forget(d.id);
    events.record([&] { events.questions.clear(); });
    std::string initiator_code;
    auto pairing = std::async(std::launch::async, [&] {
      return pair_with("127.0.0.1", static_cast<std::uint16_t>(server->port), *other.tls, *other.devices, "receiver",
                       [&](const PairingQuestion& question) {
                         initiator_code = question.code;
                         return c.initiator_yes;
                       });
    });
    const auto question = next_question();
    ASSERT_TRUE(question && question->pairing());
    EXPECT_EQ(question->pairing()->device, other.id());
    EXPECT_EQ(question->peer().host, "127.0.0.1");
    question->answer_pairing(c.responder_yes, "Anna's laptop");
    const PairingResult result = pairing.get();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.code, initiator_code);
    EXPECT_EQ(result.code, question->pairing()->code);
    EXPECT_EQ(result.peer, here.id());
    EXPECT_EQ(other.devices->find(here.id()).has_value(), c.outcome == PairingOutcome::paired);
    // The responder remembers once its own Yes is sent and the initiator's has come.
    if (c.responder_remembers) {
      ASSERT_TRUE(events.wait([&] { return here.devices->find(other.id()).has_value(); }));
      EXPECT_EQ(here.devices->find(other.id())->name, "Anna's laptop");
      EXPECT_FALSE(here.devices->find(other.id())->auto_accept);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(here.devices->find(other.id()).has_value());
    }
  }
}

// A pairing with a node whose person never answers ends with the question's time, pairing
// nothing, and a receiver without a question handler takes no pairing at all.
TEST_F(TrustTest, UnansweredOrUntakenPairingsPairNothing) {
  {
    auto server = start_receiver({.answer_limit = 300ms});
    auto answered_late = std::async(std::launch::async, [&] {
      return pair_with("127.0.0.1", static_cast<std::uint16_t>(server->port), *other.tls, *other.devices, "receiver",
                       [](const PairingQuestion&) { return true; }, {.exchange = 5s, .answer = 300ms});
    });
    EXPECT_EQ(answered_late.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answered_late.get().outcome, PairingOutcome::refused_by_peer);
  }
  {
    receiver::FileReceiverServer plain_front_end(downloads.path(), {}, {.tls = here.tls, .devices = here.devices});
    const int port = plain_front_end.start();
    EXPECT_THROW(pair_with("127.0.0.1", static_cast<std::uint16_t>(port), *other.tls, *other.devices, "receiver",
                           [](const PairingQuestion&) { return true; }),
                 ConnectionClosedError);
  }
  EXPECT_TRUE(here.devices->all().empty());
  EXPECT_TRUE(other.devices->all().empty());
}

// Toward a paired device the link must prove the pinned key: a host with another key (standing in
// the device's place) gets nothing and the sender says the key changed; the real device gets the
// file encrypted and verified even when the peer's announcement lacks encryption (plain reach).
TEST_F(TrustTest, PinnedKeyIsProvedOrNothingIsSent) {
  Node impostor;
  other.devices->remember(here.id(), "Desk PC", std::chrono::system_clock::now());
  const Device pinned = *other.devices->find(here.id());
  auto server = start_accepting_receiver();
  {
    SCOPED_TRACE("the real device, announced without encryption");
    test::Relay relay(static_cast<std::uint16_t>(server->port));
    const auto [file, ending] = send(other, relay.port(), {.reach = Reach::plain, .pinned = pinned});
    ASSERT_EQ(ending.outcome, Outcome::done) << ending.detail;
    EXPECT_TRUE(file.encrypted);
    EXPECT_EQ(file.verified_name, "Desk PC");
    EXPECT_EQ(channel_state(file), ChannelState::verified);
    ASSERT_EQ(relay.upstream().size(), 1u);
    EXPECT_EQ(relay.upstream()[0][0], 0x16);
    ASSERT_TRUE(events.wait([&] { return events.ended.size() == 1; }));
    // The receiver has not paired with the sender: to it the sender is encrypted, not verified.
    EXPECT_EQ(channel_state(events.snapshot(events.ended).front().file), ChannelState::unverified);
  }
  for (const auto& e : stdfs::directory_iterator(downloads.path())) stdfs::remove_all(e.path());
  {
    SCOPED_TRACE("a host with another key");
    events.record([&] {
      events.ended.clear();
      events.offered.clear();
    });
    test::TempDir impostor_downloads;
    auto fake = test::make_server(events, impostor_downloads.path(), [](const auto&, const auto&) { return true; },
                                  {.tls = impostor.tls});
    fake->start();
    const auto [file, ending] = send(other, static_cast<std::uint16_t>(fake->port),
                                     {.reach = Reach::encrypted, .pinned = pinned});
    EXPECT_EQ(ending.outcome, Outcome::other);
    EXPECT_EQ(ending.detail, i18n::t("key_changed", {{"name", "Desk PC"}}));
    EXPECT_TRUE(stdfs::is_empty(impostor_downloads.path()));
    EXPECT_TRUE(events.snapshot(events.offered).empty()) << "the offer reached the impostor";
    // The pairing stays as it was.
    EXPECT_EQ(other.devices->find(here.id()), pinned);
    EXPECT_EQ(other.devices->all().size(), 1u);
  }
}

// Auto-accept takes offers without a question only over a connection that proved the paired
// key; another node sending meanwhile is asked, and shown as not verified.
TEST_F(TrustTest, AutoAcceptOnlyForThePairedKey) {
  here.devices->remember(other.id(), "Phone-sized laptop", std::chrono::system_clock::now());
  here.devices->set_auto_accept(other.id(), true);
  auto server = start_receiver();
  const auto [file, ending] = send(other, static_cast<std::uint16_t>(server->port), {.reach = Reach::encrypted});
  ASSERT_EQ(ending.outcome, Outcome::done) << ending.detail;
  ASSERT_TRUE(events.wait([&] { return events.ended.size() == 1; }));
  const auto received = events.snapshot(events.ended).front().file;
  EXPECT_TRUE(received.auto_accepted);
  EXPECT_EQ(received.verified_name, "Phone-sized laptop");
  EXPECT_TRUE(events.snapshot(events.questions).empty());

  Node stranger;  // same name on the network, another key
  auto asked = std::async(std::launch::async, [&] {
    return send(stranger, static_cast<std::uint16_t>(server->port), {.reach = Reach::encrypted});
  });
  const auto question = next_question();
  ASSERT_TRUE(question);
  EXPECT_FALSE(question->pairing());
  EXPECT_FALSE(question->file().auto_accepted);
  EXPECT_EQ(channel_state(question->file()), ChannelState::unverified);
  question->answer(false);
  EXPECT_EQ(asked.get().second.outcome, Outcome::rejected);
}

// "Only accept encrypted" refuses a plain offer (the raw client hears a refusal) and still takes
// an encrypted one; "only send encrypted" sends nothing plain, whether the peer is known to be
// plain or found so by a probe, and says why.
TEST_F(TrustTest, OnlyEncryptedOnEitherSide) {
  std::atomic<bool> only{true};
  auto server = start_receiver({.only_encrypted = [&only] { return only.load(); }});
  {
    test::Peer raw(server->port);
    raw.send(test::offer_bytes("plain.txt", 5));
    EXPECT_EQ(raw.response(), protocol::CMD_REJECT);
  }
  ASSERT_TRUE(events.wait([&] { return events.ended.size() == 1; }));
  EXPECT_EQ(events.snapshot(events.ended).front().ending.outcome, Outcome::rejected);
  EXPECT_TRUE(events.snapshot(events.questions).empty());
  auto encrypted = std::async(std::launch::async, [&] {
    return send(other, static_cast<std::uint16_t>(server->port), {.reach = Reach::encrypted});
  });
  next_question()->answer(true);
  EXPECT_EQ(encrypted.get().second.outcome, Outcome::done);

  receiver::FileReceiverServer plain_receiver(downloads.path() / "plain", {}, {});
  const auto plain_port = static_cast<std::uint16_t>(plain_receiver.start());
  for (const Reach reach : {Reach::plain, Reach::probe}) {
    SCOPED_TRACE(reach == Reach::plain ? "known plain" : "probed");
    test::Relay relay(plain_port);
    const auto [file, ending] = send(other, relay.port(), {.reach = reach, .only_encrypted = true});
    EXPECT_EQ(ending.outcome, Outcome::other);
    EXPECT_EQ(ending.detail, i18n::t("send_plain_refused", {{"host", "127.0.0.1"}}));
    for (const std::string& bytes : relay.upstream()) {
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], 0x16) << "a plain connection was made";
    }
  }
  EXPECT_TRUE(stdfs::is_empty(downloads.path() / "plain"));
}

}  // namespace
}  // namespace vantrel::secure
