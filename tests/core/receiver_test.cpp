#include "core/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/fs/names.h"
#include "tests/core/receiver_harness.h"
#include "tests/support/host_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;
using protocol::CMD_ACCEPT;
using protocol::CMD_REJECT;
using test::Events;
using test::offer_bytes;
using test::pattern;
using test::Peer;

const std::string R = "vantrel.receiver";

class Receiver : public ::testing::Test {
 protected:
  // Starts a server on `folder` (the download folder by default) with the given consent.
  receiver::FileReceiverServer& start(test::Consent consent = {}, receiver::ReceiverEnvironment env = {}) {
    server = test::make_server(events, dl, std::move(consent), std::move(env));
    server->start();
    return *server;
  }

  // Offers `content` under `name`; sends it when accepted; returns the response.
  std::uint8_t send_file(const std::string& name, const std::string& content, std::uint32_t id = 0,
                         std::uint16_t index = 0, std::uint16_t total = 1, const std::string& from = "127.0.0.1") {
    Peer peer(server->port, from);
    peer.send(offer_bytes(name, content.size(), id, index, total));
    const std::uint8_t answer = peer.response();
    if (answer == CMD_ACCEPT) peer.send(content);
    return answer;
  }

  // Sends one file and waits until the server has reported its outcome.
  std::uint8_t transfer(const std::string& name, const std::string& content, std::uint32_t id = 0,
                        std::uint16_t index = 0, std::uint16_t total = 1, const std::string& from = "127.0.0.1") {
    const std::size_t before = outcomes();
    const std::uint8_t answer = send_file(name, content, id, index, total, from);
    if (answer == CMD_ACCEPT) {
      EXPECT_TRUE(events.wait_outcomes(before + 1)) << name;
    }
    return answer;
  }

  std::size_t outcomes() {
    return events.snapshot(events.completed).size() + events.snapshot(events.failed).size();
  }

  std::size_t times_asked() { return events.snapshot(events.offered).size(); }

  // Waits (at most 10 s) until `count` connections that never completed an offer have ended:
  // those go to the log only.
  bool lost_before_offer(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (logs.count("Connection lost during 'unknown'") >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  stdfs::path saved(std::size_t i = 0) { return events.snapshot(events.completed).at(i).path; }

  test::TempDir tmp;
  stdfs::path dl = tmp.path() / "dl";
  test::LogCapture logs;
  Events events;
  std::unique_ptr<receiver::FileReceiverServer> server;
};

const test::Consent YES = [](const protocol::FileOffer&, const net::Endpoint&) { return true; };
const test::Consent NO = [](const protocol::FileOffer&, const net::Endpoint&) { return false; };

TEST_F(Receiver, ConstructorCreatesTheFolderAndOpensNothing) {
  const stdfs::path nested = tmp.path() / "a" / "b" / "c";
  receiver::FileReceiverServer s(nested);
  EXPECT_TRUE(stdfs::is_directory(nested));
  EXPECT_EQ(s.port, 0);
  receiver::FileReceiverServer again(nested);  // an existing folder is fine
  tmp.write("file", "x");
  EXPECT_THROW(receiver::FileReceiverServer(tmp.path() / "file" / "sub"), OtherError);
}

TEST_F(Receiver, ReceivesAFileWithProgressStatusAndLogLines) {
  start(YES);
  const std::string content = pattern(1048577);  // four full pieces and one byte
  ASSERT_EQ(transfer("docs/report.pdf", content), CMD_ACCEPT);

  const auto done = events.snapshot(events.completed);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].name, "docs/report.pdf");
  EXPECT_EQ(done[0].path, dl / "docs" / "report.pdf");
  EXPECT_EQ(test::TempDir::read(done[0].path), content);
  EXPECT_EQ(events.snapshot(events.statuses), std::vector<std::string>{"Receiving: docs/report.pdf"});

  const auto progress = events.snapshot(events.progress);
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, content.size());
    EXPECT_GT(p.received, last);
    EXPECT_LE(p.received - last, protocol::CHUNK_SIZE);
    last = p.received;
  }
  EXPECT_EQ(last, content.size());

  const int port = server->port;
  server.reset();  // joins the connection thread: its last log line follows the completion report
  EXPECT_TRUE(logs.has(R, "INFO", "TCP server listening on port " + std::to_string(port)));
  EXPECT_TRUE(logs.contains("[vantrel.receiver] INFO: Connection from 127.0.0.1:"));
  EXPECT_TRUE(logs.has(R, "INFO", "Offer: 'docs/report.pdf' (1,048,577 bytes) from 127.0.0.1"));
  EXPECT_TRUE(logs.has(R, "INFO", "Saved: " + fs::path_to_utf8(dl / "docs" / "report.pdf")));
  EXPECT_TRUE(events.snapshot(events.failed).empty());
}

TEST_F(Receiver, EmptyFileIsCreatedWithoutProgress) {
  start();
  ASSERT_EQ(transfer("empty.txt", ""), CMD_ACCEPT);
  EXPECT_EQ(events.snapshot(events.completed).size(), 1u);
  EXPECT_TRUE(stdfs::is_regular_file(dl / "empty.txt"));
  EXPECT_EQ(stdfs::file_size(dl / "empty.txt"), 0u);
  EXPECT_EQ(events.snapshot(events.statuses).size(), 1u);
  EXPECT_TRUE(events.snapshot(events.progress).empty());
}

TEST_F(Receiver, NonAdmittedHostIsClosedAtOnceAndSilently) {
  receiver::ReceiverEnvironment env;
  env.admits = [](std::string_view host) { return host != "127.0.0.1"; };
  start(YES, env);
  Peer peer(server->port);
  peer.send_quietly(offer_bytes("a.txt", 1));
  EXPECT_TRUE(peer.closed_silently());
  EXPECT_TRUE(logs.has(R, "WARNING", "Rejected connection from public IP: 127.0.0.1"));
  EXPECT_EQ(times_asked(), 0u);
  EXPECT_FALSE(logs.contains("Connection from"));

  // The address test sees the peer's real host.
  Peer other(server->port, "127.0.0.2");
  other.send(offer_bytes("b.txt", 0));
  EXPECT_EQ(other.response(), CMD_ACCEPT);
}

TEST_F(Receiver, DiskSpaceIsCheckedBeforeConsent) {
  receiver::ReceiverEnvironment env;
  env.free_space = [](const stdfs::path&) -> std::uint64_t { return 1000000; };
  start(YES, env);

  EXPECT_EQ(transfer("fits.bin", pattern(1000000)), CMD_ACCEPT);  // equal is enough
  EXPECT_EQ(times_asked(), 1u);

  // One byte more: refused, no question, nothing recorded for the batch.
  Peer peer(server->port);
  peer.send(offer_bytes("big.bin", 1000001, 9, 0, 2));
  EXPECT_EQ(peer.response(), CMD_REJECT);
  ASSERT_TRUE(events.wait([&] { return !events.failed.empty(); }));
  EXPECT_EQ(times_asked(), 1u);
  const auto failed = events.snapshot(events.failed);
  EXPECT_EQ(failed[0].name, "big.bin");
  EXPECT_EQ(failed[0].message, "Disk space insufficient: need 1,000,001 B, have 1,000,000 B free.");
  EXPECT_EQ(events.snapshot(events.ended).back().ending.outcome, transfer::Outcome::no_space);
  EXPECT_TRUE(logs.has(R, "ERROR", "Insufficient disk space"));
  EXPECT_FALSE(stdfs::exists(dl / "big.bin"));

  EXPECT_EQ(transfer("small.bin", "x", 9, 1, 2), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 2u);
}

