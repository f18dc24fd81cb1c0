/*
 * Follows handed-over files from a dropbox text file through platform::PendingQueue to a send
 * batch, and checks the banner text derived from a count of files. poll_pending_dropbox moves
 * usable paths from the text file into the queue and returns those it added; take_pending_batch
 * then empties the queue. The fixture keeps the dropbox and its sample files in a temporary
 * folder, while each queue is local to its test.
 */
#include "app/logic/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/i18n/i18n.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(PendingBanner, SingularAndPluralTexts) {
  const struct {
    std::size_t count;
    PendingBanner banner;
  } cases[] = {
      {0, {false, ""}},
      {1, {true, "Ready to share 1 file \u2014 tap a peer to send"}},
      {2, {true, "Ready to share 2 files \u2014 tap a peer to send"}},
      {10000, {true, "Ready to share 10000 files \u2014 tap a peer to send"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_banner(c.count), c.banner) << c.count;

  // The locale outlasts the call, so "en" is set back before the check and later English
  // comparisons still hold. rfind with position 0 only matches at the start: the text must begin
  // with the count.
  i18n::set_locale("ja");
  const PendingBanner ja = pending_banner(3);
  i18n::set_locale("en");
  EXPECT_EQ(ja.text.rfind("3", 0), 0u) << ja.text;
}

class PendingPoll : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it, in declaration order.
  test::TempDir dir;
  std::filesystem::path dropbox = dir.path() / "Vantrel" / "pending_send.txt";
  std::filesystem::path a = dir.write("a.txt", "a");
  std::filesystem::path b = dir.write("b b.txt", "b");
  std::filesystem::path c = dir.write("c.txt", "c");

  void hand_over(const std::string& text) const { dir.write("Vantrel/pending_send.txt", text); }
};

TEST_F(PendingPoll, AddsOnlyNewExistingFilesInFileOrder) {
  // With c already queued, its other spelling through "." must count as a duplicate. The blank
  // lines, the folder, the missing file and the second a are dropped too; b loses the spaces
  // around it but keeps the one in its name.
  platform::PendingQueue queue({c});
  const std::string c_again = (dir.path() / "." / "c.txt").string();
  hand_over(a.string() + "\r\n\r\n   \r\n  " + b.string() + "  \r\n" + dir.path().string() + "\r\n" +
            (dir.path() / "missing.txt").string() + "\r\n" + a.string() + "\r\n" + c_again + "\r\n");

  EXPECT_EQ(poll_pending_dropbox(queue, dropbox), (Paths{a, b}));
  EXPECT_EQ(queue.files(), (Paths{c, a, b}));
  EXPECT_FALSE(std::filesystem::exists(dropbox));
  EXPECT_TRUE(poll_pending_dropbox(queue, dropbox).empty()) << "no dropbox file: nothing to add";
}

TEST_F(PendingPoll, NothingAddedLeavesTheQueueAlone) {
  const struct {
    const char* what;
    std::string text;
    bool file_stays;
  } cases[] = {
      {"blank lines only", "\r\n  \r\n\n", false},
      {"only queued paths", a.string() + "\r\n", false},
      {"not UTF-8", "\xFF\xFE" + b.string() + "\r\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    test::LogCapture log;
    platform::PendingQueue queue({a});
    hand_over(k.text);
    EXPECT_TRUE(poll_pending_dropbox(queue, dropbox).empty());
    EXPECT_EQ(queue.files(), (Paths{a}));
    EXPECT_EQ(std::filesystem::exists(dropbox), k.file_stays);
    // One flag serves both checks: the dropbox stays exactly when the poll logs a failure.
    EXPECT_EQ(log.contains("Pending dropbox poll failed"), k.file_stays);
    std::filesystem::remove(dropbox);
  }
}

TEST_F(PendingPoll, SendPressTakesTheWholeQueueAsOneBatch) {
  // A path given twice stays twice in the queue and in the batch; only polling skips paths already
  // queued.
  platform::PendingQueue queue({a, b, a});
  const auto entries = take_pending_batch(queue);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<batch::Entry>{{a, std::nullopt}, {b, std::nullopt}, {a, std::nullopt}}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(pending_banner(queue.size()), PendingBanner{});
  EXPECT_FALSE(take_pending_batch(queue)) << "empty queue: the press opens the file dialog";
}

}  // namespace
}  // namespace vantrel::app
