#include "core/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "core/errors.h"
#include "core/i18n/i18n.h"
#include "core/net/socket.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/host_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::sender {
namespace {

using namespace std::chrono_literals;
using test::FakeReceiver;
using Answer = FakeReceiver::Answer;
constexpr std::size_t CHUNK = protocol::CHUNK_SIZE;

// Events records every report of a sender, in order, as text ("complete" for a done ending,
// "error" with the detail for any other), and every record with it.
class Events {
 public:
  FileSender make(SenderSettings settings = {}) { return FileSender(handlers(), settings); }
  SenderHandlers handlers() {
    return {
        .on_status = [this](const transfer::FileRecord& file, const std::string& text) { add(file, "status " + text); },
        .on_progress =
            [this](const transfer::FileRecord& file, std::uint64_t sent, std::uint64_t total) {
              add(file, "progress " + file.label + " " + std::to_string(sent) + "/" + std::to_string(total));
            },
        .on_end =
            [this](const transfer::FileRecord& file, const transfer::Ending& ending) {
              {
                // Before the event, which wakes the waiters.
                std::lock_guard lock(mutex_);
                outcomes_.push_back(ending.outcome);
              }
              add(file, ending.outcome == transfer::Outcome::done ? "complete " + file.label
                                                                  : "error " + file.label + ": " + ending.detail);
            },
    };
  }
  void add(const transfer::FileRecord& file, std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      records_.push_back(file);
    }
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `event` has been reported; false when it has not.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<transfer::FileRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<transfer::Outcome> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<transfer::FileRecord> records_;
  std::vector<transfer::Outcome> outcomes_;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

std::string connecting(std::uint16_t port) { return "status Connecting to 127.0.0.1:" + std::to_string(port) + "…"; }
const std::string WAITING = "status Waiting for acceptance…";

// FullListener is a loopback listener whose backlog is full: the system drops further
// connection requests, so a connect to it stays pending.
struct FullListener {
  FullListener() {
    listener.bind("127.0.0.1", 0);
    listener.listen(0);
    port = listener.local_endpoint().port;
    queued.set_timeout(5s);
    queued.connect("127.0.0.1", port);
  }
  net::Socket listener = net::Socket::tcp();
  net::Socket queued = net::Socket::tcp();
  std::uint16_t port = 0;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }
  test::TempDir dir;
  test::LogCapture log;
  Events events;
};

TEST_F(SenderTest, SendsWholeFileInPiecesAndReportsEachOne) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> progress;
    std::string grouped;
  };
  const Case cases[] = {
      {0, {}, "0"},
      {CHUNK + 1, {CHUNK, CHUNK + 1}, "262,145"},
      {2 * CHUNK, {CHUNK, 2 * CHUNK}, "524,288"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Events seen;
    FakeReceiver receiver;
    const std::string content = pattern(c.size);
    const auto file = dir.write("a.txt", content);
    {
      FileSender sender = seen.make();
      sender.send_file("127.0.0.1", receiver.port(), file);
      sender.wait();
    }
    std::vector<std::string> expected = {connecting(receiver.port()), WAITING, "status Sending: a.txt"};
    for (const std::uint64_t sent : c.progress)
      expected.push_back("progress a.txt " + std::to_string(sent) + "/" + std::to_string(c.size));
    expected.push_back("complete a.txt");
    EXPECT_EQ(seen.all(), expected);
    const auto got = receiver.wait_for_connections(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].offer);
    EXPECT_EQ(*got[0].offer, (protocol::FileOffer{"a.txt", c.size, 0, 0, 1}));
    EXPECT_TRUE(got[0].data == content);
    EXPECT_TRUE(log.has("vantrel.sender", "INFO", "Sent: a.txt (" + c.grouped + " bytes) to 127.0.0.1"));
  }
}

