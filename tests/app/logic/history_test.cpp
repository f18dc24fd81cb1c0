/*
 * Turns the end of one transfer into a FinishPlan and checks what it holds, then checks the calls
 * that carrying out a plan makes. The finish_recv and finish_send functions and their error forms
 * build the basic plans. finish_plan chooses among them by direction and outcome and notes the
 * channel taken from the FileRecord, and carry_out plays a plan to a FinishSteps, here one that
 * records its calls. Many expected plans are built with those same functions, so they rest on the
 * tables that spell out rows and notifications in full. Sizes come from a query handed in, except
 * in one test that uses a real file.
 */
#include "app/logic/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

// Answers for the file system: the returned query ignores its path and gives the same size each
// time. nullopt plays a file that is no longer at its path, which is not the same as 0, an empty
// file that is still there.
FileSizeQuery size_of(std::optional<std::uint64_t> size) {
  return [size](const std::filesystem::path&) { return size; };
}

TEST(HistoryText, EmDashSizeSuffixOnlyForNonZeroSizes) {
  // 1572864 is 1.5 * 1024 * 1024, hence 1.5 MB.
  EXPECT_EQ(history_text("photo.jpg", 1572864), "photo.jpg \u2014 1.5 MB");
  EXPECT_EQ(history_text("photo.jpg", 1), "photo.jpg \u2014 1.0 B");
  // Zero drops the dash along with the size, so the row is the bare name. The notification for an
  // empty file still says (0.0 B), as the next table shows.
  EXPECT_EQ(history_text("empty.txt", 0), "empty.txt");
}