TEST_F(Receiver, ConsentIsAskedOncePerBatchAndHost) {
  start(YES);
  EXPECT_EQ(transfer("f1", "1", 7, 0, 3), CMD_ACCEPT);
  EXPECT_EQ(transfer("f2", "2", 7, 1, 3), CMD_ACCEPT);
  EXPECT_EQ(transfer("f3", "3", 7, 2, 3), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 1u);
  EXPECT_TRUE(logs.has(R, "INFO", "Auto-accepted batch file 2/3: f2"));
  EXPECT_TRUE(logs.has(R, "INFO", "Auto-accepted batch file 3/3: f3"));

  // The same id from another host is another batch.
  EXPECT_EQ(transfer("g1", "1", 7, 0, 3, "127.0.0.2"), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 2u);
  const auto asked = events.snapshot(events.offered);
  EXPECT_EQ(asked[0].offer, (protocol::FileOffer{"f1", 1, 7, 0, 3}));
  EXPECT_EQ(asked[0].peer.host, "127.0.0.1");
  EXPECT_EQ(asked[1].peer.host, "127.0.0.2");
  EXPECT_NE(asked[1].peer.port, 0);
}

// The question is about the batch: a No refuses its later files without asking again, until
// the batch has gone a minute without a file; a question nobody answered counts as a No.
TEST_F(Receiver, ANoCoversTheBatchUntilItExpires) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "refused" : "timed out");
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    receiver::ReceiverEnvironment env;
    env.monotonic_seconds = [now] { return now->load(); };
    env.answer_limit = std::chrono::milliseconds(200);
    const std::size_t asked = times_asked();
    const std::size_t ended_before = events.snapshot(events.ended).size();
    std::atomic<int> calls{0};
    server = test::make_holding_server(events, dl, env);
    server->start();
    std::thread answering([&, first = events.snapshot(events.questions).size()] {
      // Answers the first question with No (or lets it run out), the later ones with Yes.
      for (std::size_t seen = first; seen < first + 2;) {
        if (!events.wait([&] { return events.questions.size() > seen; }, std::chrono::seconds(5))) return;
        const auto question = events.snapshot(events.questions).at(seen++);
        if (++calls > 1 || answered) question->answer(calls > 1);
      }
    });
    EXPECT_EQ(send_file("f1", "1", 7, 0, 3), CMD_REJECT);
    now->store(1000.0 + 59.5);
    EXPECT_EQ(send_file("f2", "2", 7, 1, 3), CMD_REJECT);  // refused without a question
    EXPECT_EQ(times_asked(), asked + 1);
    EXPECT_TRUE(logs.has(R, "INFO", "Refused batch file 2/3 without asking again: f2"));
    now->store(1000.0 + 59.5 + receiver::BATCH_IDLE_EXPIRY);  // a minute after its last file
    EXPECT_EQ(transfer("f3", "3", 7, 2, 3), CMD_ACCEPT);
    EXPECT_EQ(times_asked(), asked + 2);
    answering.join();
    server.reset();
    const auto ended = events.snapshot(events.ended);
    ASSERT_EQ(ended.size(), ended_before + 3);
    // Each connection reports its end after its answer went out, so the reports of two files
    // may come in either order: each is found by its name.
    std::map<std::string, transfer::Ending> by_name;
    for (std::size_t i = ended_before; i < ended.size(); ++i) by_name[ended[i].file.name] = ended[i].ending;
    EXPECT_EQ(by_name["f1"].outcome, transfer::Outcome::rejected);
    EXPECT_EQ(by_name["f2"].outcome, transfer::Outcome::rejected);
    EXPECT_EQ(by_name["f2"].detail, "");
    EXPECT_EQ(by_name["f3"].outcome, transfer::Outcome::done);
    EXPECT_FALSE(stdfs::exists(dl / "f1"));
    EXPECT_FALSE(stdfs::exists(dl / "f2"));
    stdfs::remove_all(dl);
  }
}

// A Yes admits each file the question announced once: its indices below the total it was
// asked with. Anything else is asked on its own, and recorded nowhere.
TEST_F(Receiver, AYesCoversEachAnnouncedFileOnce) {
  struct Case {
    std::uint16_t index;
    std::uint16_t total;
    bool asks;
  };
  const Case cases[] = {
      {1, 3, false},  // the next file of the batch
      {1, 3, true},   // the same file again
      {2, 5, true},   // another total
      {3, 3, true},   // past the total
      {2, 3, false},  // the last file of the batch
  };
  start(YES);
  ASSERT_EQ(transfer("f0", "0", 7, 0, 3), CMD_ACCEPT);
  std::size_t asked = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.total));
    EXPECT_EQ(transfer("f", "x", 7, c.index, c.total), CMD_ACCEPT);
    asked += c.asks;
    EXPECT_EQ(times_asked(), asked);
  }
  EXPECT_EQ(logs.count("Auto-accepted batch file"), 2u);
}

TEST_F(Receiver, OffersOutsideABatchAskEveryTime) {
  start(YES);
  const std::pair<std::uint32_t, std::uint16_t> singles[] = {{5, 1}, {0, 4}, {0, 1}, {5, 0}};
  std::size_t expected = 0;
  for (const auto& [id, total] : singles) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(transfer("s" + std::to_string(expected), "x", id, 0, total), CMD_ACCEPT);
      EXPECT_EQ(times_asked(), ++expected) << id << "/" << total;
    }
  }
  EXPECT_FALSE(logs.contains("Auto-accepted"));
}

TEST_F(Receiver, WithoutConsentCallbackEverythingThatFitsIsAccepted) {
  start();
  EXPECT_EQ(transfer("a", "1"), CMD_ACCEPT);
  EXPECT_EQ(transfer("b", "2", 3, 0, 2), CMD_ACCEPT);
  EXPECT_EQ(transfer("c", "3", 3, 1, 2), CMD_ACCEPT);
  EXPECT_TRUE(logs.has(R, "INFO", "Auto-accepted batch file 2/2: c"));
}

