/*
 * Checks the normalised text form of paths under both rule sets, then the queue of files waiting
 * to be sent. The form is pure text work on paths that need not exist, whereas adding to the queue
 * consults the disk, so those tests create real files. The queue tests follow files from the
 * initial list through filtered additions to the point where the queue is emptied.
 */
#include "platform/pending_queue.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

struct FormCase {
  const char* path;
  PathRules rules;
  const char* expected;
};

// Letter case survives under both rule sets. A leading double separator is kept for Windows shares
// but collapsed for Posix, so "//home/a" becomes "/home/a".
TEST(PathCompareForm, SeparatorsAndDotsAsThePlatformReadsThem) {
  const std::vector<FormCase> cases = {
      {"C:\\Users\\a\\f.txt", PathRules::Windows, "C:/Users/a/f.txt"},
      {"C:/Users//a\\.\\f.txt", PathRules::Windows, "C:/Users/a/f.txt"},
      {"C:\\Users\\a\\..\\f.txt", PathRules::Windows, "C:/Users/a/../f.txt"},
      {"\\\\server\\share\\f.txt", PathRules::Windows, "//server/share/f.txt"},
      {"C:\\dir\\", PathRules::Windows, "C:/dir"},
      {"/home//a/./f.txt", PathRules::Posix, "/home/a/f.txt"},
      {"/home/a\\b/f.txt", PathRules::Posix, "/home/a\\b/f.txt"},  // "\" is a name character here
      {"/home/a/../f.txt", PathRules::Posix, "/home/a/../f.txt"},
      {"//home/a", PathRules::Posix, "/home/a"},
      {"./f.txt", PathRules::Posix, "f.txt"},
      {"Mixed/Case", PathRules::Posix, "Mixed/Case"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_compare_form(c.path, c.rules), c.expected) << c.path;
}

class PendingQueueTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path a = dir.write("a.txt", "a");
  std::filesystem::path b = dir.write("b.txt", "b");
};

TEST_F(PendingQueueTest, InitialListIsTakenUnchanged) {
  // The constructor filters nothing, so the duplicate and the missing path both stay, unlike in
  // add_pending_files.
  const PendingQueue queue({a, a, dir.path() / "missing.txt"});
  EXPECT_EQ(queue.files(), (std::vector<std::filesystem::path>{a, a, dir.path() / "missing.txt"}));
}

TEST_F(PendingQueueTest, AddKeepsOnlyNewExistingRegularFilesInOrder) {
  PendingQueue queue({a});
  const auto a_spelled_differently = dir.path() / "." / "a.txt";
  // From five paths only b enters: the folder and the missing file are refused, the dotted
  // spelling equals the queued a, and the second b repeats the first.
  EXPECT_TRUE(queue.add_pending_files({dir.path(), dir.path() / "missing.txt", b, a_spelled_differently, b}));
  EXPECT_EQ(queue.files(), (std::vector<std::filesystem::path>{a, b}));

  EXPECT_FALSE(queue.add_pending_files({a, b, dir.path()})) << "nothing new: the window is not raised";
  EXPECT_FALSE(queue.add_pending_files({}));

  const auto taken = queue.take_all();
  EXPECT_EQ(taken, (std::vector<std::filesystem::path>{a, b}));
  EXPECT_TRUE(queue.empty());
  // Duplicates are judged against the current contents only, so taking everything lets b in again.
  EXPECT_TRUE(queue.add_pending_files({b})) << "after a send the same file may come again";
}

}  // namespace
}  // namespace vantrel::platform
