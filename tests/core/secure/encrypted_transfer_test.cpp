// Transfers over the encrypted channel between the real receiver and sender on loopback, with a
// relay between them standing for the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/batch.h"
#include "core/errors.h"
#include "core/receiver.h"
#include "core/secure/connector.h"
#include "core/secure/identity.h"
#include "core/secure/messages.h"
#include "core/secure/tls_stream.h"
#include "core/sender.h"
#include "tests/core/receiver_harness.h"
#include "tests/support/relay.h"
#include "tests/support/sent_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel::secure {
namespace {

using namespace std::chrono_literals;
using test::Relay;
using transfer::Outcome;
namespace stdfs = std::filesystem;

// Written into the names and contents of the files sent: bytes that must never cross the
// network as they are.
constexpr std::string_view MARKER = "MARKER-7f3a9c-IN-THE-CLEAR";

using test::SentFiles;

class EncryptedTransferTest : public ::testing::Test {
 protected:
  std::shared_ptr<TlsContext> receiver_tls = std::make_shared<TlsContext>(Identity::generate());
  std::shared_ptr<TlsContext> sender_tls = std::make_shared<TlsContext>(Identity::generate());
  test::TempDir source;
  test::TempDir downloads;
  test::Events events;

  std::unique_ptr<receiver::FileReceiverServer> start_server(bool with_tls,
                                                              receiver::ReceiverEnvironment environment = {}) {
    if (with_tls) environment.tls = receiver_tls;
    auto server = test::make_server(events, downloads.path(), [](const auto&, const auto&) { return true; },
                                    std::move(environment));
    server->start();
    return server;
  }

  std::vector<batch::Entry> files(std::size_t count, std::size_t size) {
    std::vector<batch::Entry> entries;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = std::string(MARKER) + "-" + std::to_string(i) + ".bin";
      entries.push_back({source.write(name, content(i, size)), std::nullopt});
    }
    return entries;
  }

  static std::string content(std::size_t i, std::size_t size) {
    std::string data = test::pattern(size, static_cast<unsigned>(i));
    data.replace(size / 2, MARKER.size(), MARKER);
    return data;
  }

  // Files under a name the user sees: anything but the hidden files of receptions.
  std::vector<std::string> visible_files() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(downloads.path())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && !name.starts_with(receiver::TEMP_PREFIX)) names.push_back(name);
    }
    return names;
  }

  std::vector<std::string> every_file() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(downloads.path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  sender::SenderSettings settings(Reach reach) const {
    sender::SenderSettings s;
    s.reach = reach;
    s.tls = sender_tls;
    return s;
  }
};

// A batch goes over kept encrypted connections: every file arrives whole, both sides record the
// other's device id, the relay sees a TLS handshake first on every connection and never the
// marker in a name or a content, and the files share their connections.
TEST_F(EncryptedTransferTest, BatchTravelsEncryptedOverKeptConnections) {
  for (const std::size_t in_flight : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE("files in flight " + std::to_string(in_flight));
    events.record([&] {
      events.completed.clear();
      events.ended.clear();
    });
    auto server = start_server(true);
    Relay relay(static_cast<std::uint16_t>(server->port));
    SentFiles sent;
    const auto entries = files(8, 300000);
    {
      batch::BatchSender batch({.on_end = sent.handler()}, settings(Reach::encrypted));
      batch._send_files_sequential({"127.0.0.1", relay.port(), in_flight, Reach::encrypted}, entries);
    }
    ASSERT_TRUE(events.wait([&] { return events.ended.size() >= entries.size(); }));
    for (const auto& [file, ending] : sent.all()) {
      EXPECT_EQ(ending.outcome, Outcome::done) << file.name << ": " << ending.detail;
      EXPECT_TRUE(file.encrypted) << file.name;
      EXPECT_EQ(file.peer_device, receiver_tls->identity().device_id().grouped());
    }
    EXPECT_EQ(sent.all().size(), entries.size());
    for (const auto& ended : events.snapshot(events.ended)) {
      EXPECT_EQ(ended.ending.outcome, Outcome::done) << ended.file.name << ": " << ended.ending.detail;
      EXPECT_TRUE(ended.file.encrypted);
      EXPECT_EQ(ended.file.peer_device, sender_tls->identity().device_id().grouped());
      const auto i = static_cast<std::size_t>(std::stoul(ended.file.name.substr(MARKER.size() + 1)));
      EXPECT_EQ(test::TempDir::read(ended.ending.saved), content(i, 300000)) << ended.file.name;
    }
    EXPECT_LE(relay.connections(), in_flight) << "the files did not share their connections";
    for (const std::string& bytes : relay.upstream()) {
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16);
      EXPECT_EQ(bytes.find(MARKER), std::string::npos) << "the marker crossed the network in the clear";
    }
    server.reset();
    for (const auto& entry : stdfs::directory_iterator(downloads.path())) stdfs::remove_all(entry.path());
  }
}