// A Yes holds while files of its batch keep coming (or are being received), and ends a minute
// after the last one; other batches neither renew nor end it.
TEST_F(Receiver, AnAcceptedBatchExpiresAMinuteAfterItsLastFile) {
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  receiver::ReceiverEnvironment env;
  env.monotonic_seconds = [now] { return now->load(); };
  start(YES, env);
  const double minute = receiver::BATCH_IDLE_EXPIRY;

  EXPECT_EQ(transfer("a1", "x", 1, 0, 9), CMD_ACCEPT);
  now->store(1000.0 + minute - 0.5);
  EXPECT_EQ(transfer("b1", "x", 2, 0, 9), CMD_ACCEPT);  // another batch changes nothing for A
  EXPECT_EQ(transfer("a2", "x", 1, 1, 9), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 2u);

  // A file of A that is still arriving keeps A however long it takes.
  Peer slow(server->port);
  slow.send(offer_bytes("a3", 2, 1, 2, 9));
  ASSERT_EQ(slow.response(), CMD_ACCEPT);
  now->store(1000.0 + 10 * minute);
  slow.send("xy");
  ASSERT_TRUE(events.wait_outcomes(4));
  EXPECT_EQ(transfer("a4", "x", 1, 3, 9), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 2u);

  now->store(1000.0 + 11 * minute);  // a minute after a4: A asks again, B as well
  EXPECT_EQ(transfer("a5", "x", 1, 4, 9), CMD_ACCEPT);
  EXPECT_EQ(transfer("b2", "x", 2, 1, 9), CMD_ACCEPT);
  EXPECT_EQ(times_asked(), 4u);
}

// An open question holds only the later offers of its own batch, which then take its answer;
// other batches and hosts go on.
TEST_F(Receiver, AnOpenQuestionHoldsOnlyItsOwnBatch) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    const std::size_t asked = times_asked();
    const std::size_t outcomes_before = outcomes();
    std::promise<void> asked_b;
    std::promise<bool> answer_b;
    auto answer = answer_b.get_future().share();
    start([&](const protocol::FileOffer& offer, const net::Endpoint& peer) {
      if (offer.batch_id != 2 || peer.host != "127.0.0.1") return true;
      asked_b.set_value();
      return answer.get();
    });
    EXPECT_EQ(transfer("a1", "x", 1, 0, 3), CMD_ACCEPT);

    Peer b(server->port);
    b.send(offer_bytes("b1", 1, 2, 0, 2));
    asked_b.get_future().wait();

    // Another batch of the same host, and a new batch of another host, are not held.
    EXPECT_EQ(transfer("a2", "x", 1, 1, 3), CMD_ACCEPT);
    EXPECT_EQ(transfer("c1", "x", 2, 0, 2, "127.0.0.2"), CMD_ACCEPT);
    EXPECT_EQ(transfer("single", "x"), CMD_ACCEPT);

    Peer b2(server->port);
    b2.send(offer_bytes("b2", 1, 2, 1, 2));
    b2.socket().set_timeout(std::chrono::milliseconds(300));
    EXPECT_THROW(b2.response(), TimeoutError);  // waits for the question of its batch

    answer_b.set_value(yes);
    const std::uint8_t expected = yes ? CMD_ACCEPT : CMD_REJECT;
    EXPECT_EQ(b.response(), expected);
    b2.socket().set_timeout(std::chrono::seconds(10));
    EXPECT_EQ(b2.response(), expected);
    EXPECT_EQ(times_asked(), asked + 4);  // a1, b1, c1 and the single file: a2 and b2 take their batch's
    if (yes) {
      b.send("x");
      b2.send("x");
      EXPECT_TRUE(events.wait_outcomes(outcomes_before + 6));
      EXPECT_TRUE(logs.has(R, "INFO", "Auto-accepted batch file 2/2: b2"));
    }
    server.reset();
    stdfs::remove_all(dl);
  }
}

// Each case starts from its own empty folder with some files already present.
TEST_F(Receiver, NamesThatAreTakenGetNumbersAtTheTop) {
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string saved;
  };
  const Case cases[] = {
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"notes"}, "notes", "notes (1)"},
      {{"photos/a.jpg"}, "photos/a.jpg", "a (1).jpg"},
      {{"x/.bashrc"}, "x/.bashrc", ".bashrc (1)"},
      {{"x/..a.b"}, "x/..a.b", "..a (1).b"},
      {{"photos/a.jpg/keep"}, "photos/a.jpg", "a (1).jpg"},  // a folder of that name is taken too
      {{}, "photos/2024/./img.jpg", "photos/2024/img.jpg"},
      {{}, "a/.", "a"},
      // A folder level that meets a file takes a numbered folder beside it.
      {{"docs"}, "docs/a.txt", "docs (1)/a.txt"},
      {{"docs", "docs (1)"}, "docs/a.txt", "docs (2)/a.txt"},
      {{"docs", "docs (1)/old.txt"}, "docs/a.txt", "docs (1)/a.txt"},
      {{"a/b"}, "a/b/c/d.txt", "a/b (1)/c/d.txt"},
  };
  for (const auto& c : cases) {
    dl = tmp.path() / ("case" + std::to_string(&c - cases));
    for (const auto& p : c.present) tmp.write(fs::path_to_utf8(dl.lexically_relative(tmp.path()) / p), "old");
    events.completed.clear();
    start();
    EXPECT_EQ(server->_unique_path(c.name), dl / fs::path_from_utf8(c.saved)) << c.name;
    ASSERT_EQ(transfer(c.name, "new"), CMD_ACCEPT);
    ASSERT_EQ(events.snapshot(events.completed).size(), 1u) << c.name;
    EXPECT_EQ(saved(), dl / fs::path_from_utf8(c.saved)) << c.name;
    EXPECT_EQ(test::TempDir::read(saved()), "new");
    for (const auto& p : c.present)
      if (stdfs::is_regular_file(dl / p)) {
        EXPECT_EQ(test::TempDir::read(dl / p), "old") << p;
      }
    server.reset();
  }
}

