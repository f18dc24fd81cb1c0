#include "core/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

#include "core/i18n/i18n.h"
#include "core/receiver.h"
#include "tests/core/receiver_harness.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::batch {
namespace {

using namespace std::chrono_literals;
using test::FakeReceiver;
using Answer = FakeReceiver::Answer;

// Handlers records what the file handlers receive, in order, as text ("complete" for a done
// ending, "error" with the detail for any other), and the batch reports apart.
class Handlers {
 public:
  std::unique_ptr<BatchSender> make(sender::SenderSettings settings = {}) {
    BatchHandlers handlers{
        .on_status = [this](const transfer::FileRecord&, const std::string& text) { add("status " + text); },
        .on_progress =
            [this](const transfer::FileRecord& file, std::uint64_t sent, std::uint64_t total) {
              add("progress " + file.label + " " + std::to_string(sent) + "/" + std::to_string(total));
            },
        .on_end =
            [this](const transfer::FileRecord& file, const transfer::Ending& ending) {
              add(ending.outcome == transfer::Outcome::done ? "complete " + file.label
                                                            : "error " + file.label + ": " + ending.detail);
            },
        .on_batch_progress =
            [this](const transfer::BatchProgress& progress) {
              std::lock_guard lock(mutex_);
              // Reports of files in flight may arrive out of order: keep the furthest.
              most_ended_ = std::max(most_ended_, progress.files_ended);
              most_bytes_ = std::max(most_bytes_, progress.bytes_done);
              batch_bytes_ = progress.bytes;
            },
        .on_batch_finished =
            [this](const transfer::BatchReport& report) {
              std::lock_guard lock(mutex_);
              reports_.push_back(report);
            },
    };
    return std::make_unique<BatchSender>(std::move(handlers), settings);
  }
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<transfer::BatchReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The batch as its progress reports last told it: files ended, bytes sent, bytes in all.
  std::tuple<std::size_t, std::uint64_t, std::uint64_t> batch_progress() const {
    std::lock_guard lock(mutex_);
    return {most_ended_, most_bytes_, batch_bytes_};
  }
  // The events that end a file: completions and errors.
  std::vector<std::string> ends() const {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.starts_with("complete ") || e.starts_with("error ")) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<transfer::BatchReport> reports_;
  std::size_t most_ended_ = 0;
  std::uint64_t most_bytes_ = 0;
  std::uint64_t batch_bytes_ = 0;
};

// A batch report as text: "total sent/failed/skipped/cancelled" and the labels of the entries
// never offered, skipped ones first.
std::string summary(const transfer::BatchReport& r) {
  std::string out = std::to_string(r.total) + " " + std::to_string(r.sent) + "/" + std::to_string(r.failed) + "/" +
                    std::to_string(r.skipped) + "/" + std::to_string(r.cancelled);
  for (const auto& file : r.skipped_files) out += " skipped " + file.label;
  for (const auto& file : r.unstarted_files) out += " unstarted " + file.label;
  return out;
}

std::vector<std::string> summaries(const Handlers& handlers) {
  std::vector<std::string> out;
  for (const auto& report : handlers.reports()) out.push_back(summary(report));
  return out;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }

  std::vector<Entry> files(std::initializer_list<const char*> names) {
    std::vector<Entry> entries;
    for (const char* name : names) entries.push_back(Entry{dir.write(name, std::string("content of ") + name), {}});
    return entries;
  }
  PeerAddress peer(const FakeReceiver& receiver) const { return {"127.0.0.1", receiver.port()}; }

  test::TempDir dir;
  test::LogCapture log;
  Handlers handlers;
};

std::vector<protocol::FileOffer> offers(const std::vector<FakeReceiver::Connection>& connections) {
  std::vector<protocol::FileOffer> out;
  for (const auto& c : connections)
    if (c.offer) out.push_back(*c.offer);
  return out;
}