// The optional row and notification are compared as they are, nullopt included, so a plan that
// shows something it should not fails as well. The receives restore the idle status, even when
// nothing is shown, and the sends do not. A failed receive has both a row and a notification, a
// failed send only a row.
TEST(FinishPlans, RowNotificationAndStatusOfEachEnd) {
  const std::filesystem::path saved = "/downloads/Vantrel/photo.jpg";
  const struct {
    const char* what;
    FinishPlan plan;
    Direction direction;
    bool restore;
    // nullopt means the plan adds no history row. In the row itself the last field is the path to
    // open, set only for a received file that was saved.
    std::optional<HistoryRow> row;
    std::optional<Notification> notification;
  } cases[] = {
      {"received", finish_recv("photo.jpg", saved, size_of(1572864)), Direction::Receive, true,
       HistoryRow{HistoryKind::Received, "\u2B07", Tone::Green, "photo.jpg \u2014 1.5 MB", saved},
       Notification{"File Received", "photo.jpg (1.5 MB)"}},
      {"received empty file", finish_recv("empty.txt", saved, size_of(0)), Direction::Receive, true,
       HistoryRow{HistoryKind::Received, "\u2B07", Tone::Green, "empty.txt", saved},
       Notification{"File Received", "empty.txt (0.0 B)"}},
      {"saved file moved before the handler ran", finish_recv("photo.jpg", saved, size_of(std::nullopt)),
       Direction::Receive, true, std::nullopt, std::nullopt},
      {"receive refused for lack of space",
       finish_recv_error("big.iso", "Disk space insufficient: need 10,000 B, have 5 B"), Direction::Receive, true,
       HistoryRow{HistoryKind::ReceiveFailed, "\u2717", Tone::Red,
                  "big.iso: Disk space insufficient: need 10,000 B, have 5 B", std::nullopt},
       Notification{"Transfer Failed", "big.iso: Disk space insufficient: need 10,000 B, have 5 B"}},
      {"sent", finish_send("[2/3] docs/a.txt"), Direction::Send, false,
       HistoryRow{HistoryKind::Sent, "\u2B06", Tone::Teal, "[2/3] docs/a.txt", std::nullopt},
       Notification{"File Sent", "[2/3] docs/a.txt"}},
      {"send rejected", finish_send_error("a.txt", "Transfer rejected by receiver"), Direction::Send, false,
       HistoryRow{HistoryKind::SendFailed, "\u2717", Tone::Red, "a.txt: Transfer rejected by receiver", std::nullopt},
       std::nullopt},
      {"network names are escaped", finish_recv_error("a\nb", "Connection lost: \x1b[2J"), Direction::Receive, true,
       HistoryRow{HistoryKind::ReceiveFailed, "\u2717", Tone::Red, "a\\x0ab: Connection lost: \\x1b[2J", std::nullopt},
       Notification{"Transfer Failed", "a\\x0ab: Connection lost: \\x1b[2J"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.plan.direction, c.direction);
    EXPECT_EQ(c.plan.restore_idle_status, c.restore);
    EXPECT_EQ(c.plan.row, c.row);
    EXPECT_EQ(c.plan.notification, c.notification);
  }
}

// Without a size query finish_recv looks at the saved file itself: 1536 bytes are written and 1536
// / 1024 gives 1.5 KB.
TEST(FinishPlans, SizeComesFromTheSavedFileAndAMovedFileLeavesNoTrace) {
  test::TempDir dir;
  const auto saved = dir.write("report.pdf", std::string(1536, 'x'));
  const FinishPlan kept = finish_recv("report.pdf", saved);
  ASSERT_TRUE(kept.row);
  EXPECT_EQ(kept.row->text, "report.pdf \u2014 1.5 KB");
  EXPECT_EQ(kept.row->open_path, saved);

  // The file still exists, but not at the path the plan was asked about, and that alone decides.
  // The row and the notification are left out together, while the idle status is still restored.
  std::filesystem::rename(saved, dir.path() / "elsewhere.pdf");
  const FinishPlan moved = finish_recv("report.pdf", saved);
  EXPECT_FALSE(moved.row);
  EXPECT_FALSE(moved.notification);
  EXPECT_TRUE(moved.restore_idle_status);
}

// The plan of a sent file of a batch of two or more, whose group shows the batch.
FinishPlan in_batch(FinishPlan plan) {
  // With this set carry_out neither hides the group nor resets the speed; the last case of
  // CarriedOutInTheFixedOrder shows it.
  plan.keep_group = true;
  return plan;
}

// The plan of a transfer over a plain connection (the record's channel, false by default).
FinishPlan plain(FinishPlan plan) { return noting_channel(std::move(plan), transfer::FileRecord{}); }

// The record belongs to a batch of three, so the sends expect in_batch whether they succeed or
// fail. The receives of the same record do not, because only the send group stays up for a batch.
TEST(FinishPlans, EachOutcomeOfTheServicesMapsToItsPlan) {
  using transfer::Outcome;
  // The 1 and 3 match the label [2/3], the second of three counted from zero. The plans must carry
  // the last string, with its [2/3], and not the bare path before it.
  const transfer::FileRecord record{7, 42, 1, 3, "docs/a.txt", "[2/3] docs/a.txt"};
  const std::filesystem::path saved = "/downloads/Vantrel/docs/a.txt";
  // The same query goes to finish_plan and to the expected plan, so the saved path does not have
  // to exist.
  const auto sized = size_of(2048);
  const struct {
    Direction direction;
    transfer::Ending ending;
    // nullopt leaves nothing to carry out, not even hiding the group, unlike a plan without a row.
    // For a receive the reason decides: rejected with an empty reason gives nullopt, rejected with
    // a reason gives an error plan.
    std::optional<FinishPlan> plan;
  } cases[] = {
      {Direction::Receive, {Outcome::done, "", saved}, plain(finish_recv("[2/3] docs/a.txt", saved, sized))},
      {Direction::Receive, {Outcome::rejected, "", {}}, std::nullopt},  // the user said no: nothing shown
      // Refused by "Only accept encrypted": shown, or a phone turned away would go unseen.
      {Direction::Receive, {Outcome::rejected, "Refused: only encrypted transfers are accepted", {}},
       plain(finish_recv_error("[2/3] docs/a.txt", "Refused: only encrypted transfers are accepted"))},
      {Direction::Receive, {Outcome::no_space, "Disk space insufficient", {}},
       plain(finish_recv_error("[2/3] docs/a.txt", "Disk space insufficient"))},
      {Direction::Receive, {Outcome::connection_lost, "Connection lost: reset", {}},
       plain(finish_recv_error("[2/3] docs/a.txt", "Connection lost: reset"))},
      {Direction::Receive, {Outcome::timed_out, "timed out", {}},
       plain(finish_recv_error("[2/3] docs/a.txt", "timed out"))},
      {Direction::Send, {Outcome::done, "", {}}, plain(in_batch(finish_send("[2/3] docs/a.txt")))},
      {Direction::Send, {Outcome::rejected, "Transfer rejected by receiver", {}},
       plain(in_batch(finish_send_error("[2/3] docs/a.txt", "Transfer rejected by receiver")))},
      {Direction::Send, {Outcome::cancelled, "Cancelled", {}},
       plain(in_batch(finish_send_error("[2/3] docs/a.txt", "Cancelled")))},
      {Direction::Send, {Outcome::other, "Connection refused by 10.0.0.9:1", {}},
       plain(in_batch(finish_send_error("[2/3] docs/a.txt", "Connection refused by 10.0.0.9:1")))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finish_plan(c.direction, record, c.ending, sized), c.plan)
        << (c.direction == Direction::Receive ? "receive " : "send ") << static_cast<int>(c.ending.outcome);
  }
  // A single file's group goes when it ends.
  const transfer::FileRecord single{8, 0, 0, 1, "a.txt", "a.txt"};
  EXPECT_EQ(finish_plan(Direction::Send, single, {Outcome::done, "", {}}, sized), plain(finish_send("a.txt")));
}

// Every row and every notification says how its transfer travelled, in three states told apart
// by text, glyph and colour state; a file taken without a question says so and by whom.
TEST(FinishPlans, RowsAndNotificationsNoteTheChannel) {
  using transfer::Outcome;
  using secure::ChannelState;
  const std::filesystem::path saved = "/downloads/Vantrel/a.txt";
  // Within this test the name hides the helper function plain().
  const std::string plain = "\u26A0 Not encrypted \u2014 others on this network can read or change this file";
  const std::string unverified = "Encrypted \u00B7 not verified";
  // The peer's name is "Desk\n1"; the note must show its line break escaped, like any other name
  // from the network.
  const std::string verified = "Encrypted \u00B7 verified: Desk\\x0a1";
  // Replaces the verified text rather than adding to it, while the channel state stays verified.
  const std::string automatic = "accepted automatically from Desk\\x0a1 (verified)";
  // Over a plain link, over an encrypted one to an unknown device, to a verified one, and a file
  // the verified device's auto-accept let in.
  const auto record = [](bool encrypted, const char* verified_name, bool auto_accepted) {
    transfer::FileRecord file{9, 0, 0, 1, "a.txt", "a.txt"};
    // This flag is looked at before the other two. The case with a stray name has it false with a
    // name and auto_accepted set, and still expects the warning, so a leftover name cannot make a
    // plain transfer look verified.
    file.encrypted = encrypted;
    file.verified_name = verified_name;
    file.auto_accepted = auto_accepted;
    return file;
  };
  const struct {
    const char* what;
    Direction direction;
    transfer::FileRecord file;
    transfer::Ending ending;
    // Follows the outcome and not the channel: green for received, teal for sent, red for failed,
    // even over a plain link.
    Tone tone;
    std::string channel;
    ChannelState state;
    std::optional<Notification> notification;
  } cases[] = {
      {"received, verified", Direction::Receive, record(true, "Desk\n1", false), {Outcome::done, "", saved},
       Tone::Green, verified, ChannelState::verified,
       Notification{"File Received", "a.txt (2.0 KB)  \u2022  " + verified}},
      {"received, auto-accepted", Direction::Receive, record(true, "Desk\n1", true), {Outcome::done, "", saved},
       Tone::Green, automatic, ChannelState::verified,
       Notification{"File Received", "a.txt (2.0 KB)  \u2022  " + automatic}},
      {"received, not verified", Direction::Receive, record(true, "", false), {Outcome::done, "", saved},
       Tone::Green, unverified, ChannelState::unverified,
       Notification{"File Received", "a.txt (2.0 KB)  \u2022  " + unverified}},
      {"received, plain", Direction::Receive, record(false, "", false), {Outcome::done, "", saved}, Tone::Green, plain,
       ChannelState::plain, Notification{"File Received", "a.txt (2.0 KB)  \u2022  " + plain}},
      {"received, plain with a stray name", Direction::Receive, record(false, "Desk", true),
       {Outcome::done, "", saved}, Tone::Green, plain, ChannelState::plain,
       Notification{"File Received", "a.txt (2.0 KB)  \u2022  " + plain}},
      {"receive failed", Direction::Receive, record(true, "", false),
       {Outcome::connection_lost, "Connection lost: reset", {}}, Tone::Red, unverified, ChannelState::unverified,
       Notification{"Transfer Failed", "a.txt: Connection lost: reset  \u2022  " + unverified}},
      {"sent, verified", Direction::Send, record(true, "Desk\n1", false), {Outcome::done, "", {}}, Tone::Teal,
       verified, ChannelState::verified, Notification{"File Sent", "a.txt  \u2022  " + verified}},
      {"sent, plain", Direction::Send, record(false, "", false), {Outcome::done, "", {}}, Tone::Teal, plain,
       ChannelState::plain, Notification{"File Sent", "a.txt  \u2022  " + plain}},
      {"send failed", Direction::Send, record(false, "", false),
       {Outcome::other, "Connection refused by 10.0.0.9:1", {}}, Tone::Red, plain, ChannelState::plain, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 2048 bytes give the (2.0 KB) in the notifications of received files; sends and failures do
    // not show a size.
    const std::optional<FinishPlan> plan = finish_plan(c.direction, c.file, c.ending, size_of(2048));
    // Stops here if either is missing, since the lines below dereference both.
    ASSERT_TRUE(plan && plan->row);
    EXPECT_EQ(plan->row->channel, c.channel);
    EXPECT_EQ(plan->row->channel_state, c.state);
    EXPECT_EQ(plan->row->tone, c.tone);
    // Leaves out the first letters so that it matches "Encrypted" and "Not encrypted" alike.
    EXPECT_EQ(plan->row->text.find("crypted"), std::string::npos) << "the channel is not part of the text";
    // The channel follows the message after a bullet with two spaces on each side. A failed send
    // has no notification, so its channel shows only in the row.
    EXPECT_EQ(plan->notification, c.notification);
  }
}

// RecordingSteps writes down the window operations in the order they are made.
class RecordingSteps : public FinishSteps {
 public:
  // One entry per call, so a step that is repeated, missing or out of place changes the list.
  std::vector<std::string> calls;
  void hide_group(Direction d) override { calls.push_back(d == Direction::Receive ? "hide recv" : "hide send"); }
  void reset_speed(Direction d) override { calls.push_back(d == Direction::Receive ? "reset recv" : "reset send"); }
  void restore_idle_status() override { calls.emplace_back("idle"); }
  void add_history(const HistoryRow& row) override { calls.push_back("row " + row.text); }
  void notify(const Notification& n) override { calls.push_back("notify " + n.title); }
};

// The order is group, speed, idle status, row, notification. Parts a plan does not have are
// skipped without moving the others. A size of 0 keeps the row text to the bare "f".
TEST(FinishPlans, CarriedOutInTheFixedOrder) {
  const struct {
    FinishPlan plan;
    std::vector<std::string> calls;
  } cases[] = {
      {finish_recv("f", "/x/f", size_of(0)), {"hide recv", "reset recv", "idle", "row f", "notify File Received"}},
      {finish_recv("f", "/x/f", size_of(std::nullopt)), {"hide recv", "reset recv", "idle"}},
      {finish_recv_error("f", "e"), {"hide recv", "reset recv", "idle", "row f: e", "notify Transfer Failed"}},
      {finish_send("f"), {"hide send", "reset send", "row f", "notify File Sent"}},
      {finish_send_error("f", "e"), {"hide send", "reset send", "row f: e"}},
      {in_batch(finish_send("[1/2] f")), {"row [1/2] f", "notify File Sent"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, or the calls of earlier plans would still be in the list.
    RecordingSteps steps;
    carry_out(c.plan, steps);
    EXPECT_EQ(steps.calls, c.calls);
  }
}

}  // namespace
}  // namespace vantrel::app