TEST_F(SenderTest, OffersRelativeNameAndBatchFields) {
  FakeReceiver receiver;
  const auto file = dir.write("x.bin", "abc");
  {
    FileSender sender = events.make();
    sender.send_file("127.0.0.1", receiver.port(), file, 4000000000u, 2, 5, std::string("Photos/2024/x.bin"));
    sender.wait();
    sender.send_file("127.0.0.1", receiver.port(), file, 0, 0, 1, std::string());
    sender.wait();
  }
  const auto got = receiver.wait_for_connections(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].offer, (protocol::FileOffer{"Photos/2024/x.bin", 3, 4000000000u, 2, 5}));
  EXPECT_EQ(got[1].offer->filename, "x.bin");  // an empty relative name falls back to the file's name
  EXPECT_EQ(events.all().back(), "complete x.bin");

  // Every report of one transfer carries the same record; each transfer has an id of its own.
  const auto records = events.records();
  ASSERT_FALSE(records.empty());
  const transfer::FileRecord first = records.front();
  EXPECT_NE(first.id, 0u);
  EXPECT_EQ(first.batch_id, 4000000000u);
  EXPECT_EQ(first.index, 2u);
  EXPECT_EQ(first.total, 5u);
  EXPECT_EQ(first.name, "Photos/2024/x.bin");
  EXPECT_EQ(first.label, "Photos/2024/x.bin");
  const transfer::FileRecord last = records.back();
  EXPECT_EQ(last.name, "x.bin");
  EXPECT_NE(last.id, first.id);
  for (const auto& record : records) EXPECT_TRUE(record == first || record == last);
}

// Each way the peer can answer other than ACCEPT, with the text the user sees and the log line.
TEST_F(SenderTest, ReportsAnswersOtherThanAcceptOnce) {
  struct Case {
    Answer answer;
    std::string error;
    std::string log_line;  // empty: no ERROR line
    transfer::Outcome outcome;
  };
  using enum transfer::Outcome;
  const Case cases[] = {
      {Answer::Reject, "Transfer rejected by receiver", "", rejected},
      {Answer::CloseWithoutAnswer, "Connection lost: Connection closed while reading data",
       "Connection lost sending 'a.txt': Connection closed while reading data", connection_lost},
      {Answer::WrongMagic, "Invalid magic bytes: b'XXXX' (expected b'VANT')",
       "Error sending 'a.txt': Invalid magic bytes: b'XXXX' (expected b'VANT')", other},
      {Answer::NoAnswer, "timed out", "Error sending 'a.txt': timed out", timed_out},
  };
  const auto file = dir.write("a.txt", pattern(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::LogCapture captured;
    Events seen;
    FakeReceiver receiver({{c.answer}});
    {
      FileSender sender = seen.make({.handshake_timeout = 300ms, .answer_timeout = 300ms, .transfer_timeout = 5s});
      sender.send_file("127.0.0.1", receiver.port(), file);
      sender.wait();
    }
    EXPECT_EQ(seen.all(), (std::vector<std::string>{connecting(receiver.port()), WAITING, "error a.txt: " + c.error}));
    EXPECT_EQ(seen.outcomes(), std::vector<transfer::Outcome>{c.outcome});
    bool any_error_line = false;
    for (const auto& line : captured.messages()) any_error_line |= line.find("ERROR") != std::string::npos;
    if (c.log_line.empty()) {
      EXPECT_FALSE(any_error_line);
    } else {
      EXPECT_TRUE(captured.has("vantrel.sender", "ERROR", c.log_line));
    }
    EXPECT_EQ(receiver.wait_for_connections(1).at(0).data, "");
  }
}

// After its last byte the sender waits for the receiver's verdict: an orderly close is a saved
// file, a reset one it could not save, and silence past the limit a file sent unconfirmed.
TEST_F(SenderTest, TheReceiversCloseSaysWhetherTheFileWasSaved) {
  struct Case {
    Answer answer;
    std::string last_event;
    transfer::Outcome outcome;
    std::string log_level;  // of the line about the verdict; empty: none
    std::string log_line;
  };
  using enum transfer::Outcome;
  const Case cases[] = {
      {Answer::Accept, "complete a.txt", done, "", ""},
      {Answer::AcceptThenReset, "error a.txt: The receiver could not save the file", other, "ERROR",
       "Not saved by 127.0.0.1: 'a.txt' (*"},
      {Answer::AcceptThenSilence, "complete a.txt", done, "WARNING",
       "Sent 'a.txt' to 127.0.0.1, but the receiver did not confirm saving it"},
  };
  const std::string content = pattern(CHUNK + 5);
  const auto file = dir.write("a.txt", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_event);
    // Wine's closesocket ends a connection in order even with a zero linger time, so a
    // receiver under Wine cannot reset it (Windows and Linux do).
    if (test::under_wine() && c.answer == Answer::AcceptThenReset) continue;
    test::LogCapture captured;
    Events seen;
    FakeReceiver receiver({{c.answer}});
    {
      FileSender sender = seen.make({.confirm_timeout = 300ms});
      sender.send_file("127.0.0.1", receiver.port(), file);
      sender.wait();
    }
    ASSERT_FALSE(seen.all().empty());
    EXPECT_EQ(seen.all().back(), c.last_event);
    EXPECT_EQ(seen.outcomes(), std::vector<transfer::Outcome>{c.outcome});
    const auto verdict = [&](const std::string& level) {
      const std::string start = "[vantrel.sender] " + level + ": " + c.log_line;
      for (const auto& line : captured.messages()) {
        const bool prefix = c.log_line.ends_with('*');
        if (prefix ? line.starts_with(start.substr(0, start.size() - 1)) : line == start) return true;
      }
      return false;
    };
    if (!c.log_level.empty()) {
      EXPECT_TRUE(verdict(c.log_level));
    }
    EXPECT_EQ(captured.count("WARNING"), c.log_level == "WARNING" ? 1u : 0u);
    EXPECT_EQ(captured.count("ERROR"), c.log_level == "ERROR" ? 1u : 0u);
  }
}