TEST_F(BatchTest, SingleEntryIsNoBatch) {
  FakeReceiver receiver;
  auto batch = handlers.make();
  batch->_send_files_sequential(peer(receiver), files({"a.txt"}));
  const auto got = offers(receiver.wait_for_connections(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (protocol::FileOffer{"a.txt", 16, 0, 0, 1}));
  EXPECT_EQ(handlers.all(),
            (std::vector<std::string>{"status Connecting to 127.0.0.1:" + std::to_string(receiver.port()) + "…",
                                      "status Waiting for acceptance…", "status Sending: a.txt",
                                      "progress a.txt 16/16", "complete a.txt"}));
  EXPECT_EQ(batch->current_sender(), nullptr);
  ASSERT_EQ(handlers.reports().size(), 1u);
  EXPECT_EQ(handlers.reports()[0].batch_id, 0u);
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"1 1/0/0/0"});
}

TEST_F(BatchTest, EntryDeletedAfterChoosingIsSkippedWithoutRenumbering) {
  FakeReceiver receiver;
  auto entries = files({"a.txt", "b.txt", "c.txt"});
  std::filesystem::remove(entries[1].file_path);
  entries[2].relative_name = "Photos/c.txt";
  auto batch = handlers.make();
  batch->_send_files_sequential(peer(receiver), entries);
  const auto got = offers(receiver.wait_for_connections(2));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].batch_id, 0u);
  EXPECT_EQ(got[0], (protocol::FileOffer{"a.txt", 16, got[0].batch_id, 0, 3}));
  EXPECT_EQ(got[1], (protocol::FileOffer{"Photos/c.txt", 16, got[0].batch_id, 2, 3}));
  for (const auto& event : handlers.all()) {
    EXPECT_TRUE(event.find("[1/3] ") != std::string::npos || event.find("[3/3] ") != std::string::npos) << event;
    EXPECT_EQ(event.find("b.txt"), std::string::npos);
  }
  EXPECT_EQ(handlers.ends(), (std::vector<std::string>{"complete [1/3] a.txt", "complete [3/3] Photos/c.txt"}));
  EXPECT_EQ(handlers.all().front(), "status [1/3] Connecting to 127.0.0.1:" + std::to_string(receiver.port()) + "…");
  ASSERT_EQ(handlers.reports().size(), 1u);
  EXPECT_EQ(handlers.reports()[0].batch_id, got[0].batch_id);
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"3 2/0/1/0 skipped [2/3] b.txt"});
}

TEST_F(BatchTest, EmptyListSendsAndReportsNothing) {
  FakeReceiver receiver;
  auto batch = handlers.make();
  batch->_send_files_sequential(peer(receiver), {});
  EXPECT_TRUE(handlers.all().empty());
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"0 0/0/0/0"});
  EXPECT_TRUE(receiver.connections().empty());
  EXPECT_EQ(batch->current_sender(), nullptr);
}

TEST_F(BatchTest, RejectedFileDoesNotEndTheBatch) {
  FakeReceiver receiver({{Answer::Reject}});
  auto batch = handlers.make();
  batch->_send_files_sequential(peer(receiver), files({"a.txt", "b.txt", "c.txt"}));
  const auto got = offers(receiver.wait_for_connections(3));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].batch_id, got[0].batch_id);
  EXPECT_EQ(got[1].filename, "b.txt");
  EXPECT_EQ(handlers.ends(), (std::vector<std::string>{"error [1/3] a.txt: Transfer rejected by receiver",
                                                       "complete [2/3] b.txt", "complete [3/3] c.txt"}));
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"3 2/1/0/0"});
}

// A cancel while the second file waits for the peer's answer ends the batch without that
// answer: the file leaves the peer's question, the later files are never offered.
TEST_F(BatchTest, CancelDuringSecondOfFiveStopsTheBatch) {
  FakeReceiver receiver({{Answer::Accept}, {Answer::Accept, true}});
  auto batch = handlers.make();
  std::thread batch_thread(
      [&] { batch->_send_files_sequential(peer(receiver), files({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})); });
  ASSERT_TRUE(receiver.wait_for_offers(2));
  EXPECT_NE(batch->current_sender(), nullptr);
  batch->_cancel_send();
  batch_thread.join();  // the receiver is never released
  EXPECT_EQ(handlers.ends(), (std::vector<std::string>{"complete [1/5] a.txt", "error [2/5] b.txt: Cancelled"}));
  EXPECT_EQ(summaries(handlers),
            std::vector<std::string>{"5 1/0/0/4 unstarted [3/5] c.txt unstarted [4/5] d.txt unstarted [5/5] e.txt"});
  const auto got = receiver.wait_for_connections(2);
  ASSERT_EQ(offers(got).size(), 2u);
  EXPECT_TRUE(got[1].left_while_held);
  EXPECT_EQ(got[1].data, "");
  EXPECT_EQ(batch->current_sender(), nullptr);
}