// Small files of an accepted batch go with their offers; those the receiver then refuses (here
// for want of room) have their data dropped, and the connection stays in step for the next ones.
TEST_F(EncryptedTransferTest, OffersAheadThatAreRefusedKeepTheConnectionInStep) {
  std::atomic<int> looked{0};
  receiver::ReceiverEnvironment environment;
  // Room for the first four files only.
  environment.free_space = [&looked](const stdfs::path&) -> std::uint64_t { return ++looked <= 4 ? 1u << 30 : 10; };
  auto server = start_server(true, environment);
  Relay relay(static_cast<std::uint16_t>(server->port));
  SentFiles sent;
  const auto entries = files(10, 5000);
  {
    batch::BatchSender batch({.on_end = sent.handler()}, settings(Reach::encrypted));
    batch._send_files_sequential({"127.0.0.1", relay.port(), 1, Reach::encrypted}, entries);
  }
  const auto ends = sent.all();
  ASSERT_EQ(ends.size(), entries.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const auto& [file, ending] = ends[i];
    EXPECT_EQ(ending.outcome, i < 4 ? Outcome::done : Outcome::rejected) << file.name << ": " << ending.detail;
  }
  EXPECT_EQ(visible_files().size(), 4u);
  for (const auto& ended : events.snapshot(events.ended)) {
    if (ended.ending.outcome != Outcome::done) continue;
    const auto i = static_cast<std::size_t>(std::stoul(ended.file.name.substr(MARKER.size() + 1)));
    EXPECT_EQ(test::TempDir::read(ended.ending.saved), content(i, 5000));
  }
  EXPECT_EQ(relay.connections(), 1u) << "a refusal broke the connection";
}

// Once the batch is accepted, small files ride behind a file offered ahead: while the receiver
// has not yet answered the file a connection carries (it waits here on its look at the free
// space), the files riding behind it have already crossed; once it goes on, every file arrives
// whole and once.
TEST_F(EncryptedTransferTest, SmallFilesRideBehindAnOfferMadeAhead) {
  constexpr std::size_t SIZE = 20000;
  std::atomic<int> looked{0};
  std::atomic<bool> go_on{false};
  receiver::ReceiverEnvironment environment;
  environment.free_space = [&](const stdfs::path&) -> std::uint64_t {
    // The first file (it carries the question) goes through; the later ones wait, for 10 s at most.
    if (++looked > 1) {
      for (int i = 0; i < 2000 && !go_on.load(); ++i) std::this_thread::sleep_for(5ms);
    }
    return 1u << 30;
  };
  auto server = start_server(true, environment);
  Relay relay(static_cast<std::uint16_t>(server->port));
  SentFiles sent;
  const auto entries = files(10, SIZE);
  std::thread batch_thread([&] {
    batch::BatchSender batch({.on_end = sent.handler()}, settings(Reach::encrypted));
    batch._send_files_sequential({"127.0.0.1", relay.port(), 2, Reach::encrypted}, entries);
  });
  // Without riders a connection carries the first file and one offered ahead before it waits.
  const auto most_carried = [&] {
    std::size_t most = 0;
    for (const std::string& bytes : relay.upstream()) most = std::max(most, bytes.size());
    return most;
  };
  bool rode = false;
  for (int i = 0; i < 2000 && !rode; ++i) {
    rode = most_carried() >= 3 * SIZE;
    if (!rode) std::this_thread::sleep_for(5ms);
  }
  go_on = true;
  batch_thread.join();
  EXPECT_TRUE(rode) << "no file rode behind another: " << most_carried() << " bytes on one connection";
  const auto ends = sent.all();
  ASSERT_EQ(ends.size(), entries.size());
  for (const auto& [file, ending] : ends) EXPECT_EQ(ending.outcome, Outcome::done) << file.name << ": " << ending.detail;
  ASSERT_TRUE(events.wait([&] { return events.ended.size() >= entries.size(); }));
  for (const auto& ended : events.snapshot(events.ended)) {
    const auto i = static_cast<std::size_t>(std::stoul(ended.file.name.substr(MARKER.size() + 1)));
    EXPECT_EQ(test::TempDir::read(ended.ending.saved), content(i, SIZE)) << ended.file.name;
  }
  EXPECT_EQ(every_file().size(), entries.size());
  EXPECT_LE(relay.connections(), 2u);
}