// Names the file system cannot hold as they are are saved in a safe form inside the folder.
TEST_F(Receiver, NamesAreSavedInASafeForm) {
  std::string accents;  // 200 two-byte characters
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  struct Case {
    std::string name;
    std::string saved;  // the exact name below the folder, or empty when only clipped to fit
    std::string starts, ends;
  };
  const Case cases[] = {
      {std::string("nul\0byte.txt", 12), "nul_byte.txt", "", ""},
      {"tab\there/bell\x07.txt", "tab_here/bell_.txt", "", ""},
      {"del\x7f.txt", "del_.txt", "", ""},
      {deep + "deep.txt", "deep.txt", "", ""},  // longer than any path the system takes
      {std::string(300, 'n') + ".txt", "", "nnnnnnnn", "nnnn.txt"},
      {accents + ".pdf", "", "\xc3\xa9\xc3\xa9", "\xc3\xa9.pdf"},  // clipped by bytes, or kept whole as UTF-16
      {std::string(65535, 'a'), "", "aaaaaaaa", "aaaa"},
  };
  start();
  for (const auto& c : cases) {
    // Under Wine a name that fits in UTF-16 units still meets the host's 255-byte limit.
    if (test::under_wine() && c.name.starts_with(accents)) continue;
    const std::size_t before = events.snapshot(events.completed).size();
    ASSERT_EQ(transfer(c.name, "safe"), CMD_ACCEPT);
    const auto done = events.snapshot(events.completed);
    ASSERT_EQ(done.size(), before + 1) << c.saved;
    const stdfs::path path = done.back().path;
    EXPECT_EQ(test::TempDir::read(path), "safe");
    if (!c.saved.empty()) {
      EXPECT_EQ(path, dl / fs::path_from_utf8(c.saved));
    } else {
      const std::string name = fs::path_to_utf8(path.filename());
      EXPECT_EQ(path.parent_path(), dl);
      EXPECT_TRUE(name.starts_with(c.starts) && name.ends_with(c.ends)) << name;
      EXPECT_LE(fs::name_units(name), fs::MAX_LEVEL_UNITS);
      EXPECT_GT(fs::name_units(name), fs::MAX_LEVEL_UNITS / 2);  // clipped, not cut short
    }
  }
  std::size_t entries = 0;
  for (auto it = stdfs::recursive_directory_iterator(tmp.path()); it != stdfs::recursive_directory_iterator(); ++it) {
    EXPECT_TRUE(it->path() == dl || fs::is_inside(dl, it->path())) << it->path();
    ++entries;
  }
  EXPECT_GT(entries, 0u);
}

// In a folder whose own path is long, names are clipped to what still fits into a path.
TEST_F(Receiver, NamesFitIntoTheLongestPathOfTheSystem) {
  const std::size_t room = 100;
  dl = tmp.path();
  while (fs::name_units(fs::path_to_utf8(dl)) + 1 + 200 + room < fs::MAX_PATH_UNITS) dl /= std::string(200, 'p');
  dl /= std::string(fs::MAX_PATH_UNITS - room - 1 - fs::name_units(fs::path_to_utf8(dl)), 'q');
  ASSERT_EQ(fs::name_units(fs::path_to_utf8(dl)), fs::MAX_PATH_UNITS - room);
  start();
  const std::string name = std::string(300, 'n') + ".txt";
  ASSERT_EQ(transfer(name, "1"), CMD_ACCEPT);
  ASSERT_EQ(transfer(name, "2"), CMD_ACCEPT);
  const auto done = events.snapshot(events.completed);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[0].path, done[1].path);
  for (const auto& d : done) {
    EXPECT_EQ(d.path.parent_path(), dl);
    EXPECT_LE(fs::name_units(fs::path_to_utf8(d.path)), fs::MAX_PATH_UNITS);
    EXPECT_TRUE(fs::path_to_utf8(d.path.filename()).ends_with(".txt"));
  }
  EXPECT_TRUE(fs::path_to_utf8(done[1].path.filename()).ends_with(" (1).txt"));
}

TEST_F(Receiver, LinksNeverLeadOutOfTheFolder) {
  const stdfs::path outside = tmp.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(dl);
  std::error_code ec;
  stdfs::create_directory_symlink(outside, dl / "link", ec);
  if (ec) GTEST_SKIP() << "cannot create links here: " << ec.message();
  stdfs::create_symlink(outside / "planted.txt", dl / "planted.txt");  // dangling
  start();

  ASSERT_EQ(transfer("link/evil.txt", "a"), CMD_ACCEPT);
  EXPECT_EQ(saved(0), dl / "evil.txt");
  ASSERT_EQ(transfer("link/deeper/evil2.txt", "b"), CMD_ACCEPT);
  EXPECT_EQ(saved(1), dl / "evil2.txt");
  ASSERT_EQ(transfer("planted.txt", "c"), CMD_ACCEPT);
  EXPECT_EQ(saved(2), dl / "planted (1).txt");
  EXPECT_TRUE(stdfs::is_empty(outside));
}

// Every file of a batch whose folder meets a file lands in the same numbered folder, also
// files in flight at once.
TEST_F(Receiver, AFolderThatMeetsAFileIsNumberedForTheWholeBatch) {
  tmp.write("dl/docs", "a file");
  tmp.write("dl/docs (1)", "another file");
  start(YES);
  ASSERT_EQ(transfer("docs/a.txt", "a", 9, 0, 4), CMD_ACCEPT);
  Peer b(server->port);
  Peer c(server->port);
  b.send(offer_bytes("docs/sub/b.txt", 1, 9, 1, 4));
  c.send(offer_bytes("docs/c.txt", 1, 9, 2, 4));
  ASSERT_EQ(b.response(), CMD_ACCEPT);
  ASSERT_EQ(c.response(), CMD_ACCEPT);
  b.send("b");
  c.send("c");
  ASSERT_TRUE(events.wait_outcomes(3));
  ASSERT_EQ(transfer("docs", "d", 9, 3, 4), CMD_ACCEPT);  // the file itself is numbered at the top
  std::set<stdfs::path> paths;
  for (const auto& done : events.snapshot(events.completed)) paths.insert(done.path);
  EXPECT_EQ(paths, (std::set<stdfs::path>{dl / "docs (2)" / "a.txt", dl / "docs (2)" / "sub" / "b.txt",
                                          dl / "docs (2)" / "c.txt", dl / "docs (3)"}));
  EXPECT_EQ(test::TempDir::read(dl / "docs"), "a file");
  EXPECT_TRUE(events.snapshot(events.failed).empty());
}