TEST_F(BatchTest, CancelWhileIdleDoesNotStopTheNextBatch) {
  FakeReceiver receiver;
  auto batch = handlers.make();
  batch->_cancel_send();
  batch->_send_files_sequential(peer(receiver), files({"a.txt", "b.txt"}));
  EXPECT_EQ(handlers.ends(), (std::vector<std::string>{"complete [1/2] a.txt", "complete [2/2] b.txt"}));
}

// A second batch waits for the first; a cancel stops the running batch and drops the waiting
// one, but not a batch started after it.
TEST_F(BatchTest, BatchesRunOneAfterAnother) {
  const auto first = files({"a1.txt", "a2.txt"});
  const auto second = files({"b1.txt"});
  const auto third = files({"c1.txt"});
  {
    Handlers seen;
    FakeReceiver receiver({{Answer::Accept, true}});
    auto batch = seen.make();
    batch->start(peer(receiver), first);
    ASSERT_TRUE(receiver.wait_for_offers(1));
    batch->start(peer(receiver), second);
    receiver.release();
    batch->_send_files_sequential(peer(receiver), third);  // waits its turn behind both
    std::vector<std::string> names;
    for (const auto& offer : offers(receiver.wait_for_connections(4))) names.push_back(offer.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"a1.txt", "a2.txt", "b1.txt", "c1.txt"}));
  }
  {
    Handlers seen;
    FakeReceiver receiver({{Answer::Accept, true}});
    auto batch = seen.make();
    batch->start(peer(receiver), first);
    ASSERT_TRUE(receiver.wait_for_offers(1));
    batch->start(peer(receiver), second);
    batch->_cancel_send();
    receiver.release();
    batch->_send_files_sequential(peer(receiver), third);
    EXPECT_EQ(seen.ends(), (std::vector<std::string>{"error [1/2] a1.txt: Cancelled", "complete c1.txt"}));
    // The dropped batch reports too, in its turn.
    EXPECT_EQ(summaries(seen), (std::vector<std::string>{"2 0/0/0/2 unstarted [2/2] a2.txt",
                                                         "1 0/0/0/1 unstarted b1.txt", "1 1/0/0/0"}));
    EXPECT_EQ(offers(receiver.wait_for_connections(2)).size(), 2u);
  }
}

TEST_F(BatchTest, MoreEntriesThanTheWireCarriesAreRefusedWhole) {
  FakeReceiver receiver;
  const auto one = files({"a.txt"});
  const std::vector<Entry> entries(MAX_BATCH_ENTRIES + 1, one[0]);
  auto batch = handlers.make();
  batch->_send_files_sequential(peer(receiver), entries);
  EXPECT_EQ(handlers.all(),
            (std::vector<std::string>{"error a.txt: Too many files for one batch: 65,536 (at most 65,535)"}));
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"65536 0/65536/0/0"});
  EXPECT_TRUE(receiver.connections().empty());
}

// Destroying the component while its batch waits for an answer ends the batch promptly.
TEST_F(BatchTest, DestructorStopsAndJoinsRunningBatch) {
  FakeReceiver receiver({{Answer::NoAnswer}});
  auto batch = handlers.make();
  batch->start(peer(receiver), files({"a.txt", "b.txt"}));
  ASSERT_TRUE(receiver.wait_for_offers(1));
  batch.reset();
  EXPECT_EQ(handlers.ends(),
            (std::vector<std::string>{"error [1/2] a.txt: Connection lost: Connection closed while reading data"}));
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"2 0/1/0/1 unstarted [2/2] b.txt"});
}