// The sender waits for the answer as long as the receiving user may take, not only the
// handshake limit.
TEST_F(SenderTest, WaitsForALateAnswerBeyondTheHandshakeLimit) {
  FakeReceiver receiver({{Answer::Accept, true}});
  const auto file = dir.write("a.txt", "late");
  FileSender sender = events.make({.handshake_timeout = 200ms, .answer_timeout = 5s});
  sender.send_file("127.0.0.1", receiver.port(), file);
  ASSERT_TRUE(receiver.wait_for_offers(1));
  std::this_thread::sleep_for(600ms);  // three handshake limits
  receiver.release();
  EXPECT_TRUE(events.wait_for("complete a.txt"));
  EXPECT_EQ(receiver.wait_for_connections(1).at(0).data, "late");
  EXPECT_GT(SenderSettings{}.answer_timeout, consent::ANSWER_LIMIT);
}

TEST_F(SenderTest, RefusedConnectionNamesHostAndPort) {
  // A bound socket that does not listen: connections to its port are refused.
  net::Socket closed = net::Socket::tcp();
  closed.bind("127.0.0.1", 0);
  const std::uint16_t port = closed.local_endpoint().port;
  const auto file = dir.write("a.txt", "x");
  {
    FileSender sender = events.make();
    sender.send_file("127.0.0.1", port, file);
    sender.wait();
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(events.all(), (std::vector<std::string>{connecting(port), "error a.txt: Connection refused by " + where}));
  EXPECT_EQ(events.outcomes(), std::vector<transfer::Outcome>{transfer::Outcome::other});
  EXPECT_TRUE(log.has("vantrel.sender", "ERROR", "Connection refused by " + where));
}

TEST_F(SenderTest, MissingFileFailsBeforeAnyStatusOrConnection) {
  FakeReceiver receiver;
  {
    FileSender sender = events.make();
    sender.send_file("127.0.0.1", receiver.port(), dir.path() / "gone.txt");
    sender.wait();
  }
  const auto seen = events.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("error gone.txt: No such file or directory")) << seen[0];
  EXPECT_TRUE(log.contains("[vantrel.sender] ERROR: Error sending 'gone.txt': No such file or directory"));
  EXPECT_TRUE(receiver.connections().empty());
}