// Until it is complete a file is written under a hidden name beside its final one, never under
// a name the user sees; it then takes its name without replacing what appeared there meanwhile,
// and only then does the connection close in order. A failure resets it and leaves nothing.
TEST_F(Receiver, ClosesInOrderOnlyOnceTheFileIsSavedUnderItsName) {
  const auto hidden_files = [&] {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(dl)) {
      const std::string name = fs::path_to_utf8(entry.path().filename());
      if (name.starts_with(receiver::TEMP_PREFIX) && name.ends_with(receiver::TEMP_SUFFIX)) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  struct Case {
    std::string what;
    bool taken_meanwhile;  // another program creates the final name during the transfer
    bool lose_hidden;      // the hidden file disappears during the transfer
  };
  const Case cases[] = {
      {"plain", false, false},
      {"name taken meanwhile", true, false},
      {"hidden file lost", false, true},
  };
  start(YES);
  const std::string content = pattern(1048576);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : stdfs::directory_iterator(dl)) stdfs::remove_all(entry.path());
    const std::size_t before = outcomes();
    const std::size_t progress_before = events.snapshot(events.progress).size();
    Peer peer(server->port);
    peer.send(offer_bytes("sub/big.bin", content.size()));
    ASSERT_EQ(peer.response(), CMD_ACCEPT);
    peer.send(std::string_view(content).substr(0, content.size() / 2));
    ASSERT_TRUE(events.wait([&] {
      return events.progress.size() > progress_before && events.progress.back().received >= content.size() / 2;
    }));
    EXPECT_FALSE(stdfs::exists(dl / "sub" / "big.bin"));
    const auto hidden = hidden_files();
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].parent_path(), dl / "sub");
    if (c.taken_meanwhile) tmp.write("dl/sub/big.bin", "other");
    if (c.lose_hidden) stdfs::remove(hidden[0]);
    peer.send(std::string_view(content).substr(content.size() / 2));
    // The verdict, as a sender reads it after its last byte.
    bool reset = false;
    std::size_t got = 1;
    try {
      peer.socket().shutdown_send();
      char byte = 0;
      got = peer.socket().receive(&byte, 1);
    } catch (const ConnectionClosedError&) {
      reset = true;
    }
    // Wine's closesocket ends a connection in order even with a zero linger time (a reset on
    // Windows and Linux), so there the verdict is not on the wire; the outcome still is.
    if (!test::under_wine()) {
      EXPECT_EQ(reset, c.lose_hidden);
    }
    if (c.lose_hidden) {
      ASSERT_TRUE(events.wait_outcomes(before + 1));
      EXPECT_EQ(events.snapshot(events.ended).back().ending.outcome, transfer::Outcome::other);
      EXPECT_FALSE(stdfs::exists(dl / "sub" / "big.bin"));
    } else {
      EXPECT_EQ(got, 0u);  // closed in order: saved
      ASSERT_TRUE(events.wait_outcomes(before + 1));
      const stdfs::path final_path = c.taken_meanwhile ? dl / "big (1).bin" : dl / "sub" / "big.bin";
      EXPECT_EQ(events.snapshot(events.completed).back().path, final_path);
      EXPECT_EQ(test::TempDir::read(final_path), content);
      if (c.taken_meanwhile) {
        EXPECT_EQ(test::TempDir::read(dl / "sub" / "big.bin"), "other");
      }
    }
    EXPECT_TRUE(hidden_files().empty());
  }
}

// Hidden files of receptions that a crash cut short are removed at start once a day old; nothing
// else is touched.
TEST_F(Receiver, LeftoversOfAnEarlierRunAreRemovedAtStart) {
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(25);
  const std::vector<std::string> stale = {".vantrel-0123456789abcdef.part", "sub/.vantrel-fedcba9876543210.part"};
  const std::vector<std::string> kept = {".vantrel-00000000000000ff.part" /* fresh */, ".vantrel-notours.part",
                                         "keep.txt", "sub/.vantrel-0123456789abcdef.txt"};
  for (const auto& name : stale) stdfs::last_write_time(tmp.write("dl/" + name, "x"), old);
  for (const auto& name : kept) {
    const auto path = tmp.write("dl/" + name, "x");
    if (name != kept[0]) stdfs::last_write_time(path, old);
  }
  start();
  server.reset();  // joins the workers, the clean-up's among them
  for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dl / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dl / name)) << name;
}

TEST_F(Receiver, TwoConnectionsWithOneNameWriteTwoFiles) {
  // Both questions are open at once, so both connections pick and create their file together.
  std::atomic<int> waiting{0};
  start([&](const protocol::FileOffer&, const net::Endpoint&) {
    ++waiting;
    for (int i = 0; i < 1000 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  const std::string one = pattern(300000, 1);
  const std::string two = pattern(300000, 2);
  Peer a(server->port);
  Peer b(server->port);
  a.send(offer_bytes("same.bin", one.size()));
  b.send(offer_bytes("same.bin", two.size()));
  ASSERT_EQ(a.response(), CMD_ACCEPT);
  ASSERT_EQ(b.response(), CMD_ACCEPT);
  a.send(one);
  b.send(two);
  ASSERT_TRUE(events.wait_outcomes(2));
  const auto done = events.snapshot(events.completed);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[0].path, done[1].path);
  std::set<std::string> contents{test::TempDir::read(done[0].path), test::TempDir::read(done[1].path)};
  EXPECT_EQ(contents, (std::set<std::string>{one, two}));
  std::set<stdfs::path> paths{done[0].path, done[1].path};
  EXPECT_EQ(paths, (std::set<stdfs::path>{dl / "same.bin", dl / "same (1).bin"}));

  // The two receptions are told apart by their ids: the question and every report of one
  // connection carry one id, and the two ids differ.
  const auto asked = events.snapshot(events.offered);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].file.id, asked[1].file.id);
  std::map<std::uint64_t, std::size_t> reports;
  for (const auto& file : events.snapshot(events.reported)) {
    EXPECT_TRUE(file.id == asked[0].file.id || file.id == asked[1].file.id) << file.id;
    EXPECT_EQ(file.name, "same.bin");
    EXPECT_EQ(file.label, "same.bin");
    ++reports[file.id];
  }
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Receiver, EarlyCloseIsALostConnectionAndLeavesNoPartialFile) {
  start();
  {
    Peer peer(server->port);
    peer.send(offer_bytes("big.bin", 1048576));
    ASSERT_EQ(peer.response(), CMD_ACCEPT);
    peer.send(pattern(262144));
  }
  ASSERT_TRUE(events.wait_outcomes(1));
  const auto failed = events.snapshot(events.failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "big.bin");
  EXPECT_EQ(failed[0].message, "Connection lost: Connection closed at 262,144/1,048,576 bytes");
  EXPECT_TRUE(logs.has(R, "ERROR", "Connection lost during 'big.bin': Connection closed at 262,144/1,048,576 bytes"));
  EXPECT_EQ(events.snapshot(events.progress).back().received, 262144u);
  EXPECT_TRUE(events.snapshot(events.completed).empty());
  EXPECT_TRUE(stdfs::is_empty(dl));
}

TEST_F(Receiver, FirstMessageOtherThanAnOfferIsTurnedAway) {
  start(YES);
  Peer peer(server->port);
  peer.send(protocol::encode_response(CMD_ACCEPT));
  EXPECT_TRUE(peer.closed_silently());
  EXPECT_TRUE(logs.has(R, "WARNING",
                       "Unexpected command 0x02 from ('127.0.0.1', " + std::to_string(peer.local().port) + ")"));
  EXPECT_EQ(times_asked(), 0u);
  EXPECT_TRUE(events.snapshot(events.failed).empty());
}