// --- files in flight ----------------------------------------------------------------------

// The file ends as text, in index order (files in flight end in any order): "complete LABEL"
// or "error LABEL", without the error text.
std::vector<std::string> sorted_ends(const Handlers& handlers) {
  std::vector<std::string> out;
  for (const auto& e : handlers.ends()) out.push_back(e.substr(0, e.find(": ")));
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto index = [](const std::string& e) { return std::stoi(e.substr(e.find('[') + 1)); };
    return index(a) < index(b);
  });
  return out;
}

// Offers per batch index, and the data of the accepted ones.
std::map<std::size_t, std::vector<std::string>> by_index(const std::vector<FakeReceiver::Connection>& connections) {
  std::map<std::size_t, std::vector<std::string>> out;
  for (const auto& c : connections)
    if (c.offer) out[c.offer->batch_index].push_back(c.data);
  return out;
}

// Every outcome a file can meet, with several files in flight: the report adds up, every file
// is reported once, the others go on, and no file is offered more often than the rules allow.
TEST_F(BatchTest, FilesInFlightKeepEveryBatchPromise) {
  struct Case {
    const char* what;
    std::size_t window;
    std::map<std::size_t, Answer> answers;  // by index; the others are accepted
    std::vector<std::string> ends;
    std::string summary;
    std::size_t most_unanswered;  // the most offers waiting at once may not exceed this
  };
  const std::vector<Case> cases = {
      {"all accepted", 3, {}, {"complete [1/6] f0", "complete [2/6] f1", "complete [3/6] f2", "complete [4/6] f3",
        "complete [5/6] f4", "complete [6/6] f5"}, "6 6/0/0/0", 3},
      {"a peer that takes one at a time", 1, {}, {"complete [1/6] f0", "complete [2/6] f1", "complete [3/6] f2",
        "complete [4/6] f3", "complete [5/6] f4", "complete [6/6] f5"}, "6 6/0/0/0", 1},
      {"the first file refused keeps the batch one at a time", 4, {{0, Answer::Reject}},
       {"error [1/6] f0", "complete [2/6] f1", "complete [3/6] f2", "complete [4/6] f3", "complete [5/6] f4",
        "complete [6/6] f5"}, "6 5/1/0/0", 1},
      {"the first file lost goes alone again", 4, {{0, Answer::CloseWithoutAnswer}},
       {"error [1/6] f0", "complete [2/6] f1", "complete [3/6] f2", "complete [4/6] f3", "complete [5/6] f4",
        "complete [6/6] f5"}, "6 5/1/0/0", 4},
      {"refused, closed and garbled files among accepted ones", 3,
       {{2, Answer::Reject}, {3, Answer::CloseWithoutAnswer}, {5, Answer::WrongMagic}},
       {"complete [1/6] f0", "complete [2/6] f1", "error [3/6] f2", "error [4/6] f3", "complete [5/6] f4",
        "error [6/6] f5"}, "6 3/3/0/0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handlers seen;
    FakeReceiver receiver([&c](const protocol::FileOffer& offer) {
      const auto it = c.answers.find(offer.batch_index);
      return FakeReceiver::Reply{it == c.answers.end() ? Answer::Accept : it->second};
    });
    auto batch = seen.make();
    std::vector<Entry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back(Entry{dir.write("f" + std::to_string(i), std::string(1000 + i, 'x')), {}});
    batch->_send_files_sequential({"127.0.0.1", receiver.port(), c.window}, entries);

    EXPECT_EQ(sorted_ends(seen), c.ends);
    EXPECT_EQ(summaries(seen), std::vector<std::string>{c.summary});
    // The batch's progress counts each file once however often it was offered, and the bytes
    // of the accepted ones only.
    std::uint64_t accepted_bytes = 0;
    for (std::size_t i = 0; i < 6; ++i) accepted_bytes += c.answers.contains(i) ? 0 : 1000 + i;
    EXPECT_EQ(seen.batch_progress(), std::make_tuple(std::size_t{6}, accepted_bytes, std::uint64_t{6015}));
    EXPECT_LE(receiver.peak_unanswered(), c.most_unanswered);
    EXPECT_EQ(batch->current_sender(), nullptr);
    // Every offer was read before its sender ended, so the count is final.
    const auto offered = by_index(receiver.wait_for_connections(receiver.offers()));
    for (const auto& [index, data] : offered) {
      SCOPED_TRACE(index);
      const auto it = c.answers.find(index);
      if (it == c.answers.end()) {
        // Accepted files went exactly once and whole.
        EXPECT_EQ(data, std::vector<std::string>{std::string(1000 + index, 'x')});
      } else {
        // A connection closed unanswered may be offered again while others are in flight.
        EXPECT_LE(data.size(), it->second == Answer::CloseWithoutAnswer ? c.window : 1u);
      }
    }
    EXPECT_EQ(offered.size(), 6u);
  }
}

// Held answers show the files in flight: after the first file, the next three go out at once,
// and no fourth while they wait.
TEST_F(BatchTest, FilesInFlightStayWithinTheWindow) {
  FakeReceiver receiver([](const protocol::FileOffer& offer) {
    return FakeReceiver::Reply{Answer::Accept, offer.batch_index >= 1 && offer.batch_index <= 3};
  });
  auto batch = handlers.make();
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back(Entry{dir.write("f" + std::to_string(i), "data"), {}});
  batch->start({"127.0.0.1", receiver.port(), 3}, entries);
  ASSERT_TRUE(receiver.wait_for_offers(4));
  EXPECT_EQ(receiver.peak_unanswered(), 3u);
  for (int i = 0; i < 3; ++i) receiver.release();
  const auto offered = by_index(receiver.wait_for_connections(8));
  EXPECT_EQ(offered.size(), 8u);
  EXPECT_EQ(receiver.peak_unanswered(), 3u);
  batch.reset();
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"8 8/0/0/0"});
}