// A cancel ends a transfer that has no answer yet without waiting for the connect or for the
// peer's user: while the connect is pending, while the peer holds its answer, and before the
// transfer began (the flag stays raised). It ends as a cancel during the data does, and the peer
// gets no data; a peer holding its answer sees the sender leave.
TEST_F(SenderTest, CancelBeforeTheAnswerEndsTheTransferAtOnce) {
  enum class When { Connecting, WaitingForAnswer, BeforeStart };
  struct Case {
    When when;
    const char* what;
  };
  const Case cases[] = {
      {When::Connecting, "while connecting"},
      {When::WaitingForAnswer, "while the peer holds its answer"},
      {When::BeforeStart, "before the transfer began"},
  };
  const auto file = dir.write("a.txt", pattern(3 * CHUNK));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture captured;
    Events seen;
    FakeReceiver receiver({{Answer::Accept, true}});
    std::optional<FullListener> full;
    if (c.when == When::Connecting) {
      full.emplace();
      net::Socket probe = net::Socket::tcp();
      probe.set_timeout(250ms);
      ASSERT_THROW(probe.connect("127.0.0.1", full->port), TimeoutError) << "the backlog is not full";
    }
    const std::uint16_t port = full ? full->port : receiver.port();
    std::vector<std::string> expected;
    {
      // Limits far beyond any wait of the test: only the cancel can end the transfer.
      FileSender sender = seen.make({.handshake_timeout = 60s, .transfer_timeout = 60s});
      if (c.when == When::BeforeStart) sender.cancel();
      sender.send_file("127.0.0.1", port, file);
      if (c.when == When::Connecting) {
        ASSERT_TRUE(seen.wait_for(connecting(port)));
        expected = {connecting(port)};
      } else if (c.when == When::WaitingForAnswer) {
        ASSERT_TRUE(receiver.wait_for_offers(1));
        expected = {connecting(port), WAITING};
      }
      sender.cancel();
      sender.wait();  // the receiver is never released
    }
    expected.push_back("error a.txt: Cancelled");
    EXPECT_EQ(seen.all(), expected);
    EXPECT_EQ(seen.outcomes(), std::vector<transfer::Outcome>{transfer::Outcome::cancelled});
    EXPECT_TRUE(captured.has("vantrel.sender", "INFO", "Transfer cancelled: a.txt"));
    for (const auto& line : captured.messages()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    if (c.when == When::WaitingForAnswer) {
      const auto got = receiver.wait_for_connections(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].left_while_held);
      EXPECT_EQ(got[0].data, "");
    } else {
      EXPECT_TRUE(receiver.connections().empty());
    }
  }
}

// A cancel in the data phase ends the transfer at once also when the receiver has stopped
// reading and the piece on its way cannot go out: the sender does not sit out the transfer
// limit. The receiver then finds the connection closed short of the announced size.
TEST_F(SenderTest, CancelWhileTheReceiverStopsReadingEndsTheTransferAtOnce) {
  const auto file = dir.path() / "big.bin";
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, 256 * CHUNK);  // far more than the connection buffers hold
  net::Socket listener = net::Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen(1);
  listener.set_timeout(10s);
  const auto port = listener.local_endpoint().port;
  // Limits far beyond any wait of the test: only the cancel can end the transfer.
  FileSender sender = events.make({.handshake_timeout = 60s, .transfer_timeout = 60s});
  sender.send_file("127.0.0.1", port, file);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  net::Socket& peer = accepted->socket;
  peer.set_timeout(10s);
  protocol::SocketSource source(peer);
  ASSERT_EQ(protocol::decode_header(source), protocol::CMD_FILE_OFFER);
  const auto offer = protocol::decode_file_offer(source);
  const std::string yes = protocol::encode_response(protocol::CMD_ACCEPT);
  peer.send_all(yes.data(), yes.size());
  // The sender fills the buffers, then stalls in the middle of a piece: nothing more is reported.
  std::size_t reported = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = events.all().size();
    if (now > 2 && now == reported) break;
    reported = now;
  }
  ASSERT_EQ(events.outcomes(), std::vector<transfer::Outcome>{}) << "the transfer did not stall";

  sender.cancel();
  ASSERT_TRUE(events.wait_for("error big.bin: Cancelled"));
  EXPECT_EQ(events.outcomes(), std::vector<transfer::Outcome>{transfer::Outcome::cancelled});
  EXPECT_TRUE(log.has("vantrel.sender", "INFO", "Transfer cancelled: big.bin"));
  std::uint64_t received = 0;
  std::vector<char> buffer(CHUNK);
  try {
    while (const std::size_t got = peer.receive(buffer.data(), buffer.size())) received += got;
  } catch (const ConnectionClosedError&) {
  }
  EXPECT_LT(received, offer.file_size);
}