// Every failure is logged once at ERROR; one after a complete offer is also reported once with
// its name, one before it (a port scan, a reachability check) goes to the log only. Either
// way the connection is reset, so that a sender cannot take it for a saved file.
TEST_F(Receiver, FailureTable) {
  struct Case {
    std::string wire;
    bool hold;  // keep the connection open instead of closing it
    std::string name;
    std::string log;      // whole message, or its start when it ends with '*'
    std::string message;  // likewise
    transfer::Outcome outcome;
  };
  using enum transfer::Outcome;
  const std::string v = "VANT";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false, "unknown", "Error handling 'unknown': Invalid magic bytes: b'GET ' (expected b'VANT')",
       "Invalid magic bytes: b'GET ' (expected b'VANT')", other},
      {v + "\x02\x01", false, "unknown", "Error handling 'unknown': Unsupported protocol version: 2",
       "Unsupported protocol version: 2", other},
      {v + "\x01", false, "unknown", "Connection lost during 'unknown': Connection closed while reading data",
       "Connection lost: Connection closed while reading data", connection_lost},
      {v + "\x01\x01" + std::string("\x00\x0a", 2) + "abc", false, "unknown",
       "Connection lost during 'unknown': Connection closed while reading data",
       "Connection lost: Connection closed while reading data", connection_lost},
      {v + "\x01\x01" + std::string("\x00\x02", 2) + "\xc3\x28" + std::string(16, '\0'), false, "unknown",
       "Error handling 'unknown': 'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte",
       "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte", other},
      {v + "\x01\x01", true, "unknown", "Error handling 'unknown': timed out", "timed out", timed_out},
      {offer_bytes("thrown.txt", 1), false, "thrown.txt", "Error handling 'thrown.txt': prompt failed", "prompt failed",
       other},
      {offer_bytes("stall.bin", 10) + "abc", true, "stall.bin", "Error handling 'stall.bin': timed out", "timed out",
       timed_out},
  };
  receiver::ReceiverEnvironment env;
  env.handshake_timeout = std::chrono::milliseconds(200);
  env.transfer_timeout = std::chrono::milliseconds(200);
  start(
      [](const protocol::FileOffer& offer, const net::Endpoint&) {
        if (offer.filename == "thrown.txt") throw std::runtime_error("prompt failed");
        return true;
      },
      env);
  auto matches = [](const std::string& got, const std::string& wanted) {
    if (!wanted.empty() && wanted.back() == '*') return got.starts_with(wanted.substr(0, wanted.size() - 1));
    return got == wanted;
  };
  for (const auto& c : cases) {
    const std::size_t before = events.snapshot(events.failed).size();
    if (c.name == "unknown") {
      Peer peer(server->port);
      peer.send_quietly(c.wire);
      if (!c.hold) {
        try {
          peer.socket().shutdown_send();
        } catch (const ConnectionClosedError&) {
          // already reset by the server
        }
      }
      // The server logs before it closes.
      char byte = 0;
      // Wine's closesocket sends no reset for a zero linger time (see above).
      if (test::under_wine()) {
        peer.socket().set_timeout(std::chrono::seconds(10));
        try {
          peer.socket().receive(&byte, 1);
        } catch (const ConnectionClosedError&) {
        }
      } else {
        EXPECT_THROW(peer.socket().receive(&byte, 1), ConnectionClosedError) << c.log << ": not reset";
      }
      EXPECT_TRUE(matches(logs.messages().back(), "[vantrel.receiver] ERROR: " + c.log)) << logs.messages().back();
      EXPECT_EQ(events.snapshot(events.ended).size(), before) << c.log << ": reported";
      continue;
    }
    {
      Peer peer(server->port);
      peer.send_quietly(c.wire);
      if (c.hold) {
        EXPECT_TRUE(events.wait([&] { return events.failed.size() > before; })) << c.log;
      }
    }
    ASSERT_TRUE(events.wait([&] { return events.failed.size() > before; })) << c.log;
    const auto failed = events.snapshot(events.failed);
    ASSERT_EQ(failed.size(), before + 1) << c.log;
    EXPECT_EQ(failed.back().name, c.name);
    EXPECT_TRUE(matches(failed.back().message, c.message)) << failed.back().message;
    EXPECT_EQ(events.snapshot(events.ended).back().ending.outcome, c.outcome) << c.log;
    const auto messages = logs.messages();
    const std::string last = messages.back();
    EXPECT_TRUE(matches(last, "[vantrel.receiver] ERROR: " + c.log)) << last;
  }
  EXPECT_TRUE(events.snapshot(events.completed).empty());
  EXPECT_TRUE(stdfs::is_empty(dl));
}