// A cancel with files in flight ends each of them, starts no other, and counts them all.
TEST_F(BatchTest, CancelEndsEveryFileInFlight) {
  FakeReceiver receiver([](const protocol::FileOffer& offer) {
    return FakeReceiver::Reply{Answer::Accept, offer.batch_index >= 1};
  });
  auto batch = handlers.make();
  auto entries = files({"a", "b", "c", "d", "e", "f"});
  std::filesystem::remove(entries[4].file_path);  // skipped, but never reached
  std::thread batch_thread([&] { batch->_send_files_sequential({"127.0.0.1", receiver.port(), 3}, entries); });
  ASSERT_TRUE(receiver.wait_for_offers(4));
  batch->_cancel_send();
  batch_thread.join();
  EXPECT_EQ(sorted_ends(handlers), (std::vector<std::string>{"complete [1/6] a", "error [2/6] b", "error [3/6] c",
                                                             "error [4/6] d"}));
  for (const auto& end : handlers.ends())
    if (end.starts_with("error")) {
      EXPECT_TRUE(end.ends_with(": Cancelled")) << end;
    }
  EXPECT_EQ(summaries(handlers),
            std::vector<std::string>{"6 1/0/0/5 unstarted [5/6] e unstarted [6/6] f"});
  const auto got = receiver.wait_for_connections(4);
  EXPECT_EQ(got.size(), 4u);
  for (const auto& c : got)
    if (c.offer && c.offer->batch_index > 0) {
      EXPECT_TRUE(c.left_while_held);
    }
  EXPECT_EQ(batch->current_sender(), nullptr);
}

// A skipped entry keeps its place with files in flight, and the rest of the batch goes on.
TEST_F(BatchTest, SkippedEntryKeepsItsIndexInFlight) {
  FakeReceiver receiver([](const protocol::FileOffer&) { return FakeReceiver::Reply{}; });
  auto entries = files({"a", "b", "c", "d"});
  std::filesystem::remove(entries[2].file_path);
  handlers.make()->_send_files_sequential({"127.0.0.1", receiver.port(), 4}, entries);
  EXPECT_EQ(sorted_ends(handlers),
            (std::vector<std::string>{"complete [1/4] a", "complete [2/4] b", "complete [4/4] d"}));
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"4 3/0/1/0 skipped [3/4] c"});
  std::vector<std::uint16_t> indices;
  for (const auto& offer : offers(receiver.wait_for_connections(3))) indices.push_back(offer.batch_index);
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<std::uint16_t>{0, 1, 3}));
}

