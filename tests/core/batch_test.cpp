#include "core/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/i18n/i18n.h"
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

TEST(BatchPrefix, OnlyForTwoOrMoreFiles) {
  EXPECT_EQ(batch_prefix(0, 0), "");
  EXPECT_EQ(batch_prefix(0, 1), "");
  EXPECT_EQ(batch_prefix(0, 2), "[1/2] ");
  EXPECT_EQ(batch_prefix(65534, 65535), "[65535/65535] ");
}

}  // namespace
}  // namespace vantrel::batch