// A connection broken while files ride on it (a byte changed on the way, well after the first
// files): the file whose data was hit fails, the riders behind it, which the receiver never
// reached, are offered again and arrive; each file is reported once and saved at most once.
TEST_F(EncryptedTransferTest, RidersOfABrokenConnectionAreOfferedAgain) {
  constexpr std::size_t SIZE = 5000;
  auto server = start_server(true);
  Relay relay(static_cast<std::uint16_t>(server->port), Relay::Flip{true, 12 * SIZE});
  SentFiles sent;
  const auto entries = files(40, SIZE);
  {
    batch::BatchSender batch({.on_end = sent.handler()}, settings(Reach::encrypted));
    batch._send_files_sequential({"127.0.0.1", relay.port(), 2, Reach::encrypted}, entries);
  }
  EXPECT_TRUE(relay.flipped());
  const auto ends = sent.all();
  ASSERT_EQ(ends.size(), entries.size());
  std::set<std::string> reported;
  std::size_t failed = 0;
  for (const auto& [file, ending] : ends) {
    EXPECT_TRUE(reported.insert(file.name).second) << file.name << " reported twice";
    failed += ending.outcome == Outcome::done ? 0 : 1;
  }
  EXPECT_LE(failed, 1u);
  server.reset();
  const auto saved = every_file();
  EXPECT_EQ(saved.size(), entries.size() - failed) << "a file saved twice, or a part left";
  for (const std::string& name : saved) {
    const auto i = static_cast<std::size_t>(std::stoul(name.substr(MARKER.size() + 1)));
    EXPECT_EQ(test::TempDir::read(downloads.path() / name), content(i, SIZE)) << name;
  }
}

// Whichever side cannot speak it, the other falls back to exactly the plain protocol, except
// toward a peer that announced encryption: that is never downgraded.
TEST_F(EncryptedTransferTest, ChannelByWhatEachSideSpeaks) {
  const struct Case {
    const char* what;
    bool receiver_tls;
    Reach reach;
    bool saved;
    bool encrypted;                 // as the sender's record says
    std::vector<char> first_bytes;  // of each connection the relay saw
  } cases[] = {
      {"probe toward a plain receiver falls back to plain", false, Reach::probe, true, false, {0x16, 'V'}},
      {"probe toward an encrypted receiver", true, Reach::probe, true, true, {0x16}},
      {"plain toward an encrypted receiver is today's protocol", true, Reach::plain, true, false, {'V'}},
      {"encrypted toward a plain receiver is refused, not downgraded", false, Reach::encrypted, false, true, {0x16}},
  };
  const auto entry = files(1, 5000).front();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.record([&] {
      events.completed.clear();
      events.ended.clear();
    });
    auto server = start_server(c.receiver_tls);
    Relay relay(static_cast<std::uint16_t>(server->port));
    SentFiles sent;
    {
      sender::FileSender sender({.on_end = sent.handler()}, settings(c.reach));
      sender.send_file_now("127.0.0.1", relay.port(), entry.file_path);
    }
    const auto ends = sent.all();
    ASSERT_EQ(ends.size(), 1u);
    const auto& [file, ending] = ends.front();
    EXPECT_EQ(ending.outcome == Outcome::done, c.saved) << ending.detail;
    EXPECT_EQ(file.encrypted, c.encrypted);
    if (!c.saved) {
      EXPECT_NE(ending.detail.find("No encrypted connection to 127.0.0.1"), std::string::npos) << ending.detail;
      EXPECT_NE(ending.detail.find("Nothing was sent unencrypted"), std::string::npos) << ending.detail;
      EXPECT_TRUE(visible_files().empty());
    } else {
      ASSERT_TRUE(events.wait([&] { return !events.completed.empty(); }));
      EXPECT_EQ(events.snapshot(events.ended).front().file.encrypted, c.encrypted);
    }
    const auto upstream = relay.upstream();
    ASSERT_EQ(upstream.size(), c.first_bytes.size());
    for (std::size_t i = 0; i < upstream.size(); ++i) {
      ASSERT_FALSE(upstream[i].empty());
      EXPECT_EQ(upstream[i][0], c.first_bytes[i]) << "connection " << i;
    }
    server.reset();
    for (const auto& e : stdfs::directory_iterator(downloads.path())) stdfs::remove_all(e.path());
  }
}