// A file started beside another whose connection closes unanswered only after the others have
// ended (a receiver slow to turn it away) is still offered again, not reported lost.
TEST_F(BatchTest, AFileTurnedAwayAfterTheOthersEndedIsOfferedAgain) {
  std::atomic<int> offers_of_b{0};
  FakeReceiver receiver([&offers_of_b](const protocol::FileOffer& offer) {
    if (offer.batch_index == 1 && offers_of_b++ == 0) return FakeReceiver::Reply{Answer::CloseWithoutAnswer, true};
    return FakeReceiver::Reply{};
  });
  const auto within_10s = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  auto batch = handlers.make();
  batch->start({"127.0.0.1", receiver.port(), 2}, files({"a", "b", "c"}));
  ASSERT_TRUE(within_10s([&] { return sorted_ends(handlers).size() == 2; }));  // a, then c beside b
  receiver.release();
  ASSERT_TRUE(within_10s([&] { return !handlers.reports().empty(); }));
  EXPECT_EQ(sorted_ends(handlers),
            (std::vector<std::string>{"complete [1/3] a", "complete [2/3] b", "complete [3/3] c"}));
  EXPECT_EQ(summaries(handlers), std::vector<std::string>{"3 3/0/0/0"});
  EXPECT_EQ(offers_of_b.load(), 2);
}

// The receiver's connection limits, set low: the receiver tells no more files in flight than
// it lets in (more than one address may hold unanswered, once its batch is accepted), and a
// batch with that many arrives whole without a connection turned away; a sender told more (as
// --jobs may) still delivers every file exactly once, offering the ones turned away again with
// fewer in flight.
TEST_F(BatchTest, FilesInFlightMeetLowReceiverLimits) {
  test::TempDir downloads;
  receiver::ReceiverEnvironment env;
  env.max_connections_per_address = 2;
  env.max_connections = 16;
  test::Events received;
  receiver::FileReceiverServer server(downloads.path(), test::recording_handlers(received), env);
  ASSERT_EQ(server.files_in_flight(), 4u);
  const auto port = static_cast<std::uint16_t>(server.start());

  const std::vector<std::size_t> windows = {server.files_in_flight(), 8};
  for (std::size_t round = 0; round < windows.size(); ++round) {
    SCOPED_TRACE(windows[round]);
    Handlers seen;
    std::vector<Entry> entries;
    for (int i = 0; i < 24; ++i) {
      const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
      entries.push_back(Entry{dir.write(name, name), {}});
    }
    const std::size_t turned_away = log.count("Connection limit reached");
    seen.make()->_send_files_sequential({"127.0.0.1", port, windows[round]}, entries);
    EXPECT_EQ(summaries(seen), std::vector<std::string>{"24 24/0/0/0"});
    if (round == 0) {
      EXPECT_EQ(log.count("Connection limit reached"), turned_away);
    }
    // The sender is done once its bytes are handed over; the receiver writes them a moment later.
    ASSERT_TRUE(received.wait_outcomes(24 * (round + 1)));
    for (const auto& entry : entries) {
      const std::string name = entry.file_path.filename().string();
      EXPECT_EQ(test::TempDir::read(downloads.path() / name), name);
    }
  }
  std::size_t saved = 0;
  for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(downloads.path())) ++saved;
  EXPECT_EQ(saved, 48u);  // nothing twice
}

TEST(BatchPrefix, OnlyForTwoOrMoreFiles) {
  EXPECT_EQ(batch_prefix(0, 0), "");
  EXPECT_EQ(batch_prefix(0, 1), "");
  EXPECT_EQ(batch_prefix(0, 2), "[1/2] ");
  EXPECT_EQ(batch_prefix(65534, 65535), "[65535/65535] ");
}

}  // namespace
}  // namespace vantrel::batch