// The file changes size between the offer and the data: exactly the announced bytes go out,
// and a file that shrank is never reported as sent.
TEST_F(SenderTest, FileThatChangesSizeWhileSending) {
  const std::size_t announced = CHUNK + 1000;
  const std::string content = pattern(announced);
  struct Case {
    std::size_t new_size;
    std::string last_event;
    std::string log_line;
  };
  const Case cases[] = {
      {100000, "error a.txt: File shrank while sending: sent 100,000 of 263,144 bytes",
       "[vantrel.sender] ERROR: Error sending 'a.txt': File shrank while sending: sent 100,000 of 263,144 bytes"},
      {announced + 5000, "complete a.txt", "[vantrel.sender] INFO: Sent: a.txt (263,144 bytes) to 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_size);
    test::LogCapture captured;
    Events seen;
    const auto file = dir.write("a.txt", content);
    FakeReceiver receiver({{Answer::Accept, true}});
    {
      FileSender sender = seen.make();
      sender.send_file("127.0.0.1", receiver.port(), file);
      ASSERT_TRUE(receiver.wait_for_offers(1));
      if (c.new_size < announced) {
        std::filesystem::resize_file(file, c.new_size);
      } else {
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(c.new_size - announced, 'G');
      }
      receiver.release();
      sender.wait();
    }
    const auto seen_events = seen.all();
    ASSERT_FALSE(seen_events.empty());
    EXPECT_EQ(seen_events.back(), c.last_event);
    EXPECT_EQ(std::count_if(seen_events.begin(), seen_events.end(),
                            [](const std::string& e) { return e.starts_with("complete") || e.starts_with("error"); }),
              1);
    bool logged = false;
    for (const auto& line : captured.messages()) logged |= line == c.log_line;
    EXPECT_TRUE(logged) << c.log_line;
    const auto got = receiver.wait_for_connections(1);
    EXPECT_TRUE(got.at(0).data == content.substr(0, std::min(announced, c.new_size)));
  }
}

// A failing callback ends the transfer like any other failure: one error report, no success.
TEST_F(SenderTest, FailingCallbackIsReportedAsError) {
  FakeReceiver receiver;
  const auto file = dir.write("a.txt", pattern(CHUNK + 1));
  {
    SenderHandlers handlers = events.handlers();
    handlers.on_status = {};
    handlers.on_progress = [](const transfer::FileRecord&, std::uint64_t, std::uint64_t) {
      throw std::runtime_error("progress broke");
    };
    FileSender sender(std::move(handlers));
    sender.send_file("127.0.0.1", receiver.port(), file);
    sender.wait();
  }
  EXPECT_EQ(events.all(), (std::vector<std::string>{"error a.txt: progress broke"}));
  EXPECT_TRUE(log.has("vantrel.sender", "ERROR", "Error sending 'a.txt': progress broke"));
}

// A handler that fails on the report of success gets no second, contradicting report.
TEST_F(SenderTest, FailingCompleteHandlerIsNotAlsoReportedAsAnError) {
  FakeReceiver receiver;
  const auto file = dir.write("a.txt", pattern(10));
  {
    SenderHandlers handlers = events.handlers();
    handlers.on_status = {};
    handlers.on_progress = {};
    auto record = std::move(handlers.on_end);
    handlers.on_end = [record](const transfer::FileRecord& f, const transfer::Ending& ending) {
      record(f, ending);
      if (ending.outcome == transfer::Outcome::done) throw std::runtime_error("history broke");
    };
    FileSender sender(std::move(handlers));
    sender.send_file("127.0.0.1", receiver.port(), file);
    sender.wait();
  }
  EXPECT_EQ(events.all(), (std::vector<std::string>{"complete a.txt"}));
}

// Destroying a sender whose peer never answers ends the wait at once: the worker reports the
// connection as lost instead of waiting out the handshake limit.
TEST_F(SenderTest, DestructorWakesAndJoinsWorkers) {
  FakeReceiver receiver({{Answer::NoAnswer}});
  const auto file = dir.write("a.txt", "x");
  {
    FileSender sender = events.make();
    sender.send_file("127.0.0.1", receiver.port(), file);
    ASSERT_TRUE(receiver.wait_for_offers(1));
  }
  const auto seen = events.all();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "error a.txt: Connection lost: Connection closed while reading data");
}

TEST_F(SenderTest, TextsFollowTheCurrentLanguage) {
  FakeReceiver receiver({{Answer::Reject}});
  const auto file = dir.write("a.txt", "x");
  i18n::set_locale("de");
  {
    FileSender sender = events.make();
    sender.send_file("127.0.0.1", receiver.port(), file);
    sender.wait();
  }
  i18n::set_locale("en");
  EXPECT_EQ(events.all(), (std::vector<std::string>{"status Verbinde mit 127.0.0.1:" + std::to_string(receiver.port()) + "…",
                                                    "status Warte auf Bestätigung…",
                                                    "error a.txt: Übertragung vom Empfänger abgelehnt"}));
}

}  // namespace
}  // namespace vantrel::sender