// A byte changed on the way fails the file on both sides, and nothing is left under a name the
// user sees, nor any hidden part.
TEST_F(EncryptedTransferTest, AByteChangedInFlightFailsTheFileAndLeavesNothing) {
  auto server = start_server(true);
  Relay relay(static_cast<std::uint16_t>(server->port), Relay::Flip{true, 600000});
  SentFiles sent;
  const auto entry = files(1, 2 << 20).front();
  {
    sender::FileSender sender({.on_end = sent.handler()}, settings(Reach::encrypted));
    sender.send_file_now("127.0.0.1", relay.port(), entry.file_path);
  }
  EXPECT_TRUE(relay.flipped());
  ASSERT_EQ(sent.all().size(), 1u);
  EXPECT_NE(sent.all().front().second.outcome, Outcome::done);
  ASSERT_TRUE(events.wait([&] { return !events.ended.empty(); }));
  EXPECT_NE(events.snapshot(events.ended).front().ending.outcome, Outcome::done);
  server.reset();
  EXPECT_TRUE(every_file().empty());
}

// ScriptedReceiver is an encrypted receiver that accepts one offer, takes its data and then
// answers as the test says: a result, or nothing at all.
class ScriptedReceiver {
 public:
  ScriptedReceiver(std::shared_ptr<TlsContext> tls, std::optional<Result> result)
      : tls_(std::move(tls)), result_(std::move(result)) {
    listener_.bind("127.0.0.1", 0);
    listener_.listen(4);
    listener_.set_timeout(10s);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedReceiver() { thread_.join(); }
  ScriptedReceiver(const ScriptedReceiver&) = delete;
  ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;
  std::uint16_t port() const { return listener_.local_endpoint().port; }

 private:
  void serve() {
    try {
      auto accepted = listener_.accept();
      if (!accepted) return;
      accepted->socket.set_timeout(10s);
      TlsStream stream = TlsStream::accept(*tls_, std::move(accepted->socket), 10s);
      protocol::SocketSource source(stream);
      const std::uint8_t command = protocol::decode_header(source);
      if (command != protocol::CMD_FILE_OFFER) return;
      const protocol::FileOffer offer = protocol::decode_file_offer(source);
      const std::string accept = protocol::encode_response(protocol::CMD_ACCEPT);
      stream.send_all(accept.data(), accept.size());
      protocol::recv_exact(source, offer.file_size);
      if (result_) {
        const std::string bytes = encode_result(*result_);
        stream.send_all(bytes.data(), bytes.size());
      }
      // Waits for the sender to end the connection.
      char scrap[64];
      while (stream.receive(scrap, sizeof scrap) > 0) {
      }
    } catch (const std::exception&) {
    }
  }

  std::shared_ptr<TlsContext> tls_;
  std::optional<Result> result_;
  net::Socket listener_ = net::Socket::tcp();
  std::thread thread_;
};

// The sender reports what the receiver's result says, and a receiver that says nothing is no
// success.
TEST_F(EncryptedTransferTest, SenderReportsTheReceiversResult) {
  const struct Case {
    const char* what;
    std::optional<Result> result;
    Outcome outcome;
    std::string detail;
  } cases[] = {
      {"saved", Result{true, {}}, Outcome::done, ""},
      {"failed", Result{false, "No space left on device"}, Outcome::other,
       "The receiver could not save the file: No space left on device"},
      {"no result", std::nullopt, Outcome::timed_out, "The receiver did not say whether it saved the file"},
  };
  const auto entry = files(1, 70000).front();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReceiver receiver(receiver_tls, c.result);
    SentFiles sent;
    auto s = settings(Reach::encrypted);
    s.confirm_timeout = 500ms;
    {
      sender::FileSender sender({.on_end = sent.handler()}, s);
      sender.send_file_now("127.0.0.1", receiver.port(), entry.file_path);
    }
    ASSERT_EQ(sent.all().size(), 1u);
    EXPECT_EQ(sent.all().front().second.outcome, c.outcome);
    EXPECT_EQ(sent.all().front().second.detail, c.detail);
  }
}