TEST_F(Receiver, HandshakeLimitBoundsTheWholeOfferAndDataReadsOneAtATime) {
  receiver::ReceiverEnvironment env;
  env.handshake_timeout = std::chrono::milliseconds(500);
  env.transfer_timeout = std::chrono::milliseconds(500);
  start(YES, env);
  // One byte of the offer every 100 ms: each read is quick, the whole offer is not.
  const std::string wire = offer_bytes(std::string(40, 'n'), 1);
  Peer trickler(server->port);
  std::size_t sent = 0;
  while (sent < wire.size() && !trickler.socket().peer_closed()) {
    trickler.send_quietly(wire.substr(sent++, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(sent, wire.size()) << "the trickled offer was read to its end";
  EXPECT_TRUE(logs.has(R, "ERROR", "Error handling 'unknown': timed out"));
  EXPECT_TRUE(events.snapshot(events.ended).empty());  // never a complete offer: the log only

  // File data may take longer than the limit in all, as long as each piece comes in time.
  Peer slow(server->port);
  const std::string content = pattern(8);
  slow.send(offer_bytes("slow.bin", content.size()));
  ASSERT_EQ(slow.response(), CMD_ACCEPT);
  for (const char byte : content) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    slow.send(std::string(1, byte));
  }
  ASSERT_TRUE(events.wait_outcomes(1));
  ASSERT_EQ(events.snapshot(events.completed).size(), 1u);
  EXPECT_EQ(test::TempDir::read(saved()), content);
}

TEST_F(Receiver, ConnectionsAreLimitedPerAddressAndInAll) {
  receiver::ReceiverEnvironment env;
  env.max_connections_per_address = 2;
  env.max_connections = 3;
  env.stale_after = std::chrono::milliseconds(0);
  start(YES, env);
  const auto admitted = [&] { return logs.count("INFO: Connection from "); };
  struct Step {
    std::string from;
    bool served;
  };
  const Step steps[] = {
      // Two per address: the third takes the place of its own address's oldest waiting one.
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true},
      {"127.0.0.2", true}, {"127.0.0.2", false},  // three in all
      // All taken: a newcomer from an address holding fewer takes the place of the oldest
      // waiting connection of the address holding the most, but only while that one still
      // holds more than the newcomer's would.
      {"127.0.0.3", true}, {"127.0.0.3", false}, {"127.0.0.4", false},
  };
  std::vector<std::unique_ptr<Peer>> idle;
  for (const auto& step : steps) {
    const std::size_t before = admitted();
    idle.push_back(std::make_unique<Peer>(server->port, step.from));
    if (step.served) {
      for (int i = 0; i < 500 && admitted() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(admitted(), before + 1) << step.from << " #" << idle.size();
    } else {
      EXPECT_TRUE(idle.back()->closed_silently()) << step.from << " #" << idle.size();
      EXPECT_EQ(admitted(), before) << step.from << " #" << idle.size();
    }
  }
  EXPECT_TRUE(idle[0]->closed_silently());  // made room for the third of 127.0.0.1
  EXPECT_TRUE(idle[1]->closed_silently());  // the oldest of 127.0.0.1 left made room for 127.0.0.3
  ASSERT_TRUE(lost_before_offer(2));
  // One warning for the lot, however many were turned away.
  EXPECT_EQ(logs.count("WARNING: Connection limit reached"), 1u);
  EXPECT_TRUE(logs.contains("closed the oldest waiting connection from 127.0.0.1"));

  idle.clear();
  ASSERT_TRUE(lost_before_offer(5));  // the served idle connections end as lost
  EXPECT_TRUE(events.snapshot(events.ended).empty());
  EXPECT_EQ(transfer("after.txt", "ok", 0, 0, 1, "127.0.0.3"), CMD_ACCEPT);
  ASSERT_EQ(events.snapshot(events.completed).size(), 1u);
  // That connection counts until its thread has closed it, just after reporting the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A transfer already accepted does not hold its address's place: the next file of a batch gets
// in while the receiver is still finishing the one before.
TEST_F(Receiver, AcceptedTransfersDoNotCountAgainstTheirAddress) {
  receiver::ReceiverEnvironment env;
  env.max_connections_per_address = 1;
  env.stale_after = std::chrono::milliseconds(0);
  start(YES, env);
  const auto admitted = [&] { return logs.count("INFO: Connection from "); };
  Peer streaming(server->port, "127.0.0.4");
  streaming.send(offer_bytes("big.bin", 1000));
  ASSERT_EQ(streaming.response(), CMD_ACCEPT);
  const std::size_t before = admitted();
  Peer next(server->port, "127.0.0.4");
  for (int i = 0; i < 500 && admitted() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(admitted(), before + 1);
  // One that has not been accepted does hold it: the next newcomer takes its place, never the
  // accepted transfer's.
  Peer third(server->port, "127.0.0.4");
  EXPECT_TRUE(next.closed_silently());
  streaming.send(pattern(1000));
  ASSERT_TRUE(events.wait([&] { return events.completed.size() == 1; }));
  EXPECT_EQ(test::TempDir::read(saved()), pattern(1000));
}

// An address whose batch was accepted may hold the files in flight the receiver announces, for
// a while after its latest accepted file; other addresses keep the limit of one address.
TEST_F(Receiver, AnAcceptedBatchGetsRoomForItsFilesInFlight) {
  std::atomic<double> clock{1000.0};
  receiver::ReceiverEnvironment env;
  env.max_connections_per_address = 1;
  env.max_connections = 32;
  env.stale_after = std::chrono::hours(1);  // no newcomer displaces a waiting one here
  env.monotonic_seconds = [&clock] { return clock.load(); };
  start(YES, env);
  ASSERT_EQ(server->files_in_flight(), 8u);
  const auto admitted = [&] { return logs.count("INFO: Connection from "); };
  std::vector<std::unique_ptr<Peer>> waiting;
  const auto served = [&](const std::string& from) {
    const std::size_t before = admitted();
    waiting.push_back(std::make_unique<Peer>(server->port, from));
    for (int i = 0; i < 500 && admitted() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return admitted() == before + 1;
  };
  const auto turned_away = [&](const std::string& from) {
    Peer newcomer(server->port, from);
    return newcomer.closed_silently();
  };

  ASSERT_EQ(transfer("b0.txt", "x", 77, 0, 9, "127.0.0.7"), CMD_ACCEPT);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(served("127.0.0.7")) << i;
  EXPECT_TRUE(turned_away("127.0.0.7"));  // the room is the files in flight, no more
  EXPECT_TRUE(served("127.0.0.8"));
  EXPECT_TRUE(turned_away("127.0.0.8"));  // no accepted batch: one address's limit

  // Once no file of the batch came for a while, the address is one like any other again.
  clock = clock + receiver::BATCH_ROOM_SECONDS;
  waiting.clear();
  ASSERT_TRUE(lost_before_offer(9));  // the waiting ones end as lost
  EXPECT_EQ(events.snapshot(events.ended).size(), 1u);
  // Each counts until its thread has closed it, just after reporting the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(served("127.0.0.7"));
  EXPECT_TRUE(turned_away("127.0.0.7"));
}

// A host at its limit with connections that never completed an offer (stale attempts on a
// flaky network) still gets its newest attempt through: each newcomer takes the place of that
// host's longest-waiting incomplete connection. Complete offers are never displaced, so once
// every place holds one the newcomer is closed; other hosts are never touched.
TEST_F(Receiver, AHostsNewestAttemptTakesThePlaceOfItsOwnStaleOnes) {
  receiver::ReceiverEnvironment env;
  env.max_connections_per_address = 3;
  env.stale_after = std::chrono::milliseconds(300);
  server = test::make_holding_server(events, dl, env);
  server->start();
  const auto admitted = [&] { return logs.count("INFO: Connection from "); };
  const auto connect = [&](const std::string& from) {
    const std::size_t before = admitted();
    auto peer = std::make_unique<Peer>(server->port, from);
    for (int i = 0; i < 500 && admitted() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::pair{std::move(peer), admitted() == before + 1};
  };
  const auto offer = [&](Peer& peer, const std::string& name) {
    const std::size_t before = times_asked();
    peer.send(offer_bytes(name, 3));
    return events.wait([&] { return events.offered.size() == before + 1; });
  };
  auto [neighbour, neighbour_in] = connect("127.0.0.6");
  ASSERT_TRUE(neighbour_in);
  auto [complete, complete_in] = connect("127.0.0.5");
  ASSERT_TRUE(complete_in);
  ASSERT_TRUE(offer(*complete, "first.txt"));
  auto [stale1, stale1_in] = connect("127.0.0.5");
  auto [stale2, stale2_in] = connect("127.0.0.5");
  ASSERT_TRUE(stale1_in && stale2_in);

  // At its limit, with attempts too fresh to count as stale (a burst): the newcomer is closed.
  const std::size_t before_burst = admitted();
  Peer burst(server->port, "127.0.0.5");
  EXPECT_TRUE(burst.closed_silently());
  EXPECT_EQ(admitted(), before_burst);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the attempts go stale
  // Now the retry takes the place of the oldest stale attempt, then of the next one.
  auto [retry1, retry1_in] = connect("127.0.0.5");
  EXPECT_TRUE(retry1_in);
  EXPECT_TRUE(stale1->closed_silently());
  ASSERT_TRUE(offer(*retry1, "retry1.txt"));
  auto [retry2, retry2_in] = connect("127.0.0.5");
  EXPECT_TRUE(retry2_in);
  EXPECT_TRUE(stale2->closed_silently());
  ASSERT_TRUE(offer(*retry2, "retry2.txt"));

  // Every place holds a complete offer: the newcomer is closed and they all stay.
  const std::size_t before_extra = admitted();
  Peer extra(server->port, "127.0.0.5");
  EXPECT_TRUE(extra.closed_silently());
  EXPECT_EQ(admitted(), before_extra);
  const auto questions = events.snapshot(events.questions);
  ASSERT_EQ(questions.size(), 3u);
  for (const auto& question : questions) EXPECT_EQ(question->state(), consent::State::pending);
  for (const auto& question : questions) question->answer(true);
  for (Peer* peer : {complete.get(), retry1.get(), retry2.get()}) {
    ASSERT_EQ(peer->response(), CMD_ACCEPT);
    peer->send("abc");
  }
  ASSERT_TRUE(events.wait([&] { return events.completed.size() == 3; }));
  // The other host's idle connection was never displaced.
  neighbour->send(offer_bytes("neighbour.txt", 0));
  EXPECT_TRUE(events.wait([&] { return events.offered.size() == 4; }));
}

// The question of one offer, found by the offered name.
std::shared_ptr<consent::Question> question_for(Events& events, const std::string& name) {
  for (const auto& question : events.snapshot(events.questions))
    if (question->offer().filename == name) return question;
  return nullptr;
}

// Offers that overlap each have a question of their own, answered in any order.
TEST_F(Receiver, OverlappingOffersEachHaveTheirOwnQuestion) {
  server = test::make_holding_server(events, dl);
  server->start();
  Peer a(server->port);
  Peer b(server->port);
  a.send(offer_bytes("a.txt", 1));
  b.send(offer_bytes("b.txt", 1));
  ASSERT_TRUE(events.wait([&] { return events.questions.size() == 2; }));
  const auto qa = question_for(events, "a.txt");
  const auto qb = question_for(events, "b.txt");
  ASSERT_TRUE(qa && qb);
  EXPECT_NE(qa->file().id, qb->file().id);
  EXPECT_EQ(qa->peer().port, a.local().port);

  EXPECT_TRUE(qb->answer(true));
  EXPECT_EQ(b.response(), CMD_ACCEPT);
  EXPECT_TRUE(qa->answer(false));
  EXPECT_FALSE(qa->answer(true)) << "only the first answer counts";
  EXPECT_EQ(a.response(), CMD_REJECT);
  b.send("x");
  ASSERT_TRUE(events.wait_outcomes(1));
  EXPECT_EQ(test::TempDir::read(dl / "b.txt"), "x");
  EXPECT_FALSE(stdfs::exists(dl / "a.txt"));
  EXPECT_TRUE(events.snapshot(events.closed).empty()) << "answered questions are not closed by the server";
}

// Every question has its own time limit from the moment it is put; the front end is told, a late
// answer decides nothing, and the offer is refused.
TEST_F(Receiver, UnansweredQuestionTimesOutOnItsOwnLimit) {
  receiver::ReceiverEnvironment env;
  env.answer_limit = std::chrono::milliseconds(400);
  server = test::make_holding_server(events, dl, env);
  server->start();
  Peer first(server->port);
  first.send(offer_bytes("first.txt", 1));
  ASSERT_TRUE(events.wait([&] { return events.questions.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Peer second(server->port);
  second.send(offer_bytes("second.txt", 1));
  ASSERT_TRUE(events.wait([&] { return events.questions.size() == 2; }));

  EXPECT_EQ(first.response(), CMD_REJECT);
  EXPECT_EQ(question_for(events, "second.txt")->state(), consent::State::pending) << "its own limit is not over yet";
  EXPECT_EQ(second.response(), CMD_REJECT);
  ASSERT_TRUE(events.wait([&] { return events.closed.size() == 2; }));
  EXPECT_EQ(events.snapshot(events.closed), (std::vector<consent::State>{consent::State::timed_out, consent::State::timed_out}));
  EXPECT_FALSE(question_for(events, "first.txt")->answer(true));
  EXPECT_TRUE(logs.has(R, "INFO", "User rejected: first.txt"));
  EXPECT_TRUE(events.snapshot(events.failed).empty());
  EXPECT_FALSE(stdfs::exists(dl / "first.txt"));
}

// A sender that leaves while its question is open withdraws the question at once: the front end
// is told, the reception ends as a lost connection, and nothing is written.
TEST_F(Receiver, SenderThatLeavesWithdrawsItsQuestion) {
  server = test::make_holding_server(events, dl);
  server->start();
  {
    Peer peer(server->port);
    peer.send(offer_bytes("gone.txt", 10));
    ASSERT_TRUE(events.wait([&] { return events.questions.size() == 1; }));
  }
  ASSERT_TRUE(events.wait([&] { return events.closed.size() == 1 && events.failed.size() == 1; },
                          std::chrono::seconds(2)));
  EXPECT_EQ(events.snapshot(events.closed), std::vector<consent::State>{consent::State::withdrawn});
  EXPECT_FALSE(question_for(events, "gone.txt")->answer(true));
  const auto failed = events.snapshot(events.failed);
  EXPECT_EQ(failed[0].name, "gone.txt");
  EXPECT_EQ(failed[0].message, "Connection lost: Connection closed while waiting for the answer");
  EXPECT_EQ(events.snapshot(events.ended).back().ending.outcome, transfer::Outcome::connection_lost);
  EXPECT_TRUE(logs.has(R, "ERROR", "Connection lost during 'gone.txt': Connection closed while waiting for the answer"));
  EXPECT_TRUE(stdfs::is_empty(dl));
}

// Stopping the server refuses the open questions at once and tells the front end; destroying it
// with a question open never waits for a person either.
TEST_F(Receiver, StopAndDestructionReleaseOpenQuestions) {
  server = test::make_holding_server(events, dl);
  server->start();
  Peer peer(server->port);
  peer.send(offer_bytes("asked.txt", 1));
  ASSERT_TRUE(events.wait([&] { return events.questions.size() == 1; }));
  server->stop();
  EXPECT_EQ(peer.response(), CMD_REJECT);
  ASSERT_TRUE(events.wait([&] { return events.closed.size() == 1; }));
  EXPECT_EQ(events.snapshot(events.closed), std::vector<consent::State>{consent::State::withdrawn});
  EXPECT_TRUE(logs.has(R, "INFO", "User rejected: asked.txt"));

  Events other;
  auto second = test::make_holding_server(other, tmp.path() / "dl2");
  second->start();
  Peer waiting(second->port);
  waiting.send(offer_bytes("never.txt", 1));
  ASSERT_TRUE(other.wait([&] { return other.questions.size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  second.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(other.snapshot(other.closed), std::vector<consent::State>{consent::State::withdrawn});
  EXPECT_TRUE(stdfs::is_empty(tmp.path() / "dl2"));
  EXPECT_TRUE(stdfs::is_empty(dl));
}

TEST_F(Receiver, StopEndsAcceptingButNotTransfersInProgress) {
  start();
  Peer peer(server->port);
  peer.send(offer_bytes("late.txt", 4));
  ASSERT_EQ(peer.response(), CMD_ACCEPT);
  server->stop();
  EXPECT_TRUE(logs.has(R, "INFO", "TCP server stopped"));
  peer.send("late");
  ASSERT_TRUE(events.wait_outcomes(1));
  EXPECT_EQ(test::TempDir::read(saved()), "late");
  EXPECT_THROW(Peer{server->port}, ConnectionRefusedError);
  server->stop();  // twice does no harm
}

}  // namespace
}  // namespace vantrel