// The receiver's limits hold for encrypted connections: handshakes that stall, and broken ones
// flooding in, count against their address and end at the handshake limit, so that another
// host's encrypted and plain offers still get in.
TEST_F(EncryptedTransferTest, StalledAndBrokenHandshakesDoNotKeepOthersOut) {
  receiver::ReceiverEnvironment environment;
  environment.handshake_timeout = 3s;
  auto server = start_server(true, environment);
  const auto port = static_cast<std::uint16_t>(server->port);
  std::vector<std::unique_ptr<test::Peer>> hostile;
  for (int i = 0; i < 30; ++i) {
    hostile.push_back(std::make_unique<test::Peer>(server->port, "127.0.0.1"));
    // A handshake record's first byte and then nothing; or a broken ClientHello.
    hostile.back()->send_quietly(i % 2 == 0 ? std::string_view("\x16") : std::string_view("\x16\x03\x01\x00\x04junk"));
  }
  // An encrypted offer from another address.
  net::Socket socket = net::Socket::tcp();
  socket.set_timeout(10s);
  socket.bind("127.0.0.2", 0);
  socket.connect("127.0.0.1", port);
  TlsStream stream = TlsStream::connect(*sender_tls, std::move(socket), "", 10s);
  const std::string offer = test::offer_bytes("late.txt", 3);
  stream.send_all(offer.data(), offer.size());
  protocol::SocketSource answers(stream);
  EXPECT_EQ(protocol::decode_response(answers), protocol::CMD_ACCEPT);
  stream.send_all("abc", 3);
  EXPECT_EQ(decode_result(answers), (Result{true, {}}));
  // A plain offer from a third one.
  test::Peer plain(server->port, "127.0.0.3");
  plain.send(test::offer_bytes("plain.txt", 0));
  EXPECT_EQ(plain.response(), protocol::CMD_ACCEPT);
}

// A sender that gives up while the receiving user is asked takes the question down, as over a
// plain connection: its closing alert counts as its leaving.
TEST_F(EncryptedTransferTest, ASenderLeavingWithdrawsTheQuestion) {
  receiver::ReceiverEnvironment environment;
  environment.tls = receiver_tls;
  auto server = test::make_holding_server(events, downloads.path(), environment);
  server->start();
  const auto entry = files(1, 10).front();
  sender::FileSender sender({}, settings(Reach::encrypted));
  sender.send_file("127.0.0.1", static_cast<std::uint16_t>(server->port), entry.file_path);
  ASSERT_TRUE(events.wait([&] { return !events.offered.empty(); }));
  EXPECT_TRUE(events.snapshot(events.offered).front().file.encrypted);
  sender.cancel();
  sender.wait();
  EXPECT_TRUE(events.wait([&] { return !events.closed.empty(); }, 5s));
  EXPECT_EQ(events.snapshot(events.closed), std::vector<consent::State>{consent::State::withdrawn});
}

// A kept connection that the receiver closed after its wait for a next offer is not used: the
// next file goes over a new one.
TEST_F(EncryptedTransferTest, AKeptConnectionClosedByTheReceiverIsReplaced) {
  receiver::ReceiverEnvironment environment;
  environment.handshake_timeout = 300ms;
  auto server = start_server(true, environment);
  Relay relay(static_cast<std::uint16_t>(server->port));
  SentFiles sent;
  auto s = settings(Reach::encrypted);
  s.connector = std::make_shared<Connector>(sender_tls);
  const auto entries = files(2, 1000);
  {
    sender::FileSender sender({.on_end = sent.handler()}, s);
    sender.send_file_now("127.0.0.1", relay.port(), entries[0].file_path);
    std::this_thread::sleep_for(800ms);
    sender.send_file_now("127.0.0.1", relay.port(), entries[1].file_path);
  }
  ASSERT_EQ(sent.all().size(), 2u);
  for (const auto& [file, ending] : sent.all()) EXPECT_EQ(ending.outcome, Outcome::done) << ending.detail;
  EXPECT_EQ(relay.connections(), 2u);
}

}  // namespace
}  // namespace vantrel::secure
